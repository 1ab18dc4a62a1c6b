"""Measures relabeling runs on each host: the module, the module with its native paths
turned off (QUORVEL_NATIVE=0: every step the host's call), the same steps as a plain
interpreted program of that host (bench/baseline.py on 2.7, bench/baseline3.py on 3)
and the I/O floor (cp -r), side by side; then the commands `quorvel run` (which loads
the module in a child interpreter), `quorvel labels` and `quorvel check` against the
run (and the two again reading every document in Python, QUORVEL_NATIVE=0); then
instructions per entry.

    python3 bench/run.py                                # every table, at the default sizes
    python3 bench/run.py --host python3.12 --configs 2000:256 --repeat 3
    python3 bench/run.py --hosts 3.12 --callgrind-only  # instructions per entry
    python3 bench/run.py --hosts 2.7,3.8,3.12 --callgrind-only --callgrind-entries 500,1500
    python3 bench/run.py --hosts 3.12 --configs 20000:102400 --scaling 1,2,4,8,14

A host is an interpreter or a version X.Y (found as the build finds it); its module
is build/hosts/X.Y, built here in Release mode when it is missing. Each configuration
N:IMAGE_BYTES gets a dataset made by bench/generate.py (kept in --work between runs).
Every repetition runs everything once, each on a fresh output folder, the runs of
one host back to back, the floor once; the tables show medians, and each ratio is
the median of the ratios within a repetition. Peak memory is the command's maximum
resident set size, from GNU time, which also gives its CPU time: wall times move
with the disk, CPU times much less. Every command runs in the environment of a user's
shell: this process's, without the settings that test runners add (PYTHONUNBUFFERED,
PYTHONDONTWRITEBYTECODE, PYTHONHASHSEED and the QUORVEL_ settings).

Instructions per entry are counted by callgrind over two datasets of different sizes:
the difference of the two counts over the difference of their entries, so that the
start-up of the interpreter and of the run cancels out. The command's are those of its
two processes.
"""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

BENCH = Path(__file__).resolve().parent
REPO = BENCH.parent
sys.path.insert(0, str(REPO / "cmake"))
from hosts import find  # noqa: E402  (finds the hosts as the build does)

FROM, TO = "dog", "canine"
TIME = shutil.which("time", path="/usr/bin:/bin") or "/usr/bin/time"  # GNU time (Debian: time)
DEFAULT_HOSTS = "2.7,3.8,3.12"
DEFAULT_CONFIGS = "1000:102400,10000:102400,2000:256,1000:256,100000:256"
DEFAULT_COMMAND_CONFIGS = "1000:256,10000:256,100000:256"


class Host:
    """A host (an interpreter, or a version X.Y) with its module built in
    build/hosts/X.Y, which is built here in Release mode when it is missing."""

    def __init__(self, given):
        found = find(given)
        self.interpreter, self.version, self.py3 = found.interpreter, found.version, found.py3
        # The same steps as a plain interpreted program of this host.
        self.baseline = BENCH / ("baseline3.py" if self.py3 else "baseline.py")
        tree = REPO / "build" / "hosts" / self.version
        self.module = tree / ("quorvel" + found.suffix)
        # The command's reader of documents, built beside the module.
        reader = tree / ("quorvel_documents" + found.suffix)
        if not self.module.exists() or not reader.exists():
            subprocess.run(["cmake", "-S", str(REPO), "-B", str(tree),
                            "-DCMAKE_BUILD_TYPE=Release", "-DQUORVEL_PYTHON=" + self.interpreter],
                           check=True, stdout=subprocess.DEVNULL)
            subprocess.run(["cmake", "--build", str(tree), "--target", "quorvel",
                            "quorvel_documents"], check=True,
                           stdout=subprocess.DEVNULL)
        self.env = dict(shell_env(), PYTHONPATH=str(self.module.parent))


