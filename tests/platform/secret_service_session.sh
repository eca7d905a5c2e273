#!/usr/bin/env bash
# Runs the Secret Service tests of a test program in a private D-Bus session
# with a gnome-keyring-daemon of its own (its keyrings in a fresh folder,
# the login keyring unlocked), so that no real keyring is touched:
#   secret_service_session.sh TEST_PROGRAM
set -euo pipefail
program=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/zenq-keyring.XXXXXX")
trap 'rm -rf "$work"' EXIT
export HOME=$work XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache \
  XDG_RUNTIME_DIR=$work/run
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY
dbus-run-session -- bash -c '
  set -euo pipefail
  # --unlock makes (and unlocks) the login keyring with the password on
  # standard input; the daemon serves the session until the bus goes.
  printf "zenq-test" | gnome-keyring-daemon --unlock --components=secrets >"$HOME/keyring.env"
  ZENQ_SECRET_SERVICE_TEST=1 "$0" --gtest_filter="SecretService*"
' "$program"
