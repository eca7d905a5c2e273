#!/usr/bin/env bash
# Makes a copy of the module without its version block for a page-script test:
# module_without_version.sh OUT
#
# OUT receives libzenq.so (from beside the zenq program that $ZENQ names) with
# its .version_info section removed. The test runs zenq with
# LD_LIBRARY_PATH=OUT; this script checks that the program then loads the copy.
set -euo pipefail
out=$1
mkdir -p "$out"
objcopy --remove-section .version_info "$(dirname "$ZENQ")/libzenq.so" "$out/libzenq.so"
if readelf -S "$out/libzenq.so" | grep -q '\.version_info'; then
  echo "the copy still has its version block" >&2
  exit 1
fi
if ! LD_LIBRARY_PATH="$out" ldd "$ZENQ" | grep "$out/libzenq.so" >/dev/null; then
  echo "zenq does not load the module from $out" >&2
  exit 1
fi
