#!/usr/bin/env bash
# Setup of the unusable-profile tests: cli_unusable_profile.sh OUT
# makes a self-signed certificate OUT/cert.pem, registers the component in
# the machine's classes root (the user's cannot hold it) and leaves
# $ZENQ_HOME naming a plain file, so that the user's profile folder cannot be
# used.
set -euo pipefail
out=$1
mkdir -p "$out"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$out/cert.key" -out "$out/cert.pem" -subj "/CN=Unusable" \
  -days 30 2>/dev/null
"$ZENQ" register --machine >/dev/null
rm -rf "$ZENQ_HOME"
printf 'not a folder\n' >"$ZENQ_HOME"
