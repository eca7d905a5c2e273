#!/usr/bin/env bash
# Fills the test's profile for the verification and extraction page scripts:
# verify_profile.sh OUT
#
# First what sign_profile.sh makes (alice RSA, bob SM2 in the maker's
# provider, tom SM2 on the token, carol without a key), then, with the openssl
# command line, an RSA chain (root -> ca -> dave) and signatures of msg.txt
# by dave, each in DER (NAME.der) and base64 on one line (NAME.b64):
#   cms-attrs      attached, signed attributes, the chain included
#   cms-noattr     attached, no signed attributes
#   cms-detached   detached, signed attributes
#   cms-stream     attached, BER with indefinite lengths (-stream)
#   cms-two        attached, signed by dave and by alice
#   bundle         a certificates-only SignedData of the chain (no signer)
set -euo pipefail
out=$1
here=$(cd "$(dirname "$0")" && pwd)
bash "$here/sign_profile.sh" "$out"
cd "$out"

conf() { printf '[req]\ndistinguished_name=dn\n[dn]\n[ca]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign\n[leaf]\nkeyUsage=digitalSignature\n'; }
for n in root ca dave; do openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$n.key" 2>/dev/null; done
openssl req -new -x509 -key root.key -subj "/O=Verify/CN=Verify Root" -set_serial 1 -days 3650 -sha256 \
  -extensions ca -config <(conf) -out root.pem
openssl req -new -key ca.key -subj "/O=Verify/CN=Verify CA" -config <(conf) -out ca.csr
openssl x509 -req -in ca.csr -CA root.pem -CAkey root.key -set_serial 2 -days 3650 -sha256 \
  -extensions ca -extfile <(conf) -out ca.pem 2>/dev/null
openssl req -new -key dave.key -subj "/O=Verify/CN=Dave" -config <(conf) -out dave.csr
openssl x509 -req -in dave.csr -CA ca.pem -CAkey ca.key -set_serial 3 -days 3650 -sha256 \
  -extensions leaf -extfile <(conf) -out dave.pem 2>/dev/null
cat ca.pem root.pem >chain.pem
printf 'signed by openssl' >msg.txt

sign() {  # NAME ARGS...
  local name=$1
  shift
  openssl cms -sign -binary -md sha1 -in msg.txt -signer dave.pem -inkey dave.key "$@" -outform DER -out "$name.der"
}
sign cms-attrs -nodetach -certfile chain.pem
sign cms-noattr -nodetach -noattr
sign cms-detached
sign cms-stream -nodetach -stream
sign cms-two -nodetach -signer alice.pem -inkey alice.key
openssl crl2pkcs7 -nocrl -certfile chain.pem -outform DER -out bundle.der
for f in cms-attrs cms-noattr cms-detached cms-stream cms-two bundle; do base64 -w0 "$f.der" >"$f.b64"; done
