#!/usr/bin/env bash
# scripts/check and scripts/install-deps as a person calls them: --help says
# every stage and variable, an unknown argument or stage is refused with one
# line that lists the stages and exit status 2, before anything is installed
# or built.
set -uo pipefail
root=${1:?usage: check_interface_test.sh SOURCE-DIR}
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# expect STATUS LINES PATTERN COMMAND...: the command's exit status, the
# number of lines it writes (stdout and stderr together; 0: any) and a pattern
# of its output.
expect() {
  local status=$1 lines=$2 pattern=$3
  shift 3
  local output actual
  output=$("$@" 2>&1)
  actual=$?
  [ "$actual" -eq "$status" ] || fail "$*: exit status $actual, expected $status"
  if [ "$lines" -gt 0 ] && [ "$(wc -l <<<"$output")" -ne "$lines" ]; then
    fail "$*: expected $lines line(s), got: $output"
  fi
  grep -qE "$pattern" <<<"$output" || fail "$*: no /$pattern/ in: $output"
}

stages="test lint valgrind fuzz coverage windows"
help=$("$root/scripts/check" --help)
for word in $stages KEPMRL_CHECK_STAGES KEPMRL_JOBS KEPMRL_HEAVY KEPMRL_SEED KEPMRL_FUZZ_RUNS; do
  grep -qw -- "$word" <<<"$help" || fail "scripts/check --help does not mention $word"
done
expect 0 0 '^usage: scripts/check' "$root/scripts/check" test -h

expect 2 1 "unknown argument 'tset'.*$stages" "$root/scripts/check" test tset
expect 2 1 "unknown argument '--all'" "$root/scripts/check" --all
expect 2 1 "unknown stage 'everything'.*$stages" env KEPMRL_CHECK_STAGES="test everything" "$root/scripts/check"
expect 2 1 "unknown need 'demos'" "$root/scripts/install-deps" demo demos
expect 0 1 '^usage: scripts/install-deps' "$root/scripts/install-deps" --help

[ "$failures" -eq 0 ] && echo "passed"
exit $((failures > 0))