def shell_env():
    """This process's environment as a user's shell would have it."""
    env = dict(os.environ)
    for name in list(env):
        if name in ("PYTHONUNBUFFERED", "PYTHONDONTWRITEBYTECODE", "PYTHONHASHSEED",
                    "PYTHONHOME") or name.startswith("QUORVEL_"):
            del env[name]
    return env


def dataset(work, entries, image_bytes, changed):
    root = work / ("ds-%d-%d-%g" % (entries, image_bytes, changed))
    if not root.exists():
        subprocess.run([sys.executable, str(BENCH / "generate.py"), str(root) + ".part",
                        "--entries", str(entries), "--image-bytes", str(image_bytes),
                        "--changed", str(changed)], check=True)
        os.rename(str(root) + ".part", root)
    return root


def parallel_copy(work):
    """bench/parallel_copy.cpp, built into the work folder (with the C++ compiler that
    builds the module)."""
    built = work / "parallel_copy"
    if not built.exists():
        subprocess.run([os.environ.get("CXX", "c++"), "-std=c++17", "-O2", "-pthread", "-o",
                        str(built), str(BENCH / "parallel_copy.cpp")], check=True)
    return built


def command(kind, host, src, out):
    """(command line, environment) of one measured thing."""
    if kind == "floor":
        return ["cp", "-r", str(src), str(out)], shell_env()
    if kind.startswith("copy:"):  # the same files copied by N threads
        return [str(parallel_copy(src.parent)), str(src), str(out), kind.split(":")[1]], shell_env()
    run = [str(src), str(out), FROM, TO]
    if kind.endswith(" in Python"):  # labels and check reading every document in Python
        line, env = command(kind.split()[0], host, src, out)
        return line, dict(env, QUORVEL_NATIVE="0")
    if kind == "native off":
        return [host.interpreter, "-c", "import quorvel"] + run, dict(host.env, QUORVEL_NATIVE="0")
    if kind.startswith("module:"):  # with N workers
        return ([host.interpreter, "-c", "import quorvel"] + run,
                dict(host.env, QUORVEL_JOBS=kind.split(":")[1]))
    lines = {
        "module": ["-c", "import quorvel"] + run,
        "interpreted": [str(host.baseline)] + run,
        "command": [str(REPO / "bin" / "quorvel")] + run,
        "labels": [str(REPO / "bin" / "quorvel"), "labels", str(src)],
        "check": [str(REPO / "bin" / "quorvel"), "check"] + run,
    }
    return [host.interpreter] + lines[kind], host.env


def measure(kind, host, src, out, work):
    """Wall seconds, peak resident memory (bytes) and CPU seconds (user and system)
    of one run.

    Both come from GNU time, which starts the command from a small process
    of its own: a child forked straight from this benchmark would count the pages
    of its copy of this (much larger) process in its peak, before its exec."""
    shutil.rmtree(out, ignore_errors=True)
    subprocess.run(["sync"])
    peak_file = work / "peak"
    line, env = command(kind, host, src, out)
    with open(os.devnull, "wb") as null:
        start = time.perf_counter()
        status = subprocess.run([TIME, "-f", "%M %U %S", "-o", str(peak_file)] + line,
                                stdout=null, env=env).returncode
        wall = time.perf_counter() - start
    if status != 0:
        raise SystemExit("%s failed with status %d" % (line[:3], status))
    peak, user, system = peak_file.read_text().split()[-3:]
    return wall, int(peak) * 1024, float(user) + float(system)


