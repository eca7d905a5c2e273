#!/usr/bin/env bash
# zenq register and unregister, with and without --machine, seen through
# sqlite3 on the profile databases: module_registration.sh OUT
#
# Writes OUT/registry.txt for the page script that runs after it (with
# --no-register, so that only the machine's registration left here counts).
set -euo pipefail
out=$1
mkdir -p "$out"
user_db=$ZENQ_HOME/profile.db
machine_db=$ZENQ_MACHINE_HOME/profile.db
module=$(cd "$(dirname "$ZENQ")" && pwd)/libzenq.so

value() {  # value DB KEY [NAME]: a value of a key, looked up as the platform does (any letter case)
  sqlite3 "$1" "SELECT data FROM registry_values WHERE key = lower('$2') AND folded = lower('${3:-}')"
}
keys() {  # keys DB: the keys below the classes root, one a line
  sqlite3 "$1" "SELECT substr(path, 18) FROM registry_keys WHERE folded LIKE 'software\\classes\\%' ORDER BY folded"
}

{
  "$ZENQ" register
  echo "user: $(keys "$user_db" | wc -l) keys"
  echo "progid: $(value "$user_db" 'Software\Classes\MirtZenq.MirtZenq')"
  echo "curver: $(value "$user_db" 'Software\Classes\MirtZenq.MirtZenq\CurVer')"
  clsid=$(value "$user_db" 'Software\Classes\MirtZenq.MirtZenq\CLSID')
  server=$(value "$user_db" "Software\\Classes\\CLSID\\$clsid\\InprocServer32")
  [ "$server" = "$module" ] && echo "server: the module beside zenq"
  echo "threading: $(value "$user_db" "Software\\Classes\\CLSID\\$clsid\\InprocServer32" ThreadingModel)"
  echo "typelib: $(value "$user_db" "Software\\Classes\\CLSID\\$clsid\\TypeLib")"
  echo "keys of the unapplied scripts: $(keys "$user_db" | grep -ci 'CertStore\|ObjectCollectionEnum' || true)"
  [ -e "$machine_db" ] || echo "machine: nothing"

  "$ZENQ" unregister
  echo "user after unregister: $(keys "$user_db" | tr '\n' ' ')"

  "$ZENQ" register --machine
  echo "machine: $(keys "$machine_db" | wc -l) keys"
  echo "user after register --machine: $(keys "$user_db" | tr '\n' ' ')"
  if "$ZENQ" register --bogus 2>/dev/null; then echo "bad option accepted"; else echo "bad option: $?"; fi
} >"$out/registry.txt"
