"""Paired runs of two or more builds of the module on one host and one dataset: in every
repetition each build runs once, in a shuffled order, and each later build's time is
divided by the first's; prints the median ratio with its range.

    python3 bench/builds.py --host python3.12 --data DS --repeat 9 [--jobs N] OLD NEW

OLD and NEW are folders holding a build of the module (build/hosts/3.12 of two checkouts);
DS is a dataset of bench/generate.py; each run maps dog to canine into a fresh folder.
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
        shutil.rmtree(out, ignore_errors=True)
        start = time.perf_counter()
        subprocess.run([args.host, "-c", "import quorvel", args.data, out, "dog", "canine"],
                       env=dict(env, PYTHONPATH=build), check=True,
                       stdout=subprocess.DEVNULL)
        return time.perf_counter() - start

    base, others = args.builds[0], args.builds[1:]
    ratios = dict((b, []) for b in others)
    order = list(args.builds)
    shuffle = random.Random(1)
    try:
        for repetition in range(args.repeat):
            shuffle.shuffle(order)
            times = dict((b, run(b)) for b in order)
            for b in others:
                ratios[b].append(times[b] / times[base])
            print("repetition %d: %s" % (repetition, " ".join(
                "%.3f" % times[b] for b in args.builds)), flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for b in others:
        print("%s / %s: median %.3f (%.3f to %.3f)" % (
            b, base, statistics.median(ratios[b]), min(ratios[b]), max(ratios[b])))


if __name__ == "__main__":
    main()
