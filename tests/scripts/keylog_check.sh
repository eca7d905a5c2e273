#!/usr/bin/env bash
# After keylog_uses.js: keylog_check.sh WORK
#
# Prints the key-use log through zenq log without its times, the
# certificates' thumbprints replaced by the names of the PEM files in
# WORK/pki whose SHA-1 fingerprint openssl gives as the same, and the script's
# folder by @SRC@; checks --json and --since against it; then --clear, refused
# and agreed to, with its box from the UI log.
set -euo pipefail
work=$1
src=$(pwd)
names=()
for pem in "$work"/pki/*.pem; do
  fp=$(openssl x509 -in "$pem" -noout -fingerprint -sha1 | sed 's/.*=//; s/://g')
  names+=(-e "s/$fp/$(basename "$pem" .pem)/")
done
"$ZENQ" log | cut -f2- | sed "${names[@]}" -e "s|$src/|@SRC@/|"

entries=$("$ZENQ" log | wc -l)
json=$("$ZENQ" log --json | grep -c '^{"id":[0-9]*,"time":"20[0-9-]*T[0-9:.]*Z","requester":')
echo "json lines: $([ "$json" = "$entries" ] && echo all $entries || echo "$json of $entries")"
echo "since 2000-01-01: $("$ZENQ" log --since 2000-01-01 | wc -l)"
echo "since 2999-01-01: $("$ZENQ" log --since 2999-01-01T00:00 | wc -l)"
if "$ZENQ" log --since yesterday >/dev/null 2>&1; then echo "--since yesterday taken"; else echo "--since yesterday refused: $?"; fi

"$ZENQ" log --clear --answers no 2>&1 || echo "status $?"
echo "after no: $("$ZENQ" log | wc -l)"
"$ZENQ" log --clear --answers yes --ui-log "$work/clear.log"
echo "after yes: $("$ZENQ" log | wc -l)"
cat "$work/clear.log"
