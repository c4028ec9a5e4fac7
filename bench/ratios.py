#!/usr/bin/env python3
"""Reads one JSON report of kepmrl_bench (--benchmark_out=FILE) and prints what
the performance targets are read from, all from that one run: each operation
against its bare host calls (floor) and against the descendants walk, the
growth of the time per occurrence from 10^5 to 10^6 occurrences, and the heap
the capture keeps per occurrence. Targets are marked ok / OFF; they are no CI
gate. Usage: bench/ratios.py REPORT.json"""

import json
import re
import sys

OPERATIONS = ["Capture", "GhostAllExcept", "GhostUnghostParts"]
TARGET_KIND = "balanced/1111111"
GROWTH_FROM = "balanced/111111"


def load(path):
    with open(path) as report:
        data = json.load(report)
    # With --benchmark_repetitions the medians stand for each benchmark.
    medians = any(b.get("aggregate_name") == "median" for b in data["benchmarks"])
    rows = {}
    for bench in data["benchmarks"]:
        if medians and bench.get("aggregate_name") != "median" and not bench.get("error_occurred"):
            continue
        name = re.sub(r"(/iterations:\d+)?(/repeats:\d+)?(_median)?$", "", bench.get("run_name", bench["name"]))
        rows[name] = bench
    return data.get("context", {}), rows


def seconds(bench):
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[bench.get("time_unit", "ns")]
    return bench["cpu_time"] * scale


def kinds(rows):
    found = []
    for name in rows:
        kind = name.split("/", 1)[1]
        if kind not in found:
            found.append(kind)
    return found


def ratio(rows, top, bottom):
    a, b = rows.get(top), rows.get(bottom)
    if not a or not b or a.get("error_occurred") or b.get("error_occurred"):
        return None
    return seconds(a) / seconds(b)


def mark(value, limit):
    if value is None:
        return "   -   "
    return f"{value:6.2f}{' ok' if value <= limit else ' OFF'}"


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    context, rows = load(sys.argv[1])
    mode = next((r.get("label", "").split()[0] for r in rows.values() if r.get("label")), "?")
    print(f"mode {mode}; {context.get('num_cpus', '?')} CPUs at {context.get('mhz_per_cpu', '?')} MHz; "
          f"{context.get('host_name', '?')}; {context.get('date', '?')}")
    for name, bench in rows.items():
        if bench.get("error_occurred"):
            print(f"ERROR {name}: {bench.get('error_message', '')}")

    print("\nratios, one run (target at 10^6: capture and GhostAllExcept <= 1.5x floor, <= 10x walk)")
    print(f"{'assembly':20} {'operation':18} {'ms':>10} {'x floor':>10} {'x walk':>10}")
    for kind in kinds(rows):
        for op in OPERATIONS:
            bench = rows.get(f"{op}/{kind}")
            if not bench or bench.get("error_occurred"):
                continue
            to_floor = ratio(rows, f"{op}/{kind}", f"{op}Floor/{kind}")
            # The single-part loop handles a fixed number of parts, whatever the assembly.
            to_walk = None if op == "GhostUnghostParts" else ratio(rows, f"{op}/{kind}", f"Walk/{kind}")
            targeted = kind == TARGET_KIND and op != "GhostUnghostParts" and mode == "rendermap"
            floor_text = mark(to_floor, 1.5) if targeted else ("   -   " if to_floor is None else f"{to_floor:6.2f}")
            walk_text = mark(to_walk, 10.0) if targeted else ("   -   " if to_walk is None else f"{to_walk:6.2f}")
            print(f"{kind:20} {op:18} {seconds(bench) * 1e3:10.3f} {floor_text:>10} {walk_text:>10}")

    print(f"\ntime per occurrence, {TARGET_KIND} against {GROWTH_FROM} (target <= 1.5)")
    for name, bench in rows.items():
        if not name.endswith("/" + TARGET_KIND) or "per_occurrence" not in bench:
            continue
        base = rows.get(name.replace(TARGET_KIND, GROWTH_FROM))
        if not base or "per_occurrence" not in base:
            continue
        growth = bench["per_occurrence"] / base["per_occurrence"]
        op = name.split("/", 1)[0]
        print(f"  {op:24} {base['per_occurrence'] * 1e9:9.1f} ns -> {bench['per_occurrence'] * 1e9:9.1f} ns"
              f"  {mark(growth, 1.5)}")

    print("\nheap kept by the capture per occurrence (target retained <= 64 bytes)")
    for kind in kinds(rows):
        bench = rows.get(f"CaptureMemory/{kind}")
        if not bench:
            continue
        if "retained_bytes_per_occurrence" not in bench:
            print(f"  {kind:20} {bench.get('label', 'not measured')}")
            continue
        retained = bench["retained_bytes_per_occurrence"]
        print(f"  {kind:20} retained {mark(retained, 64.0)} B, peak {bench['peak_bytes_per_occurrence']:7.1f} B, "
              f"{bench['allocations_per_occurrence']:.2f} allocations")


if __name__ == "__main__":
    main()