def paired(work, src, hosts, kinds, repeat, floor=False):
    """Runs of each (kind, host): {subject: [(wall, peak, cpu) of each repetition]}.

    In every repetition each host's kinds run back to back, in a shuffled order, and
    the hosts in a shuffled order (a fixed seed), so that the kinds of one host are
    measured under the same conditions: the machine's speed drifts, and the first
    run after another host's pays for that host's library and files coming back
    into the caches. The floor, when asked for, runs once per repetition."""
    out = work / "out"
    measure("floor", None, src, out, work)  # warm the page cache once
    rng = random.Random(1000 * len(hosts) + repeat)
    runs = {}
    for _ in range(repeat):
        blocks = [[(kind, host) for kind in rng.sample(kinds, len(kinds))]
                  for host in rng.sample(hosts, len(hosts))]
        if floor:
            blocks.insert(rng.randrange(len(blocks) + 1), [("floor", None)])
        for subject in (subject for block in blocks for subject in block):
            runs.setdefault(subject, []).append(measure(subject[0], subject[1], src, out, work))
    shutil.rmtree(out, ignore_errors=True)
    return runs


def median_of(runs, field):
    return statistics.median(run[field] for run in runs)


def ratio(runs, a, b, field):
    """The median of the per-repetition ratios of two subjects."""
    return statistics.median(x[field] / y[field] for x, y in zip(runs[a], runs[b]))


WALL, PEAK, CPU = 0, 1, 2


