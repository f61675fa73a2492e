#!/usr/bin/env python3
"""Prints Pexa against the named pipe, size by size, from one run's JSON benchmark output.

Each BM_PexaParcel<What>/<size> is paired with BM_NamedPipe<What>/<size> of the same run; the
ratio is Pexa's time over the pipe's (below 1: Pexa is faster). Usage: bench_pairs.py out.json
"""
import json
import sys


def wall_rate(run):
    return run["bytes_per_second"] * run["cpu_time"] / run["real_time"]


def main(path):
    with open(path, encoding="utf-8") as f:
        runs = json.load(f)["benchmarks"]
    by_name = {r["name"]: r for r in runs if r.get("run_type", "iteration") == "iteration"
               and "error_occurred" not in r}
    printed = False
    for name, ours in by_name.items():
        if not name.startswith("BM_PexaParcel"):
            continue
        pipe = by_name.get(name.replace("BM_PexaParcel", "BM_NamedPipe", 1))
        if pipe is None:
            continue
        what, _, size = name[len("BM_PexaParcel"):].partition("/")
        ratio = ours["real_time"] / pipe["real_time"]
        line = (f"{what} {int(size):>9} B: Pexa {ours['real_time']:.4g} {ours['time_unit']}"
                f", pipe {pipe['real_time']:.4g} {pipe['time_unit']}")
        if "bytes_per_second" in ours and "bytes_per_second" in pipe:
            # The library divides bytes by the main thread's processor time; per wall second:
            line += (f" (Pexa {wall_rate(ours) / 2**20:.0f} MiB/s"
                     f", pipe {wall_rate(pipe) / 2**20:.0f} MiB/s)")
        print(f"{line}; Pexa/pipe {ratio:.2f}x")
        printed = True
    if not printed:
        print("!! no Pexa and pipe pairs in the output", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
