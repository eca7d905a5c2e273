#!/usr/bin/env bash
# Installs the build into a fresh prefix and runs the installed zenq there:
# cli_install.sh BUILD_DIR CMAKE
# The installed command must find its module, the viewer and the demo's
# script without the build or the checkout.
set -euo pipefail
build=$1
cmake=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/zenq-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$cmake" --install "$build" --prefix "$work/prefix" >"$work/install.log"
[ -x "$work/prefix/bin/zenq" ] || { echo "not installed: bin/zenq" >&2; exit 1; }
[ -f "$work/prefix/share/zenq/examples/demo.js" ] || { echo "not installed: the examples" >&2; exit 1; }
libs=(libzenq.so libcryptui.so)
[ -f "$build/libzenq-gtk.so" ] && libs+=(libzenq-gtk.so)
for lib in "${libs[@]}"; do
  if [ -z "$(find "$work/prefix" -path "*/zenq/$lib" -print -quit)" ]; then
    echo "not installed: $lib" >&2
    exit 1
  fi
done
zenq=$work/prefix/bin/zenq
# Nothing of the build may be reached: run from elsewhere, no library path.
cd "$work"
env -u LD_LIBRARY_PATH -u ZENQ_LIBRARY_PATH ZENQ_HOME="$work/home" XDG_DATA_HOME="$work/xdg" \
  "$zenq" demo >"$work/demo.txt"
[ -s "$work/demo.txt" ]
# The installed module links against nothing of the build folder.
if ldd "$zenq" | grep "$build" >/dev/null; then
  echo "the installed zenq still uses the build folder:" >&2
  ldd "$zenq" >&2
  exit 1
fi
env -u LD_LIBRARY_PATH ZENQ_HOME="$work/home" "$zenq" cert list >/dev/null
