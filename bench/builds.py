"""Paired runs of two or more builds of the module on one host and one dataset: in every
repetition each build runs once, in a shuffled order, and each later build's time is
divided by the first's; prints the median ratio with its range, of the wall time and of
the CPU time (user and system, every thread).

    python3 bench/builds.py --host python3.12 --data DS --repeat 9 [--jobs N] OLD NEW
    python3 bench/builds.py --host python3.12 --data DS --command check OLD NEW

OLD and NEW are folders holding a build of the module (build/hosts/3.12 of two checkouts);
DS is a dataset of bench/generate.py; each run maps dog to canine into a fresh folder.
With --command, `quorvel labels DS` or `quorvel check DS OUT dog canine` of each build's
checkout (the one its CMakeCache.txt names) runs in place of the module.
"""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import tempfile
import time


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", required=True, help="the interpreter")
    parser.add_argument("--data", required=True, help="the dataset")
    parser.add_argument("--repeat", type=int, default=9)
    parser.add_argument("--jobs", help="QUORVEL_JOBS for every run (default: unset)")
    parser.add_argument("--command", choices=("labels", "check"),
                        help="time this subcommand of each build's checkout")
    parser.add_argument("builds", nargs="+", help="folders of builds; the first is the base")
    args = parser.parse_args()
    # A user's shell: none of the settings that test runners add.
    env = dict((k, v) for k, v in os.environ.items()
               if not k.startswith(("QUORVEL_", "PYTHON")))
    if args.jobs:
        env["QUORVEL_JOBS"] = args.jobs
    work = tempfile.mkdtemp(prefix="quorvel-builds-")
    out = os.path.join(work, "out")

    def run(build):
        """(wall, CPU) seconds of one run of the build."""
        shutil.rmtree(out, ignore_errors=True)
        line = [args.host, "-c", "import quorvel", args.data, out, "dog", "canine"]
        if args.command:
            command = [os.path.join(checkout(build), "bin", "quorvel"), args.command, args.data]
            line = [args.host] + command + ([out, "dog", "canine"] if args.command == "check"
                                            else [])
        start = time.perf_counter()
        child = subprocess.Popen(line, env=dict(env, PYTHONPATH=build),
                                 stdout=subprocess.DEVNULL)
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.perf_counter() - start
        if status != 0:
            raise SystemExit("%s failed (%d)" % (" ".join(line), status))
        return wall, usage.ru_utime + usage.ru_stime

    base, others = args.builds[0], args.builds[1:]
    ratios = dict((b, []) for b in others)
    cpu = dict((b, []) for b in others)
    order = list(args.builds)
    shuffle = random.Random(1)
    try:
        for repetition in range(args.repeat):
            shuffle.shuffle(order)
            times = dict((b, run(b)) for b in order)
            for b in others:
                ratios[b].append(times[b][0] / times[base][0])
                cpu[b].append(times[b][1] / times[base][1])
            print("repetition %d: %s (load %.1f)" % (repetition, " ".join(
                "%.3f s (CPU %.3f s)" % times[b] for b in args.builds), os.getloadavg()[0]),
                flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for b in others:
        print("%s / %s: median %.3f (%.3f to %.3f), CPU %.3f (%.3f to %.3f)" % (
            b, base, statistics.median(ratios[b]), min(ratios[b]), max(ratios[b]),
            statistics.median(cpu[b]), min(cpu[b]), max(cpu[b])))


def checkout(build):
    """The source tree of a build folder, as its CMakeCache.txt names it."""
    with open(os.path.join(build, "CMakeCache.txt")) as cache:
        for line in cache:
            if line.startswith("CMAKE_HOME_DIRECTORY:"):
                return line.split("=", 1)[1].strip()
    raise SystemExit("%s: no CMakeCache.txt naming its source tree" % build)


if __name__ == "__main__":
    main()
