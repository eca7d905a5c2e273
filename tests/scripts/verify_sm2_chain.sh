#!/usr/bin/env bash
# SM2 chains for the chain-verdict page script: verify_sm2_chain.sh OUT
#
# With the openssl command line into OUT (PEM): an SM2 root signed the
# standard way (SM3 with the default identity 1234567812345678) and, issued
# by it with `openssl x509 -req -sm3`:
#   std    the standard way (-sigopt distid:1234567812345678)
#   old    with no identity, as older tools signed
#   other  with another identity, which no verifier should accept
# The root goes into the current user's ROOT store through $ZENQ.
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"
id=distid:1234567812345678
conf() { printf '[req]\ndistinguished_name=dn\n[dn]\n[ca]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign\n[leaf]\nkeyUsage=digitalSignature\n'; }
openssl genpkey -algorithm SM2 -out root.key 2>/dev/null
openssl req -new -x509 -key root.key -sm3 -sigopt "$id" -subj "/O=Zenq Test/CN=SM2 Standard Root" -days 3650 \
  -extensions ca -config <(conf) -out root.pem
issue() {  # NAME SIGOPT...
  local name=$1
  shift
  openssl genpkey -algorithm SM2 -out "$name.key" 2>/dev/null
  openssl req -new -key "$name.key" -subj "/O=Zenq Test/CN=SM2 $name" -config <(conf) -out "$name.csr"
  openssl x509 -req -in "$name.csr" -CA root.pem -CAkey root.key -sm3 "$@" -set_serial 7 -days 3650 \
    -extensions leaf -extfile <(conf) -out "$name.pem" 2>/dev/null
}
issue std -sigopt "$id"
issue old
issue other -sigopt distid:someone@example.com
openssl verify -CAfile root.pem -vfyopt "$id" std.pem >/dev/null
"$ZENQ" cert add root.pem --store ROOT >/dev/null
