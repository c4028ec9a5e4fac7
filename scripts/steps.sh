# Sourced by scripts/check and scripts/demo: each step's own output goes to a
# log under build/logs, and the terminal gets one line a stage with its time;
# a step that fails shows its errors (or its last lines) and the log's path.
# KEPMRL_JOBS sets the parallel jobs of builds and tests (default: nproc).

jobs=${KEPMRL_JOBS:-$(nproc)}
if ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
  echo "KEPMRL_JOBS=$jobs: expected a number of jobs from 1" >&2
  exit 2
fi
logs=build/logs
mkdir -p "$logs"

# stage_begin TITLE: starts the stage's line; stage_end ends it with the time.
stage_begin() {
  stage_title=$1
  stage_started=$SECONDS
  printf '%s ... ' "$stage_title" >&2
}
stage_end() { echo "${1:-passed} in $((SECONDS - stage_started)) s" >&2; }

# fresh_option PRESET: "--fresh" when the preset's build tree was made by
# another build tool than the presets' (Ninja; Unix Makefiles before), whose
# cache CMake would refuse; nothing otherwise.
fresh_option() {
  local cache=build/$1/CMakeCache.txt
  if [ -f "$cache" ] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$cache"; then
    echo --fresh
  fi
}

# The errors of a failed build or configure, else its last lines.
show_failure() {
  local log=$1
  if grep -qE '(error|Error|CMake Error|FAILED:)' "$log"; then
    grep -E -A3 '(: error|: fatal error|CMake Error|undefined reference|Error [0-9]+|^FAILED:)' "$log" |
      head -n 60 >&2
  else
    tail -n 40 "$log" >&2
  fi
  echo "(the whole output: $log)" >&2
}

# quietly LOG COMMAND...: runs the command with its output in LOG; on failure
# ends the stage's line, shows what failed and exits.
quietly() {
  local log=$1
  shift
  if ! "$@" >"$log" 2>&1; then
    stage_end "FAILED"
    echo "failed: $*" >&2
    show_failure "$log"
    exit 1
  fi
}

# run_workflow LOG PRESET: configures, builds and tests through the CMake
# workflow preset, with its output in LOG and $jobs jobs for the build and
# the tests; on a failure shows the errors of the build or the failing tests.
run_workflow() {
  local log=$1 preset=$2
  # shellcheck disable=SC2046  # no word or one
  if CMAKE_BUILD_PARALLEL_LEVEL=$jobs CTEST_PARALLEL_LEVEL=$jobs \
    cmake --workflow --preset "$preset" $(fresh_option "$preset") >"$log" 2>&1; then
    test_summary=$(grep -E '^[0-9]+% tests passed' "$log" || true)
    return 0
  fi
  stage_end "FAILED"
  if grep -qE '^[0-9]+% tests passed' "$log"; then
    show_failed_tests "$log"
  else
    echo "failed: cmake --workflow --preset $preset" >&2
    show_failure "$log"
  fi
  exit 1
}

# The failed tests of a CTest log: each one's status line and the output
# CTest prints after it (bounded), then CTest's list of them.
show_failed_tests() {
  local log=$1
  awk '/^ +Start +[0-9]+:/ { next }
       /^ *[0-9]+\/[0-9]+ Test +#[0-9]+:/ { show = ($0 !~ /Passed/) }
       /^[0-9]+% tests passed/ { show = 0 }
       show' "$log" | head -n 400 >&2
  sed -n '/^The following tests/,$p' "$log" | head -n 60 >&2
  echo "(the whole output: $log; one case again: ctest --test-dir DIR -R NAME)" >&2
}
