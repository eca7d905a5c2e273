#!/usr/bin/env bash
# The PKCS#12 profile (pkcs12_profile.sh OUT) and, in OUT/hashes.txt, the
# SHA-256 that sha256sum gives for the bytes the consent page script signs
# from base64 ("AAEC/0E=") and from hexadecimal ("00fffe41"), one a line.
set -euo pipefail
out=$1
bash "$(dirname "$0")/pkcs12_profile.sh" "$out"
{
  printf 'AAEC/0E=' | base64 -d | sha256sum | cut -d' ' -f1
  printf '\x00\xff\xfe\x41' | sha256sum | cut -d' ' -f1
} >"$out/hashes.txt"
