#!/usr/bin/env bash
# Runs `zenq demo` twice on a fresh data folder: demo_run.sh WORK
# Output goes to WORK/demo-1.txt and WORK/demo-2.txt. The demo must make its
# profile in $XDG_DATA_HOME/zenq-demo and leave the profile that ZENQ_HOME
# names alone; a --profile folder gets the same.
set -euo pipefail
work=$1
mkdir -p "$work/xdg"
# Work folders of runs that were killed (this version's and an older one's)
# go; a live run's, and a link that looks like one, stay, and the link is
# not followed.
sh -c 'exit 0' & dead=$!
wait "$dead"
mkdir -p "$work/xdg/zenq-demo.new.$dead/machine" "$work/xdg/zenq-demo.partial-$dead" "$work/xdg/zenq-demo.new.$$" \
  "$work/kept"
touch "$work/xdg/zenq-demo.new.$dead/profile.db" "$work/kept/file"
ln -s "$work/kept" "$work/xdg/zenq-demo.new.$dead.1"
ZENQ_HOME="$work/real-home" XDG_DATA_HOME="$work/xdg" "$ZENQ" demo >"$work/demo-1.txt"
for gone in "zenq-demo.new.$dead" "zenq-demo.partial-$dead"; do
  if [ -e "$work/xdg/$gone" ]; then
    echo "the killed run's $gone was left" >&2
    exit 1
  fi
done
if [ ! -d "$work/xdg/zenq-demo.new.$$" ] || [ ! -L "$work/xdg/zenq-demo.new.$dead.1" ] || [ ! -f "$work/kept/file" ]; then
  echo "a live run's folder or a link was touched" >&2
  exit 1
fi
rm -r "$work/xdg/zenq-demo.new.$$" "$work/xdg/zenq-demo.new.$dead.1"
ZENQ_HOME="$work/real-home" XDG_DATA_HOME="$work/xdg" "$ZENQ" demo >"$work/demo-2.txt"
if [ -e "$work/real-home" ]; then
  echo "zenq demo touched ZENQ_HOME" >&2
  exit 1
fi
[ -f "$work/xdg/zenq-demo/zenq-demo-profile" ]
mode=$(stat -c %a "$work/xdg/zenq-demo/zenq-demo-profile")
if [ "$mode" != 600 ]; then
  echo "the profile marker has mode $mode, not 600" >&2
  exit 1
fi
if ls "$work/xdg" | grep -q 'partial\|\.new\.'; then
  echo "a partial profile was left behind" >&2
  exit 1
fi
(cd / && ZENQ_HOME="$work/real-home" "$ZENQ" demo --profile "$work/named" >"$work/demo-named.txt")
[ -f "$work/named/zenq-demo-profile" ]
# A wrong command line changes nothing.
if "$ZENQ" demo --profile >/dev/null 2>&1; then
  echo "zenq demo --profile without a value succeeded" >&2
  exit 1
fi
