#!/usr/bin/env bash
# Runs one page-script test: run_script_test.sh ZENQ SCRIPT.js
#
# Leading comment lines of the script may carry directives:
#   // zenq-args: OPTIONS...     options for zenq run
#   // script-args: ARGS...      script arguments after the work folder
#   // expect-exit: N            expected exit status (default 0)
#   // expect-stderr: TEXT       expected standard error (the whole of it)
#   // env: NAME=VALUE...        environment of the setup command and of zenq
#   // setup: COMMAND...         run first, in the script's folder, with the same
#                                environment and ZENQ naming the zenq program;
#                                a non-zero status fails the test
#   // after: COMMAND...         run after zenq, the same way; its standard
#                                output follows the script's in the compared
#                                output; a non-zero status fails the test
#   // open-files: N             zenq runs with at most N open files
# @WORK@ and @SRC@ in a directive stand for the work folder and the folder
# of the script. Directive values are split at blanks (no quoting).
#
# The script runs in its own folder (so it can load lib/assert.js), with
# host.args[0] a fresh work folder and ZENQ_HOME / ZENQ_MACHINE_HOME inside
# it, and without a controlling terminal, so that nothing waits for a person.
# Standard output is compared with SCRIPT.out when that file exists.
set -u
zenq=$1
script=$2
src=$(cd "$(dirname "$script")" && pwd)
name=$(basename "$script")

work=$(mktemp -d "${TMPDIR:-/tmp}/zenq-script.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/machine"

zenq_args=()
script_args=()
expect_exit=0
expect_stderr=
have_expect_stderr=0
env_args=()
setup=()
after=()
open_files=
while IFS= read -r line; do
  case $line in
    //*) ;;
    *) break ;;
  esac
  body=${line#//}
  body=${body# }
  key=${body%%:*}
  [ "$key" = "$body" ] && continue
  value=${body#*:}
  value=${value# }
  value=${value//@WORK@/$work}
  value=${value//@SRC@/$src}
  case $key in
    zenq-args) read -r -a more <<<"$value"; zenq_args+=("${more[@]}") ;;
    script-args) read -r -a more <<<"$value"; script_args+=("${more[@]}") ;;
    expect-exit) expect_exit=$value ;;
    expect-stderr) expect_stderr=$value; have_expect_stderr=1 ;;
    env) read -r -a more <<<"$value"; env_args+=("${more[@]}") ;;
    setup) read -r -a setup <<<"$value" ;;
    after) read -r -a after <<<"$value" ;;
    open-files) open_files=$value ;;
  esac
done <"$script"

detach=()
command -v setsid >/dev/null 2>&1 && detach=(setsid -w)

cd "$src"
if [ "${#setup[@]}" -gt 0 ]; then
  if ! env -u DISPLAY -u WAYLAND_DISPLAY ZENQ_HOME="$work/home" ZENQ_MACHINE_HOME="$work/machine" ZENQ="$zenq" "${env_args[@]}" \
      "${setup[@]}" >"$work/setup.log" 2>&1 </dev/null; then
    echo "$name: setup failed: ${setup[*]}"
    cat "$work/setup.log"
    exit 1
  fi
fi
limit=()
[ -n "$open_files" ] && limit=(prlimit --nofile="$open_files":"$open_files")
env -u DISPLAY -u WAYLAND_DISPLAY ZENQ_HOME="$work/home" ZENQ_MACHINE_HOME="$work/machine" "${env_args[@]}" \
  "${detach[@]}" "${limit[@]}" "$zenq" run "$name" "${zenq_args[@]}" -- "$work" "${script_args[@]}" \
  >"$work/stdout" 2>"$work/stderr" </dev/null
status=$?

fail=0
if [ "${#after[@]}" -gt 0 ]; then
  if ! env ZENQ_HOME="$work/home" ZENQ_MACHINE_HOME="$work/machine" ZENQ="$zenq" "${env_args[@]}" \
      "${after[@]}" >>"$work/stdout" 2>"$work/after.log" </dev/null; then
    echo "$name: after failed: ${after[*]}"
    cat "$work/after.log"
    fail=1
  fi
fi
if [ "$status" != "$expect_exit" ]; then
  echo "$name: exit status $status, expected $expect_exit"
  fail=1
fi
if [ -f "$src/${name%.js}.out" ] && ! cmp -s "$src/${name%.js}.out" "$work/stdout"; then
  echo "$name: standard output differs from ${name%.js}.out:"
  diff -u "$src/${name%.js}.out" "$work/stdout"
  fail=1
fi
if [ "$have_expect_stderr" = 1 ] && [ "$(cat "$work/stderr")" != "$expect_stderr" ]; then
  echo "$name: standard error differs; expected:"
  echo "$expect_stderr"
  fail=1
fi
if [ "$fail" = 1 ]; then
  echo "--- stdout"
  cat "$work/stdout"
  echo "--- stderr"
  cat "$work/stderr"
fi
exit $fail