def size(image_bytes):
    return "%d KB" % (image_bytes // 1024) if image_bytes >= 1024 else "%d B" % image_bytes


def mb(value):
    return "%.1f MB" % (value / 2**20)


def run_table(work, hosts, configs, changed, repeat):
    print("| entries | image | host | module entries/s | native off entries/s "
          "| interpreted entries/s | cp -r entries/s | module/cp -r | native off/cp -r "
          "| interpreted/cp -r | module/native off | module/interpreted "
          "| module CPU/interpreted CPU | module µs/entry | peak RSS module "
          "| peak RSS interpreted |")
    print("|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for config in configs:
        entries, image_bytes = (int(x) for x in config.split(":"))
        src = dataset(work, entries, image_bytes, changed)
        r = paired(work, src, hosts, ["module", "native off", "interpreted"], repeat, floor=True)
        floor = ("floor", None)
        for host in hosts:
            module, off, interpreted = ("module", host), ("native off", host), ("interpreted", host)
            m = median_of(r[module], WALL)
            print("| %d | %s | %s | %.0f | %.0f | %.0f | %.0f | %.2f | %.2f | %.2f | %.3f | %.3f "
                  "| %.3f | %.1f | %s | %s |"
                  % (entries, size(image_bytes), host.version, entries / m,
                     entries / median_of(r[off], WALL), entries / median_of(r[interpreted], WALL),
                     entries / median_of(r[floor], WALL), floor_ratio(r, module, floor),
                     floor_ratio(r, off, floor), floor_ratio(r, interpreted, floor),
                     ratio(r, module, off, WALL), ratio(r, module, interpreted, WALL),
                     ratio(r, module, interpreted, CPU), m / entries * 1e6,
                     mb(max(x[PEAK] for x in r[module])),
                     mb(max(x[PEAK] for x in r[interpreted]))), flush=True)


def scaling_table(work, hosts, configs, jobs, changed, repeat, chart=None):
    """The module with 1, 2, 4... workers beside cp -r and the plain parallel copy
    with as many threads; and, where `chart` names a file, the chart of it (PNG)."""
    rows = []
    print("| entries | image | host | workers | module entries/s | module/cp -r "
          "| parallel copy/cp -r | module/parallel copy | peak RSS module |")
    print("|---:|---:|---|---:|---:|---:|---:|---:|---:|")
    for config in configs:
        entries, image_bytes = (int(x) for x in config.split(":"))
        src = dataset(work, entries, image_bytes, changed)
        kinds = ["module:%d" % n for n in jobs] + ["copy:%d" % n for n in jobs]
        r = paired(work, src, hosts, kinds, repeat, floor=True)
        floor = ("floor", None)
        for host in hosts:
            for n in jobs:
                module, copy = ("module:%d" % n, host), ("copy:%d" % n, host)
                row = (entries, image_bytes, host.version, n, floor_ratio(r, module, floor),
                       floor_ratio(r, copy, floor))
                rows.append(row)
                print("| %d | %s | %s | %d | %.0f | %.2f | %.2f | %.2f | %s |"
                      % (entries, size(image_bytes), host.version, n,
                         entries / median_of(r[module], WALL), row[4], row[5],
                         ratio(r, module, copy, WALL), mb(max(x[PEAK] for x in r[module]))),
                      flush=True)
    if chart:
        draw_scaling(rows, chart)


def draw_scaling(rows, path):
    """The time over cp -r's by the number of workers: one panel per dataset, a line per
    host and one for the plain parallel copy."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("chart: no matplotlib for %s (Debian: apt-get install python3-matplotlib, then "
              "run this with /usr/bin/python3)" % sys.executable)
        return
    datasets = sorted({(row[0], row[1]) for row in rows}, key=lambda d: -d[1])
    figure, panels = plt.subplots(1, len(datasets), figsize=(6 * len(datasets), 4.5),
                                  squeeze=False)
    for panel, (entries, image_bytes) in zip(panels[0], datasets):
        mine = [row for row in rows if (row[0], row[1]) == (entries, image_bytes)]
        for version in sorted({row[2] for row in mine}):
            line = [row for row in mine if row[2] == version]
            panel.plot([row[3] for row in line], [row[4] for row in line], "o-",
                       label="quorvel, Python %s" % version)
        first = [row for row in mine if row[2] == mine[0][2]]
        panel.plot([row[3] for row in first], [row[5] for row in first], "s--",
                   label="plain parallel copy")
        panel.axhline(1.0, color="grey", linewidth=0.8, label="cp -r")
        panel.set_title("%d entries, %s images" % (entries, size(image_bytes)))
        panel.set_xlabel("workers (threads)")
        panel.set_ylabel("time over cp -r")
        panel.set_xscale("log", base=2)
        panel.set_xticks([row[3] for row in first])
        panel.set_xticklabels([str(row[3]) for row in first])
        panel.grid(True, alpha=0.3)
        panel.legend()
    figure.tight_layout()
    figure.savefig(path, dpi=100)
    print("chart: %s" % path)


def floor_ratio(runs, a, floor):
    """A subject over the floor, the median of the ratios within a repetition; the
    floor runs once per repetition, in the same repetition as the subject."""
    return statistics.median(x[WALL] / y[WALL] for x, y in zip(runs[a], runs[floor]))


def command_table(work, hosts, configs, changed, repeat):
    print("| entries | host | run s | quorvel run s | labels s | check s | quorvel run/run "
          "| labels/run | check/run | labels in Python/run | check in Python/run "
          "| peak RSS run | peak RSS labels | peak RSS check |")
    print("|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    kinds = ["module", "command", "labels", "check", "labels in Python", "check in Python"]
    for config in configs:
        entries, image_bytes = (int(x) for x in config.split(":"))
        src = dataset(work, entries, image_bytes, changed)
        r = paired(work, src, hosts, kinds, repeat)
        for host in hosts:
            run, through, labels, check, labels_py, check_py = ((kind, host) for kind in kinds)
            print("| %d | %s | %.2f | %.2f | %.2f | %.2f | %.3f | %.3f | %.3f | %.3f | %.3f "
                  "| %s | %s | %s |"
                  % (entries, host.version, median_of(r[run], WALL),
                     median_of(r[through], WALL), median_of(r[labels], WALL),
                     median_of(r[check], WALL), ratio(r, through, run, WALL),
                     ratio(r, labels, run, WALL), ratio(r, check, run, WALL),
                     ratio(r, labels_py, run, WALL), ratio(r, check_py, run, WALL),
                     mb(max(x[PEAK] for x in r[run])), mb(max(x[PEAK] for x in r[labels])),
                     mb(max(x[PEAK] for x in r[check]))),
                  flush=True)


def instructions(line, env, work, name, children=False):
    """Instructions of the whole process (with `children`: of it and every process it
    starts, each in a file of its own), by object file (self cost), counted by
    callgrind: {object path: count}."""
    profile = work / ("callgrind.%s" % name)
    for old in work.glob(profile.name + ".*"):
        old.unlink()
    # A fixed string hash seed: Python 3 seeds it anew in every process, which moves
    # dictionary collisions and so the counts.
    env = dict(env or os.environ, PYTHONHASHSEED="0")
    out = "%s.%%p" % profile if children else str(profile)
    subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
                    "--trace-children=" + ("yes" if children else "no"),
                    "--compress-strings=no", "--compress-pos=no"] + line, check=True,
                   env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    counts = {}
    for each in sorted(work.glob(profile.name + ".*")) if children else [profile]:
        obj, skip_next = "", False
        for text in each.read_text(errors="replace").splitlines():
            if skip_next:  # the inclusive cost of a call, counted in its callee already
                skip_next = False
            elif text.startswith("ob="):
                obj = text[3:]
            elif text.startswith("calls="):
                skip_next = True
            elif text[:1].isdigit() or text[:1] in "+-*":
                parts = text.split()
                if len(parts) >= 2:
                    counts[obj] = counts.get(obj, 0) + int(parts[1])
    return counts


def callgrind(work, host, sizes=(200, 600)):
    """Instructions per entry of the module, the module with its native paths off, the
    interpreted run and the command's run, one entry at a time (QUORVEL_JOBS=1): the
    difference of the counts over two datasets with tiny images, over the difference of
    their entries. Also the module's own share."""
    per_entry, own = {}, None
    for kind in ("module", "native off", "interpreted", "command"):
        counts = []
        for entries in sizes:
            src = dataset(work, entries, 256, 0.3)
            out = work / "out-callgrind"
            shutil.rmtree(out, ignore_errors=True)
            line, env = command(kind, host, src, out)
            # One thread: the count of one entry's work (workers would add their own).
            env = dict(env, QUORVEL_JOBS="1")
            if entries == sizes[0]:
                # Once without callgrind: no count holds the byte-code cache being written.
                subprocess.run(line, env=env, check=True, stdout=subprocess.DEVNULL)
                shutil.rmtree(out, ignore_errors=True)
            totals = instructions(line, env, work, "%s-%s-%d" % (kind, host.version, entries),
                                  children=kind == "command")
            counts.append(sum(totals.values()))
            if kind == "module" and entries == sizes[-1]:
                own = sum(n for obj, n in totals.items() if obj.endswith("/" + host.module.name))
                own = (own, counts[-1])
            shutil.rmtree(out, ignore_errors=True)
        per_entry[kind] = (counts[1] - counts[0]) / float(sizes[1] - sizes[0])
    print("callgrind, Python %s, per entry (%d to %d entries): module %.0f, native off %.0f, "
          "interpreted %.0f instructions; module/interpreted %.3f, native off/interpreted %.3f; "
          "inside %s: %.1f%% of the module's run; quorvel run %.0f, quorvel run/module %.3f"
          % (host.version, sizes[0], sizes[1], per_entry["module"], per_entry["native off"],
             per_entry["interpreted"], per_entry["module"] / per_entry["interpreted"],
             per_entry["native off"] / per_entry["interpreted"], host.module.name,
             100.0 * own[0] / own[1], per_entry["command"],
             per_entry["command"] / per_entry["module"]))


def callgrind_threads(work, host, jobs, sizes=(1000, 3000)):
    """Instructions per entry with `jobs` workers, split between the main thread, which
    retires every entry in order, and the workers together: callgrind counts each
    thread apart (--separate-threads), over two datasets with tiny images."""
    per_entry = []
    for entries in sizes:
        src = dataset(work, entries, 256, 0.3)
        out = work / "out-callgrind"
        shutil.rmtree(out, ignore_errors=True)
        line, env = command("module", host, src, out)
        env = dict(env, QUORVEL_JOBS=str(jobs), PYTHONHASHSEED="0")
        profile = work / ("callgrind.threads-%s-%d" % (host.version, entries))
        for old in work.glob(profile.name + "-*"):
            old.unlink()
        subprocess.run(["valgrind", "--tool=callgrind", "--separate-threads=yes",
                        "--callgrind-out-file=" + str(profile)] + line, check=True, env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        threads = {}
        for each in work.glob(profile.name + "-*"):
            for text in each.read_text(errors="replace").splitlines():
                if text.startswith("summary:"):
                    threads[int(each.name.rsplit("-", 1)[1])] = int(text.split()[1])
        main_thread = threads.pop(1)
        per_entry.append((main_thread, sum(threads.values())))
        shutil.rmtree(out, ignore_errors=True)
    span = float(sizes[1] - sizes[0])
    main_cost = (per_entry[1][0] - per_entry[0][0]) / span
    workers_cost = (per_entry[1][1] - per_entry[0][1]) / span
    print("callgrind, Python %s, %d workers, per entry (%d to %d entries): main thread %.0f, "
          "workers %.0f instructions; the workers' over the main thread's %.2f"
          % (host.version, jobs, sizes[0], sizes[1], main_cost, workers_cost,
             workers_cost / main_cost))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--hosts", "--host", default=DEFAULT_HOSTS,
                        help="comma-separated interpreters or versions (default: %(default)s)")
    parser.add_argument("--configs", default=DEFAULT_CONFIGS,
                        help="comma-separated ENTRIES:IMAGE_BYTES; empty for none "
                             "(default: %(default)s)")
    parser.add_argument("--command-configs", default=DEFAULT_COMMAND_CONFIGS,
                        help="the same, for labels and check; empty for none "
                             "(default: %(default)s)")
    parser.add_argument("--changed", type=float, default=0.3,
                        help="share of documents holding a label to change")
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--work", default=None, help="folder for datasets (kept) and outputs")
    parser.add_argument("--callgrind-only", action="store_true")
    parser.add_argument("--commands-only", action="store_true")
    parser.add_argument("--no-callgrind", action="store_true")
    parser.add_argument("--callgrind-entries", default="200,600",
                        help="the entries of the two callgrind datasets (default: %(default)s)")
    parser.add_argument("--callgrind-threads", type=int, default=0, metavar="N",
                        help="instructions per entry with N workers, the main thread's "
                             "and the workers' apart (only this count)")
    parser.add_argument("--chart", default=None,
                        help="with --scaling: draw the table into this PNG file")
    parser.add_argument("--scaling", default="",
                        help="comma-separated numbers of workers: the module with each, "
                             "beside cp -r and a plain copy with as many threads, over "
                             "--configs (only this table)")
    args = parser.parse_args()
    work = Path(args.work or Path(tempfile.gettempdir()) / "quorvel-bench")
    work.mkdir(parents=True, exist_ok=True)
    hosts = [Host(given) for given in args.hosts.split(",")]
    for host in hosts:
        print("host: Python %s, %s, module %s" % (host.version, host.interpreter, host.module))

    if args.callgrind_threads:
        for host in hosts:
            callgrind_threads(work, host, args.callgrind_threads,
                              tuple(int(n) for n in args.callgrind_entries.split(",")))
        return
    if args.scaling:
        scaling_table(work, hosts, args.configs.split(","),
                      [int(n) for n in args.scaling.split(",")], args.changed, args.repeat,
                      args.chart)
        return
    if args.configs and not (args.callgrind_only or args.commands_only):
        run_table(work, hosts, args.configs.split(","), args.changed, args.repeat)
        print()
    if args.command_configs and not args.callgrind_only:
        command_table(work, hosts, args.command_configs.split(","), args.changed, args.repeat)
        print()
    if args.no_callgrind:
        pass
    elif shutil.which("valgrind"):
        for host in hosts:
            callgrind(work, host, tuple(int(n) for n in args.callgrind_entries.split(",")))
    else:
        print("callgrind: valgrind not found")


if __name__ == "__main__":
    main()
