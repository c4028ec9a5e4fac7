#!/usr/bin/env bash
# Legacy against render-map mode, pair by pair. The mode is fixed when the
# plug-in loads, so each benchmark runs in two processes, one with
# KEPMRL_OLD_GHOSTING defined and one with it removed, one right after the
# other (alternating which goes first), on the same assembly and selection;
# the ratio of each pair is printed. Benchmarks that exist in one mode only
# (the render-map bare loop of GhostAllExcept) are left out.
#
# Only GhostAllExcept and its floor differ between the modes; the others (the
# walk, the capture, the single parts) show how far two runs of the same work
# drift apart on this machine. CaptureMemory counts bytes, not time: left out.
#
#   bench/compare-modes.sh [--build DIR] [--quick] [--filter REGEX] [--repetitions N]
#
# --build DIR      the build tree (default build/release)
# --quick          the smallest sizes, each benchmark once (KEPMRL_BENCH_QUICK=1)
# --filter RE      only the benchmarks whose names match (Google Benchmark regex)
# --repetitions N  N repetitions in each process, compared by their medians
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/release
filter=.
quick=()
repetitions=1
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --quick) quick=(KEPMRL_BENCH_QUICK=1); shift ;;
    --filter) filter="$2"; shift 2 ;;
    --repetitions) repetitions="$2"; shift 2 ;;
    -h|--help) sed -n '2,19p' "$0"; exit 0 ;;
    *) echo "compare-modes.sh: unknown argument '$1'" >&2; exit 2 ;;
  esac
done

binary="$build/bench/kepmrl_bench"
[ -x "$binary" ] || { echo "compare-modes.sh: no $binary; build it first" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

legacy() { env "${quick[@]}" KEPMRL_OLD_GHOSTING=1 "$binary" "$@"; }
rendermap() { env -u KEPMRL_OLD_GHOSTING "${quick[@]}" "$binary" "$@"; }

legacy --benchmark_list_tests --benchmark_filter="$filter" | sort >"$work/legacy.names"
rendermap --benchmark_list_tests --benchmark_filter="$filter" | sort >"$work/rendermap.names"
mapfile -t names < <(comm -12 "$work/legacy.names" "$work/rendermap.names" | grep -v '^CaptureMemory/')
[ ${#names[@]} -gt 0 ] || { echo "compare-modes.sh: no benchmark matches '$filter'" >&2; exit 2; }

index=0
for name in "${names[@]}"; do
  exact="^${name}\$"
  out=(--benchmark_filter="$exact" --benchmark_out_format=json
    --benchmark_repetitions="$repetitions")
  run_legacy() { legacy "${out[@]}" --benchmark_out="$work/$index.legacy.json" >"$work/log" 2>&1 || { cat "$work/log" >&2; exit 1; }; }
  run_rendermap() { rendermap "${out[@]}" --benchmark_out="$work/$index.rendermap.json" >"$work/log" 2>&1 || { cat "$work/log" >&2; exit 1; }; }
  if [ $((index % 2)) -eq 0 ]; then
    run_legacy
    run_rendermap
  else
    run_rendermap
    run_legacy
  fi
  echo "measured $name" >&2
  index=$((index + 1))
done

python3 - "$work" "${#names[@]}" <<'EOF'
import json
import re
import sys

work, count = sys.argv[1], int(sys.argv[2])
scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def result(path):
    with open(path) as report:
        runs = json.load(report)["benchmarks"]
    medians = [b for b in runs if b.get("aggregate_name") == "median"]
    bench = medians[0] if medians else runs[0]
    name = re.sub(r"/repeats:\d+$", "", bench.get("run_name", bench["name"]))
    if bench.get("error_occurred"):
        return name, None
    return name, bench["cpu_time"] * scale[bench.get("time_unit", "ns")]


print(f"{'benchmark':52} {'legacy ms':>12} {'render-map ms':>14} {'legacy/render-map':>18}")
for index in range(count):
    name, legacy = result(f"{work}/{index}.legacy.json")
    _, rendermap = result(f"{work}/{index}.rendermap.json")
    if legacy is None or rendermap is None:
        print(f"{name:52} {'error':>12}")
        continue
    print(f"{name:52} {legacy * 1e3:12.3f} {rendermap * 1e3:14.3f} {legacy / rendermap:18.2f}")
EOF
