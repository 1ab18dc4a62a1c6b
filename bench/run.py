"""Measures a relabeling run: the module, the same steps as a plain interpreted
Python 2.7 program (bench/baseline.py), and the I/O floor (cp -r), side by side.

    python3 bench/run.py                      # the table of BENCHMARKS.md
    python3 bench/run.py --configs 1000:102400 --repeat 3
    python3 bench/run.py --callgrind-only     # the module's own share of instructions

Each configuration N:IMAGE_BYTES gets a dataset made by bench/generate.py (kept in
--work between runs). Every repetition runs the three in turn, in an order that
rotates, on a fresh output folder; the table shows medians. Peak memory is the
child's maximum resident set size.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

BENCH = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH.parent / "tests"))
import harness  # noqa: E402  (finds the host and the built module)

FROM, TO = "dog", "canine"
TIME = shutil.which("time", path="/usr/bin:/bin") or "/usr/bin/time"  # GNU time (Debian: time)
DEFAULT_CONFIGS = ["1000:102400", "10000:102400", "1000:256", "100000:256"]


def dataset(work, entries, image_bytes, changed):
    root = work / ("ds-%d-%d-%g" % (entries, image_bytes, changed))
    if not root.exists():
        subprocess.run([sys.executable, str(BENCH / "generate.py"), str(root) + ".part",
                        "--entries", str(entries), "--image-bytes", str(image_bytes),
                        "--changed", str(changed)], check=True)
        os.rename(str(root) + ".part", root)
    return root


def commands(src, out):
    return {
        "module": [harness.HOST, "-c", "import quorvel", str(src), str(out), FROM, TO],
        "baseline": [harness.HOST, str(BENCH / "baseline.py"), str(src), str(out), FROM, TO],
        "floor": ["cp", "-r", str(src), str(out)],
    }


def measure(command, out, work):
    """Wall seconds and peak resident memory (bytes) of one run.

    The peak comes from GNU time, which starts the command from a small process
    of its own: a child forked straight from this benchmark would count the pages
    of its copy of this (much larger) process in its peak, before its exec."""
    shutil.rmtree(out, ignore_errors=True)
    subprocess.run(["sync"])
    peak_file = work / "peak"
    with open(os.devnull, "wb") as null:
        start = time.perf_counter()
        status = subprocess.run([TIME, "-f", "%M", "-o", str(peak_file)] + command,
                                stdout=null, env=harness.host_env()).returncode
        wall = time.perf_counter() - start
    if status != 0:
        raise SystemExit("%s failed with status %d" % (command[:3], status))
    return wall, int(peak_file.read_text().split()[-1]) * 1024


def bench(work, entries, image_bytes, changed, repeat):
    src = dataset(work, entries, image_bytes, changed)
    out = work / "out"
    runs = {name: [] for name in ("module", "baseline", "floor")}
    order = list(runs)
    measure(commands(src, out)["floor"], out, work)  # warm the page cache once
    for k in range(repeat):
        for name in order[k % 3:] + order[:k % 3]:
            runs[name].append(measure(commands(src, out)[name], out, work))
    shutil.rmtree(out, ignore_errors=True)
    return {name: (statistics.median(w for w, _ in r), max(m for _, m in r))
            for name, r in runs.items()}


def instructions(command, work, name):
    """Instructions of the whole process, by object file (self cost), counted by
    callgrind: {object path: count}."""
    profile = work / ("callgrind.%s" % name)
    subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=%s" % profile,
                    "--compress-strings=no", "--compress-pos=no"] + command, check=True,
                   env=harness.host_env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    counts = {}
    obj, skip_next = "", False
    for line in profile.read_text(errors="replace").splitlines():
        if skip_next:  # the inclusive cost of a call, counted in its callee already
            skip_next = False
        elif line.startswith("ob="):
            obj = line[3:]
        elif line.startswith("calls="):
            skip_next = True
        elif line[:1].isdigit() or line[:1] in "+-*":
            parts = line.split()
            if len(parts) >= 2:
                counts[obj] = counts.get(obj, 0) + int(parts[1])
    return counts


def callgrind(work, entries=200):
    """The module's own instructions (self cost inside quorvel.so) and the whole
    run's, over a small dataset with tiny images; and the baseline's whole run."""
    src = dataset(work, entries, 256, 0.3)
    out = work / "out-callgrind"
    totals = {}
    for name in ("module", "baseline"):
        shutil.rmtree(out, ignore_errors=True)
        totals[name] = instructions(commands(src, out)[name], work, name)
    shutil.rmtree(out, ignore_errors=True)
    own = sum(n for obj, n in totals["module"].items() if obj.endswith("/quorvel.so"))
    return entries, own, sum(totals["module"].values()), sum(totals["baseline"].values())


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--configs", default=",".join(DEFAULT_CONFIGS),
                        help="comma-separated ENTRIES:IMAGE_BYTES (default: %(default)s)")
    parser.add_argument("--changed", type=float, default=0.3,
                        help="share of documents holding a label to change")
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--work", default=None, help="folder for datasets (kept) and outputs")
    parser.add_argument("--callgrind-only", action="store_true")
    args = parser.parse_args()
    work = Path(args.work or Path(tempfile.gettempdir()) / "quorvel-bench")
    work.mkdir(parents=True, exist_ok=True)
    print("host: %s, module: %s" % (harness.HOST, harness.MODULE))

    if not args.callgrind_only:
        print("| entries | image | module entries/s | baseline entries/s | cp -r entries/s "
              "| module/baseline | module/floor | module µs/entry | peak RSS module | "
              "peak RSS baseline |")
        print("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        for config in args.configs.split(","):
            entries, image_bytes = (int(x) for x in config.split(":"))
            r = bench(work, entries, image_bytes, args.changed, args.repeat)
            (m, m_rss), (b, b_rss), (f, _) = r["module"], r["baseline"], r["floor"]
            print("| %d | %s | %.0f | %.0f | %.0f | %.3f | %.2f | %.1f | %.1f MB | %.1f MB |"
                  % (entries, "%d KB" % (image_bytes // 1024) if image_bytes >= 1024
                     else "%d B" % image_bytes, entries / m, entries / b, entries / f, m / b,
                     m / f, m / entries * 1e6, m_rss / 2**20, b_rss / 2**20), flush=True)

    if shutil.which("valgrind"):
        entries, own, total, baseline = callgrind(work)
        print("callgrind, %d entries: %d of %d instructions inside quorvel.so (%.3f%%); "
              "the baseline's whole run: %d instructions" % (entries, own, total,
                                                              100.0 * own / total, baseline))
    else:
        print("callgrind: valgrind not found")


if __name__ == "__main__":
    main()
