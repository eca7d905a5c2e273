#!/usr/bin/env bash
# Fills the test's profile for the listing, filter and removal page scripts:
# listing_profile.sh OUT [readonly | broken]
#
# Certificates are made with the openssl command line into OUT and added
# through the zenq program that $ZENQ names, in this order:
#   ROOT  root             RSA, CN=Listing Root
#   CA    ca               RSA, C=CN, O=Velmo, CN=Listing CA, issued by root
#   MY    alice            RSA, C=CN, O=Velmo, CN=Alice, serial 0a0b, issued by ca,
#                          provider "Microsoft Enhanced Cryptographic Provider v1.0"
#         bob              SM2, C=CN, O=Velmo, CN=bob admin, serial 00ff01, self-signed,
#                          provider "Velmocorp Cryptographic Service Provider v1.0.0"
#         carol            RSA, C=US, O=Other, CN=Carol, serial 7d, issued by ca,
#                          no key-provider property
#   machine MY  dave       RSA, C=CN, O=Machine, CN=Dave, serial 0d, self-signed
# stranger (RSA, CN=Stranger, issued by root, serial 0a0b like alice) stays out
# of every store.
#
# readonly then makes the current user's stores read-only (policy.conf);
# broken replaces the current user's database with bytes that are no
# database (the module is registered for the machine first, as an installer
# for all users would have done, since the user's classes go with it).
set -euo pipefail
out=$1
mode=${2:-}
mkdir -p "$out"
cd "$out"

cat >ext.cnf <<'CNF'
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[leaf_ext]
keyUsage = digitalSignature,nonRepudiation
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
CNF

rsa_key() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1.key" 2>/dev/null; }

# self_signed NAME SUBJECT SERIAL EXT [sm2]
self_signed() {
  local digest=-sha256
  [ "${5:-}" = sm2 ] && digest=-sm3
  openssl req -new -x509 -key "$1.key" -subj "$2" -set_serial "$3" -days 3650 $digest \
    -extensions "$4" -config <(printf '[req]\ndistinguished_name=dn\n[dn]\n'; cat ext.cnf) -out "$1.pem"
}

# issued NAME SUBJECT SERIAL EXT ISSUER
issued() {
  openssl req -new -key "$1.key" -subj "$2" -out "$1.csr"
  openssl x509 -req -in "$1.csr" -CA "$5.pem" -CAkey "$5.key" -set_serial "$3" -days 3650 -sha256 \
    -extfile ext.cnf -extensions "$4" -out "$1.pem" 2>/dev/null
}

rsa_key root && self_signed root "/CN=Listing Root" 1 ca_ext
rsa_key ca && issued ca "/C=CN/O=Velmo/CN=Listing CA" 2 ca_ext root
rsa_key alice && issued alice "/C=CN/O=Velmo/CN=Alice" 0x0a0b leaf_ext ca
openssl genpkey -algorithm SM2 -out bob.key 2>/dev/null
self_signed bob "/C=CN/O=Velmo/CN=bob admin" 0xff01 leaf_ext sm2
rsa_key carol && issued carol "/C=US/O=Other/CN=Carol" 0x7d leaf_ext ca
rsa_key dave && self_signed dave "/C=CN/O=Machine/CN=Dave" 0x0d leaf_ext
rsa_key stranger && issued stranger "/CN=Stranger" 0x0a0b leaf_ext root

"$ZENQ" cert add root.pem --store ROOT >/dev/null
"$ZENQ" cert add ca.pem --store CA >/dev/null
"$ZENQ" cert add alice.pem --store MY --provider "Microsoft Enhanced Cryptographic Provider v1.0" \
  --container alice --keyspec 1 >/dev/null
"$ZENQ" cert add bob.pem --store MY --provider "Velmocorp Cryptographic Service Provider v1.0.0" \
  --container bob --keyspec 2 >/dev/null
"$ZENQ" cert add carol.pem --store MY >/dev/null
"$ZENQ" cert add dave.pem --store MY --machine >/dev/null

case $mode in
  readonly) printf 'store-access = read-only\n' >"$ZENQ_HOME/policy.conf" ;;
  broken) "$ZENQ" register --machine; head -c 4096 /dev/zero | tr '\0' 'x' >"$ZENQ_HOME/profile.db"; rm -f "$ZENQ_HOME"/profile.db-* ;;
  '') ;;
  *) echo "unknown mode $mode" >&2; exit 2 ;;
esac
