#!/usr/bin/env bash
# Fills the test's profile for the PKCS#12 page scripts: pkcs12_profile.sh OUT [readonly]
#
# Files made with the openssl command line into OUT:
#   rita.pfx         RSA, C=CN, O=Velmo, CN=Rita, issued by CN=P12 CA, with the CA as chain,
#                    OpenSSL 3 defaults, password "secret"
#   rita-legacy.pfx  the same with -legacy (RC2-40 certificates, 3DES key, SHA-1 MAC)
#   sam.pfx          SM2, C=CN, O=Velmo, CN=Sam, key usage digitalSignature (a signature key)
#   sue.pfx          SM2, C=CN, O=Velmo, CN=Sue, key usage keyEncipherment (an exchange key)
#   garbage.pfx      bytes that are no PKCS#12
#   nocert.pfx       Rita's key alone, no certificate
#   long/<...>/x.pfx a folder path longer than 256 bytes
# and in the current user's "MY" (through $ZENQ):
#   alice  RSA, CN=Alice, "Microsoft Enhanced Cryptographic Provider v1.0" container alice, exportable
#   locked RSA, CN=Locked, the same provider, container locked, not exportable
#   bob    SM2, CN=bob admin, "Velmocorp Cryptographic Service Provider v1.0.0" container bob, exportable
#   carol  RSA, CN=Carol, no key-provider property
#   mike   RSA, CN=Mike, provider named "microsoft enhanced cryptographic provider v1.0" (lower case)
#   ghost  SM2, CN=Ghost, the SM2 provider's container ghost, which does not exist
#   dora   SM2, CN=Dora, the SM2 provider's container dora, key spec 1 named, holding a key of spec 2
#
# readonly then makes the current user's stores read-only (policy.conf).
set -euo pipefail
out=$1
mode=${2:-}
mkdir -p "$out"
cd "$out"

cat >ext.cnf <<'CNF'
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
[sign_ext]
keyUsage = digitalSignature,nonRepudiation
[keyx_ext]
keyUsage = digitalSignature,keyEncipherment
CNF
req_cnf() { printf '[req]\ndistinguished_name=dn\n[dn]\n'; cat ext.cnf; }
rsa_key() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1.key" 2>/dev/null; }
self_signed() {  # NAME SUBJECT SERIAL EXT DIGEST
  openssl req -new -x509 -key "$1.key" -subj "$2" -set_serial "$3" -days 3650 "$5" -extensions "$4" \
    -config <(req_cnf) -out "$1.pem"
}

rsa_key ca && self_signed ca "/CN=P12 CA" 1 ca_ext -sha256
rsa_key rita
openssl req -new -key rita.key -subj "/C=CN/O=Velmo/CN=Rita" -out rita.csr
openssl x509 -req -in rita.csr -CA ca.pem -CAkey ca.key -set_serial 0x0b -days 3650 -sha256 \
  -extfile ext.cnf -extensions keyx_ext -out rita.pem 2>/dev/null
openssl pkcs12 -export -inkey rita.key -in rita.pem -certfile ca.pem -passout pass:secret -out rita.pfx
openssl pkcs12 -export -legacy -inkey rita.key -in rita.pem -certfile ca.pem -passout pass:secret \
  -out rita-legacy.pfx
openssl genpkey -algorithm SM2 -out sam.key 2>/dev/null
self_signed sam "/C=CN/O=Velmo/CN=Sam" 0x5a sign_ext -sm3
openssl pkcs12 -export -inkey sam.key -in sam.pem -passout pass:secret -out sam.pfx
openssl genpkey -algorithm SM2 -out sue.key 2>/dev/null
self_signed sue "/C=CN/O=Velmo/CN=Sue" 0x5e keyx_ext -sm3
openssl pkcs12 -export -inkey sue.key -in sue.pem -passout pass:secret -out sue.pfx
head -c 300 /dev/urandom >garbage.pfx
openssl pkcs12 -export -nocerts -inkey rita.key -passout pass:secret -out nocert.pfx
long=long/$(printf 'folder-with-a-long-name-%02d/' 1 2 3 4 5 6 7 8 9 10)
mkdir -p "$long"

rsa_key alice && self_signed alice "/CN=Alice" 0x0a sign_ext -sha256
rsa_key locked && self_signed locked "/CN=Locked" 0x0c sign_ext -sha256
openssl genpkey -algorithm SM2 -out bob.key 2>/dev/null
self_signed bob "/C=CN/O=Velmo/CN=bob admin" 0xff01 sign_ext -sm3
rsa_key carol && self_signed carol "/CN=Carol" 0x7d sign_ext -sha256
openssl genpkey -algorithm SM2 -out ghost.key 2>/dev/null
self_signed ghost "/CN=Ghost" 0x6b sign_ext -sm3
openssl genpkey -algorithm SM2 -out dora.key 2>/dev/null
self_signed dora "/CN=Dora" 0x0d sign_ext -sm3
rsa_key mike && self_signed mike "/CN=Mike" 0x6d sign_ext -sha256

enhanced="Microsoft Enhanced Cryptographic Provider v1.0"
velmo="Velmocorp Cryptographic Service Provider v1.0.0"
"$ZENQ" key import --provider "$enhanced" --container alice --keyspec 1 --exportable alice.key >/dev/null
"$ZENQ" cert add alice.pem --provider "$enhanced" --container alice --keyspec 1 >/dev/null
"$ZENQ" key import --provider "$enhanced" --container locked --keyspec 1 locked.key >/dev/null
"$ZENQ" cert add locked.pem --provider "$enhanced" --container locked --keyspec 1 >/dev/null
"$ZENQ" key import --provider "$velmo" --container bob --keyspec 2 --exportable bob.key >/dev/null
"$ZENQ" cert add bob.pem --provider "$velmo" --container bob --keyspec 2 >/dev/null
"$ZENQ" cert add carol.pem >/dev/null
"$ZENQ" key import --provider "$enhanced" --container mike --keyspec 1 --exportable mike.key >/dev/null
"$ZENQ" cert add mike.pem --provider "microsoft enhanced cryptographic provider v1.0" --container mike \
  --keyspec 1 >/dev/null
"$ZENQ" cert add ghost.pem --provider "$velmo" --container ghost --keyspec 2 >/dev/null
"$ZENQ" key import --provider "$velmo" --container dora --keyspec 2 --exportable dora.key >/dev/null
"$ZENQ" cert add dora.pem --provider "$velmo" --container dora --keyspec 1 >/dev/null

case $mode in
  readonly) printf 'store-access = read-only\n' >"$ZENQ_HOME/policy.conf" ;;
  '') ;;
  *) echo "unknown mode $mode" >&2; exit 2 ;;
esac
