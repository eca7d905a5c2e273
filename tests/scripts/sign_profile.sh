#!/usr/bin/env bash
# Fills the test's profile for the signing page scripts: sign_profile.sh OUT
#
# Keys and certificates are made with the openssl command line into OUT; the
# keys go into their providers' containers and the certificates into the
# current user's MY through the zenq program that $ZENQ names, in this order:
#   alice  RSA-2048, CN=Alice, "Microsoft Enhanced Cryptographic Provider v1.0",
#          container alice, key spec 1 (AT_KEYEXCHANGE)
#   bob    SM2 (id-ecPublicKey with the SM2 curve), CN=bob admin, the maker's
#          provider, container bob, key spec 2
#   tom    SM2 on the token ("CIDC Cryptographic Service Provider v3.0.0"),
#          CN=Tom Token, container tom, key spec 2
#   carol  RSA, CN=Carol, no key-provider property
# OUT also receives data.bin (some bytes to sign) and every key and
# certificate in PEM for the script's own checks.
set -euo pipefail
out=$1
mkdir -p "$out" "$ZENQ_HOME/token"
cd "$out"

conf() { printf '[req]\ndistinguished_name=dn\n[dn]\n[ext]\nkeyUsage=digitalSignature\n'; }
# cert NAME SUBJECT SERIAL DIGEST
cert() {
  openssl req -new -x509 -key "$1.key" -subj "$2" -set_serial "$3" -days 3650 "$4" \
    -extensions ext -config <(conf) -out "$1.pem"
}
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out alice.key 2>/dev/null
cert alice "/C=CN/O=Velmo/CN=Alice" 0x0a0b -sha256
openssl genpkey -algorithm SM2 -out bob.key 2>/dev/null
cert bob "/C=CN/O=Velmo/CN=bob admin" 0xff01 -sm3
openssl genpkey -algorithm SM2 -out tom.key 2>/dev/null
cert tom "/C=CN/O=Velmo/CN=Tom Token" 0x7777 -sm3
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out carol.key 2>/dev/null
cert carol "/C=CN/O=Velmo/CN=Carol" 0x7d -sha256
for n in alice bob tom; do openssl pkey -in "$n.key" -pubout -out "$n.pub"; done
printf 'file to sign\n\x00\xff\x01 with bytes' >data.bin

rsa="Microsoft Enhanced Cryptographic Provider v1.0"
maker="Velmocorp Cryptographic Service Provider v1.0.0"
token="CIDC Cryptographic Service Provider v3.0.0"
"$ZENQ" key import --provider "$rsa" --container alice --keyspec 1 alice.key >/dev/null
"$ZENQ" key import --provider "$maker" --container bob --keyspec 2 bob.key >/dev/null
"$ZENQ" key import --provider "$token" --container tom --keyspec 2 tom.key >/dev/null
"$ZENQ" cert add alice.pem --store MY --provider "$rsa" --container alice --keyspec 1 >/dev/null
"$ZENQ" cert add bob.pem --store MY --provider "$maker" --container bob --keyspec 2 >/dev/null
"$ZENQ" cert add tom.pem --store MY --provider "$token" --container tom --keyspec 2 >/dev/null
"$ZENQ" cert add carol.pem --store MY >/dev/null
