#!/usr/bin/env python3
"""Reads one JSON report of kepmrl_bench (--benchmark_out=FILE) and prints what
the performance targets are read from, all from that one run, the two layouts
(objects in creation order, and shuffled) side by side: each operation against
its bare host calls (floor) and against the descendants walk, the growth of
the time per occurrence from 10^5 to 10^6 occurrences, and the heap the
capture keeps per occurrence. With repetitions, each figure is the median of
its repetitions and its spread is shown beside it (the range of the
repetitions, in per cent of the median). Targets are marked ok / OFF; they are
no CI gate. Usage: bench/ratios.py REPORT.json [REPORT.json ...] (the reports
of processes run side by side, each on benchmarks of its own, read as one)"""

import json
import re
import sys

# Operations with a floor; those targeted at 10^6 against it, and against the walk.
OPERATIONS = ["Capture", "GhostAllExceptFirst", "GhostAllExcept", "ExtensionDestruction",
              "ServiceDestruction", "GhostUnghostParts"]
FLOOR_TARGETED = {"Capture", "GhostAllExceptFirst", "GhostAllExcept", "ExtensionDestruction",
                  "ServiceDestruction"}
WALK_TARGETED = {"Capture", "GhostAllExceptFirst", "GhostAllExcept"}
LAYOUTS = ["creation", "shuffled"]
TARGET_SIZE = "balanced/1111111"
GROWTH_FROM = "balanced/111111"
FLOOR_LIMIT, WALK_LIMIT, GROWTH_LIMIT, OWN_BYTES_LIMIT = 1.1, 10.0, 1.3, 48.0


SPREAD = {}  # benchmark name -> range of its repetitions' times, per cent of the median


def load(paths):
    data = {"benchmarks": []}
    for path in paths:
        with open(path) as report:
            part = json.load(report)
        data.setdefault("context", part.get("context", {}))
        data["benchmarks"] += part["benchmarks"]
    # With --benchmark_repetitions the medians stand for each benchmark.
    medians = any(b.get("aggregate_name") == "median" for b in data["benchmarks"])
    rows, repetitions = {}, {}
    for bench in data["benchmarks"]:
        name = re.sub(r"(/iterations:\d+)?(/repeats:\d+)?(/manual_time)?(_median)?$", "", bench.get("run_name", bench["name"]))
        if bench.get("run_type") == "iteration" and not bench.get("error_occurred"):
            repetitions.setdefault(name, []).append(bench["cpu_time"])
        if medians and bench.get("aggregate_name") != "median" and not bench.get("error_occurred"):
            continue
        rows[name] = bench
    for name, times in repetitions.items():
        if len(times) > 1 and name in rows and rows[name]["cpu_time"] > 0:
            SPREAD[name] = (max(times) - min(times)) / rows[name]["cpu_time"] * 100
    return data.get("context", {}), rows


def spread(name, width=5):
    value = SPREAD.get(name)
    return f"{'':>{width}}" if value is None else f"{'±' + format(value / 2, '.0f') + '%':>{width}}"


def seconds(bench):
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[bench.get("time_unit", "ns")]
    return bench["cpu_time"] * scale


def sizes(rows):
    """The shape/size parts of the names ("balanced/1111111"), in report order."""
    found = []
    for name in rows:
        parts = name.split("/")
        if len(parts) == 4 and "/".join(parts[1:3]) not in found:
            found.append("/".join(parts[1:3]))
    return found


def usable(bench):
    return bench and not bench.get("error_occurred")


def growth_limit(floor_growth):
    """Target 2 for an operation whose floor grows by `floor_growth` from 10^5 to 10^6."""
    return floor_growth + 0.1 if floor_growth > GROWTH_LIMIT else GROWTH_LIMIT


def at_both_sizes(rows, pattern, counter):
    """The rows of `pattern` (a name with {} for the size) at TARGET_SIZE and at GROWTH_FROM,
    when both are usable and give `counter`; else None."""
    big, small = rows.get(pattern.format(TARGET_SIZE)), rows.get(pattern.format(GROWTH_FROM))
    if usable(big) and usable(small) and counter in big and counter in small:
        return big, small
    return None


def ratio(rows, top, bottom):
    a, b = rows.get(top), rows.get(bottom)
    return seconds(a) / seconds(b) if usable(a) and usable(b) else None


def cell(value, limit=None, width=9):
    if value is None:
        return f"{'-':>{width}}"
    text = f"{value:.2f}" + ("" if limit is None else (" ok" if value <= limit else " OFF"))
    return f"{text:>{width}}"


