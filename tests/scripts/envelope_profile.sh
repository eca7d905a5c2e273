#!/usr/bin/env bash
# Fills the test's profile for the envelope and decryption page scripts:
# envelope_profile.sh OUT
#
# Keys and certificates are made with the openssl command line into OUT; the
# keys go into the providers and the certificates into the current user's MY
# store through the zenq program that $ZENQ names, in this order:
#   alice  RSA-2048, CN=Alice, serial 0a, key in "Microsoft Enhanced
#          Cryptographic Provider v1.0", container alice, key spec 1
#   bob    SM2, CN=Bob, serial 0b, key in the maker's SM2 provider,
#          container bob, key spec 1
#   tina   SM2, CN=Tina, serial 0c, key on the token (ZENQ_TOKEN_DIR must be
#          set), container tina, key spec 1
#   carol  RSA-2048, CN=Carol, serial 0d, no key-provider property
#   dave   RSA-2048, CN=Dave, serial 0e, key-provider property naming a
#          container that does not exist
# stranger (RSA-2048, CN=Stranger, serial 0f) and ec (P-256, CN=Ec, serial 10)
# stay out of the stores; every certificate is also written as NAME.pem.
#
# openssl's own envelopes of the text "made by openssl CIPHER" to stranger,
# carol and alice (alice last) are written as cms-CIPHER.b64 (base64 in lines
# of 64) for CIPHER des3, aes128, aes256, des, rc4; a signed-data message as
# signed.b64.
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"

cnf() { printf '[req]\ndistinguished_name=dn\n[dn]\n[ext]\nkeyUsage=keyEncipherment,dataEncipherment\n'; }
cert() {  # NAME SUBJECT SERIAL DIGEST
  openssl req -new -x509 -key "$1.key" -subj "$2" -set_serial "$3" -days 3650 "$4" \
    -extensions ext -config <(cnf) -out "$1.pem"
}
for n in alice carol dave stranger; do
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$n.key" 2>/dev/null
done
for n in bob tina; do openssl genpkey -algorithm SM2 -out "$n.key" 2>/dev/null; done
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.key 2>/dev/null
cert alice /CN=Alice 0x0a -sha256
cert bob /CN=Bob 0x0b -sm3
cert tina /CN=Tina 0x0c -sm3
cert carol /CN=Carol 0x0d -sha256
cert dave /CN=Dave 0x0e -sha256
cert stranger /CN=Stranger 0x0f -sha256
cert ec /CN=Ec 0x10 -sha256

rsa="Microsoft Enhanced Cryptographic Provider v1.0"
velmo="Velmocorp Cryptographic Service Provider v1.0.0"
cidc="CIDC Cryptographic Service Provider v3.0.0"
mkdir -p "$ZENQ_TOKEN_DIR"
"$ZENQ" key import --provider "$rsa" --container alice --keyspec 1 alice.key >/dev/null
"$ZENQ" key import --provider "$velmo" --container bob --keyspec 1 bob.key >/dev/null
"$ZENQ" key import --provider "$cidc" --container tina --keyspec 1 tina.key >/dev/null
"$ZENQ" cert add alice.pem --provider "$rsa" --container alice --keyspec 1 >/dev/null
"$ZENQ" cert add bob.pem --provider "$velmo" --container bob --keyspec 1 >/dev/null
"$ZENQ" cert add tina.pem --provider "$cidc" --container tina --keyspec 1 >/dev/null
"$ZENQ" cert add carol.pem >/dev/null
"$ZENQ" cert add dave.pem --provider "$rsa" --container nobody --keyspec 1 >/dev/null

for c in des3 aes128 aes256 des rc4; do
  printf 'made by openssl %s' "$c" >plain.txt
  openssl cms -encrypt -"$c" -binary -outform DER -in plain.txt -out cms.der \
    -provider legacy -provider default stranger.pem carol.pem alice.pem
  base64 -w 64 cms.der >"cms-$c.b64"
done
printf 'signed' >plain.txt
openssl cms -sign -binary -outform DER -in plain.txt -signer alice.pem -inkey alice.key -out signed.der
base64 -w 64 signed.der >signed.b64
rm -f plain.txt cms.der signed.der
