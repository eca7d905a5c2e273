#!/usr/bin/env bash
# Makes the certificates of the certificate-object tests with the openssl
# command line: certificate_pki.sh OUT [SET...]
#
# SETs: chain, names, usage, serials (all four when none is named),
# install (with chain), and viewer-no-entry (a copy of the test library that
# has the viewer's file name but not its entry point, in OUT/viewer-no-entry,
# taken from the build folder of the zenq program that $ZENQ names).
#
# OUT receives (PEM unless said otherwise):
#   root, ca            an RSA root and the intermediate it issued (CA certificates)
#   leaf                RSA, C=CN, O=Org, CN=Alice, OU=Dept, issued by ca, serial 00 9a 01,
#                       digitalSignature + nonRepudiation, 2025-01-01 00:00:00Z to
#                       2045-06-30 12:34:56Z
#   revoked             issued by ca and listed in ca.crl
#   ca.crl              ca's CRL (PEM)
#   expired             issued by ca, valid 2000-01-01 to 2001-01-01
#   direct              issued by root, which has no CRL
#   stranger-root, stranger   a root that is not trusted, and a certificate it issued
#   sm2-root, sm2-leaf  the same for SM2 keys (SM3 signatures); sm2-leaf valid
#                       2024-02-03 04:05:06Z to 2060-07-08 09:10:11Z (GeneralizedTime)
#   name-*.pem          self-signed RSA certificates with the subjects listed below
#   ku-N.pem            self-signed SM2 certificates whose key usage is the bits N
#                       (N = 1..511, digitalSignature = 256 ... decipherOnly = 1) for
#                       every combination of the first seven bits and a few with
#                       encipherOnly and decipherOnly; ku-none.pem has no key usage
#   serial-NAME.pem     self-signed SM2 certificates with the serial numbers below
# The *.key files are the private keys.
#
# install adds root and sm2-root to the ROOT store and ca with its CRL to
# the CA store of the current user's profile, through the zenq program that
# $ZENQ names.
set -euo pipefail
out=$1
shift
sets=" $* "
[ $# -eq 0 ] && sets=" chain names usage serials "
want() { [[ $sets == *" $1 "* ]]; }
mkdir -p "$out"
cd "$out"

cat >req.cnf <<'CNF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
CNF

cat >ext.cnf <<'CNF'
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[leaf_ext]
keyUsage = digitalSignature,nonRepudiation
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[plain_ext]
subjectKeyIdentifier = hash
CNF

# A CA's database for `openssl ca`.
new_ca_db() {
  mkdir -p "db-$1"
  : >"db-$1/index.txt"
  cat >"db-$1/ca.cnf" <<CNF
[ca]
default_ca = the_ca
[the_ca]
dir = $out/db-$1
database = \$dir/index.txt
new_certs_dir = \$dir
serial = \$dir/serial
default_md = ${2:-sha256}
policy = any
unique_subject = no
email_in_dn = yes
copy_extensions = none
default_crl_days = 30
[any]
CNF
}

# issue NAME CA SUBJECT SERIAL_HEX START END EXT KEYTYPE [KEYFILE]
# CA "self" makes a self-signed certificate (the CA's own database is NAME's).
# KEYFILE: the subject's key, shared with other certificates (made when missing).
issue() {
  local name=$1 ca=$2 subject=$3 serial=$4 start=$5 end=$6 ext=$7 keytype=$8 keyfile=${9:-}
  if [ -n "$keyfile" ]; then
    [ -f "$keyfile" ] || openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$keyfile" 2>/dev/null
    cp "$keyfile" "$name.key"
  elif [ "$keytype" = rsa ]; then
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$name.key" 2>/dev/null
  else
    openssl genpkey -algorithm SM2 -out "$name.key" 2>/dev/null
  fi
  openssl req -new -config req.cnf -key "$name.key" -subj "$subject" -multivalue-rdn -utf8 -out "$name.csr"
  local md=sha256 db=$ca signer=()
  [ "$keytype" = sm2 ] && md=sm3
  if [ "$ca" = self ]; then
    new_ca_db "$name" "$md"
    db=$name
    signer=(-selfsign -keyfile "$name.key")
  else
    signer=(-cert "$ca.pem" -keyfile "$ca.key")
  fi
  echo "$serial" >"db-$db/serial"
  openssl ca -config "db-$db/ca.cnf" -batch -notext -preserveDN -utf8 -md "$md" "${signer[@]}" -in "$name.csr" \
    -startdate "$start" -enddate "$end" -extfile ext.cnf -extensions "$ext" -out "$name.pem" 2>/dev/null
}

if want chain; then
issue root self "/C=CN/O=Zenq Test/CN=Zenq Test Root" 01 20200101000000Z 20491231235959Z ca_ext rsa
issue ca root "/C=CN/O=Zenq Test/OU=Issuing/CN=Zenq Test CA" 02 20200101000000Z 20491231235959Z ca_ext rsa
new_ca_db ca
issue leaf ca "/C=CN/O=Org/CN=Alice/OU=Dept" 9A01 20250101000000Z 20450630123456Z leaf_ext rsa user-rsa.key
issue revoked ca "/C=CN/O=Org/CN=Revoked" 1234 20250101000000Z 20450101000000Z leaf_ext rsa user-rsa.key
issue expired ca "/C=CN/O=Org/CN=Expired" 55 20000101000000Z 20010101000000Z leaf_ext rsa user-rsa.key
issue direct root "/C=CN/O=Org/CN=Direct" 03 20250101000000Z 20450101000000Z leaf_ext rsa user-rsa.key
openssl ca -config db-ca/ca.cnf -cert ca.pem -keyfile ca.key -revoke revoked.pem -crl_reason keyCompromise 2>/dev/null
openssl ca -config db-ca/ca.cnf -cert ca.pem -keyfile ca.key -gencrl -crldays 30 -out ca.crl 2>/dev/null

issue stranger-root self "/C=CN/O=Elsewhere/CN=Stranger Root" 01 20200101000000Z 20491231235959Z ca_ext rsa
issue stranger stranger-root "/C=CN/O=Elsewhere/CN=Stranger" 0A 20250101000000Z 20450101000000Z leaf_ext rsa user-rsa.key

issue sm2-root self "/C=CN/O=Zenq Test/CN=Zenq SM2 Root" 01 20200101000000Z 20491231235959Z ca_ext sm2
issue sm2-leaf sm2-root "/C=CN/O=Org/CN=SM2 User" 7F 20240203040506Z 20600708091011Z leaf_ext sm2
fi

# Self-signed certificates with one key per family.
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out self-rsa.key 2>/dev/null
openssl genpkey -algorithm SM2 -out self-sm2.key 2>/dev/null
self_signed() {  # NAME KEY SUBJECT SERIAL [openssl req options...]
  local name=$1 key=$2 subject=$3 serial=$4
  shift 4
  local md=-sha256
  [ "$key" = self-sm2.key ] && md=-sm3
  openssl req -x509 -config req.cnf -key "$key" "$md" -subj "$subject" -multivalue-rdn -utf8 \
    -set_serial "$serial" -days 3650 "$@" -out "$name.pem"
}

if want names; then
self_signed name-quote self-rsa.key "/C=CN/O=Org/CN=Bob, Jr." 1
self_signed name-carol self-rsa.key "/C=CN/O=Org/CN=Carol" 2
self_signed name-nocn self-rsa.key "/C=CN/O=No Common Name/OU=Dept" 3
self_signed name-multi self-rsa.key "/C=CN/O=Org+OU=Dept/CN=Multi+L=Beijing" 4
self_signed name-spaces self-rsa.key "/C=CN/CN= padded " 5
self_signed name-dquote self-rsa.key "/C=CN/CN=say \"hi\"" 6
self_signed name-chinese self-rsa.key "/C=CN/O=证书助手/CN=张三" 7
self_signed name-email self-rsa.key "/C=CN/CN=Mail/emailAddress=mail@example.com/street=1 Main St" 8
fi

names=(digitalSignature nonRepudiation keyEncipherment dataEncipherment keyAgreement keyCertSign cRLSign
       encipherOnly decipherOnly)
usage_list() {  # N: the bits of N, 256 = digitalSignature ... 1 = decipherOnly
  local n=$1 list= i
  for i in 0 1 2 3 4 5 6 7 8; do
    if (( n & (256 >> i) )); then list+=${list:+,}${names[$i]}; fi
  done
  echo "$list"
}
if want usage; then
combos=()
for ((n = 2; n < 512; n += 2)); do combos+=("$n"); done  # every combination of the first seven bits
combos+=(1 3 129 256 257 384 385 511)  # decipherOnly, encipherOnly and both, with others
for n in "${combos[@]}"; do
  self_signed "ku-$n" self-sm2.key "/CN=Key usage $n" "$n" -addext "keyUsage=$(usage_list "$n")"
done
self_signed ku-none self-sm2.key "/CN=No key usage" 1
fi

if want serials; then
self_signed serial-00c3 self-sm2.key "/CN=Serial 00c3" 0xC3
self_signed serial-01 self-sm2.key "/CN=Serial 01" 1
self_signed serial-0080 self-sm2.key "/CN=Serial 0080" 0x80
self_signed serial-00ff self-sm2.key "/CN=Serial 00ff" 0xFF
self_signed serial-ff7f self-sm2.key "/CN=Serial ff7f" -129
self_signed serial-ff00 self-sm2.key "/CN=Serial ff00" -256
self_signed serial-long self-sm2.key "/CN=Serial long" 0x7FEDCBA9876543210FEDCBA9876543210FEDCBA9
fi

if want viewer-no-entry; then
  mkdir -p viewer-no-entry
  cp "$(dirname "$ZENQ")/viewer-no-entry/libcryptui.so" viewer-no-entry/
fi

if want install; then
  "$ZENQ" cert add root.pem --store ROOT
  "$ZENQ" cert add sm2-root.pem --store ROOT
  "$ZENQ" cert add ca.pem --store CA
  "$ZENQ" cert add ca.crl --store CA
fi