def by_orders(bench):
    """The ratio to the floor with the two orders weighed alike: the geometric mean of the
    median with the operation first and that with the floor first, in which a bias that favours
    whatever runs first (or second) cancels."""
    return (bench["x_floor_operation_first"] * bench["x_floor_floor_first"]) ** 0.5


def paired(rows, mode):
    """The Paired<Operation> benchmarks: each iteration the operation and its floor one right
    after the other, in turn first; the ratio to the floor with both orders weighed alike, each
    order's median, the median of all pairs and its quartiles; and the growth of each side's
    median time per occurrence, and of the ratio, from 10^5 to 10^6."""
    names = [f"Paired{op}" for op in OPERATIONS if f"Paired{op}/{TARGET_SIZE}/creation" in rows
             or f"Paired{op}/{TARGET_SIZE}/shuffled" in rows]
    if not names:
        return
    print(f"\npaired with the floor: the geometric mean of the two orders' medians (x floor; "
          f"target at {TARGET_SIZE}: <= {FLOOR_LIMIT}), the median with the operation first and "
          f"with the floor first, the median of all pairs [first quartile, third]")
    print(f"{'assembly':18} {'operation':21}" + "".join(
        f" | {layout + ': pairs':>15} {'x floor':>9} {'op 1st':>6} {'fl 1st':>6} {'all':>5} {'quartiles':>12}"
        for layout in LAYOUTS))
    for size in sizes(rows):
        for name in names:
            line, shown = f"{size:18} {name[len('Paired'):]:21}", False
            for layout in LAYOUTS:
                bench = rows.get(f"{name}/{size}/{layout}")
                if not usable(bench) or "x_floor_floor_first" not in bench:
                    line += f" | {'-':>15} {'-':>9} {'':>6} {'':>6} {'':>5} {'':>12}"
                    continue
                shown = True
                targeted = size == TARGET_SIZE and mode == "rendermap"
                quartiles = f"[{bench['x_floor_q1']:.2f}, {bench['x_floor_q3']:.2f}]"
                line += (f" | {bench['pairs']:15.0f}"
                         f" {cell(by_orders(bench), FLOOR_LIMIT if targeted else None)}"
                         f" {bench['x_floor_operation_first']:6.2f} {bench['x_floor_floor_first']:6.2f}"
                         f" {bench['x_floor']:5.2f} {quartiles:>12}")
            if shown:
                print(line)
    print(f"\npaired, medians per occurrence, {GROWTH_FROM} -> {TARGET_SIZE} (target for the operation: "
          f"<= {GROWTH_LIMIT} where its floor grows less, else <= its floor's growth + 0.1)")
    print(f"  {'operation':21}" + "".join(
        f" | {layout + ': operation':>28} {'floor':>7} {'ratio':>6}" for layout in LAYOUTS))
    for name in names:
        line = f"  {name[len('Paired'):]:21}"
        for layout in LAYOUTS:
            both = at_both_sizes(rows, f"{name}/{{}}/{layout}", "x_floor_floor_first")
            if not both:
                line += f" | {'-':>28} {'':>7} {'':>6}"
                continue
            big, small = both
            growth = big["median_per_occurrence"] / small["median_per_occurrence"]
            floor_growth = big["floor_median_per_occurrence"] / small["floor_median_per_occurrence"]
            limit = growth_limit(floor_growth)
            line += (f" | {small['median_per_occurrence'] * 1e9:7.1f} -> {big['median_per_occurrence'] * 1e9:7.1f} ns"
                     f" {cell(growth, limit, 8)} {floor_growth:7.2f} {by_orders(big) / by_orders(small):6.2f}")
        print(line)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    context, rows = load(sys.argv[1:])
    mode = next((r.get("label", "").split()[0] for r in rows.values() if r.get("label")), "?")
    print(f"mode {mode}; {context.get('num_cpus', '?')} CPUs at {context.get('mhz_per_cpu', '?')} MHz; "
          f"{context.get('host_name', '?')}; {context.get('date', '?')}")
    for name, bench in rows.items():
        if bench.get("error_occurred"):
            print(f"ERROR {name}: {bench.get('error_message', '')}")

    print(f"\nratios, one run (target at 10^6, both layouts: <= {FLOOR_LIMIT}x floor; capture and "
          f"GhostAllExcept <= {WALK_LIMIT:g}x walk)")
    header = f"{'assembly':18} {'operation':21}"
    for layout in LAYOUTS:
        header += f" | {layout + ' ms':>12} {'':5} {'floor':>5} {'x floor':>9} {'x walk':>9}"
    print(header)
    for size in sizes(rows):
        for op in OPERATIONS:
            line = f"{size:18} {op:21}"
            shown = False
            for layout in LAYOUTS:
                kind = f"{size}/{layout}"
                bench = rows.get(f"{op}/{kind}")
                if not usable(bench):
                    line += f" | {'-':>12} {'':5} {'':5} {'-':>9} {'-':>9}"
                    continue
                shown = True
                targeted = size == TARGET_SIZE and mode == "rendermap"
                to_floor = ratio(rows, f"{op}/{kind}", f"{op}Floor/{kind}")
                to_walk = ratio(rows, f"{op}/{kind}", f"Walk/{kind}") if op in WALK_TARGETED else None
                line += (f" | {seconds(bench) * 1e3:12.3f} {spread(f'{op}/{kind}')}"
                         f" {spread(f'{op}Floor/{kind}')}"
                         f" {cell(to_floor, FLOOR_LIMIT if targeted and op in FLOOR_TARGETED else None)}"
                         f" {cell(to_walk, WALK_LIMIT if targeted else None)}")
            if shown:
                print(line)

    print(f"\ntime per occurrence, {TARGET_SIZE} against {GROWTH_FROM} (target for an operation: "
          f"<= {GROWTH_LIMIT} where its floor grows less, else <= its floor's growth + 0.1)")
    print(f"  {'benchmark':26}" + "".join(f" | {layout:>30}" for layout in LAYOUTS))
    ops = []
    for name in rows:
        op = name.split("/", 1)[0]
        if op.startswith("Paired"):
            continue
        if op not in ops and "per_occurrence" in rows.get(f"{op}/{TARGET_SIZE}/creation", {}):
            ops.append(op)
    for op in ops:
        line = f"  {op:26}"
        for layout in LAYOUTS:
            both = at_both_sizes(rows, f"{op}/{{}}/{layout}", "per_occurrence")
            if not both:
                line += f" | {'-':>30}"
                continue
            big, small = both
            growth = big["per_occurrence"] / small["per_occurrence"]
            limit = None
            if op in OPERATIONS:
                floor_big = rows.get(f"{op}Floor/{TARGET_SIZE}/{layout}")
                floor_small = rows.get(f"{op}Floor/{GROWTH_FROM}/{layout}")
                limit = GROWTH_LIMIT
                if usable(floor_big) and usable(floor_small):
                    floor_growth = floor_big["per_occurrence"] / floor_small["per_occurrence"]
                    limit = growth_limit(floor_growth)
            line += (f" | {small['per_occurrence'] * 1e9:8.1f} -> {big['per_occurrence'] * 1e9:8.1f} ns"
                     f" {cell(growth, limit, 8)}")
        print(line)

    paired(rows, mode)

    print(f"\nheap kept by the capture, bytes per occurrence (target at 10^6: the plug-in's own, real, "
          f"<= {OWN_BYTES_LIMIT:g}; the host lists' growth apart)")
    print(f"  {'assembly':26} {'usable':>8} {'real':>8} {'lists':>8} {'own':>10} {'malloc':>8} "
          f"{'peak':>8} {'blocks':>7}")
    for size in sizes(rows):
        for layout in LAYOUTS:
            bench = rows.get(f"CaptureMemory/{size}/{layout}")
            if not bench:
                continue
            kind = f"{size}/{layout}"
            if "retained_real_bytes_per_occurrence" not in bench:
                print(f"  {kind:26} {bench.get('label', 'not measured')}")
                continue
            own = bench["own_real_bytes_per_occurrence"]
            print(f"  {kind:26} {bench['retained_bytes_per_occurrence']:8.2f}"
                  f" {bench['retained_real_bytes_per_occurrence']:8.2f}"
                  f" {bench['lists_real_bytes_per_occurrence']:8.2f}"
                  f" {cell(own, OWN_BYTES_LIMIT if size == TARGET_SIZE else None, 10)}"
                  f" {bench['allocator_bytes_per_occurrence']:8.2f}"
                  f" {bench['peak_real_bytes_per_occurrence']:8.1f}"
                  f" {bench['allocations_per_occurrence']:7.2f}")


if __name__ == "__main__":
    main()
