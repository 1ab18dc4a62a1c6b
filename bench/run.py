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
    python3 bench/run.py --hosts 3.12 --configs 2000:102400 --latency 0,200,1000  # root
    python3 bench/run.py --hosts 3.12 --configs 20000:102400 --rerun
    python3 bench/run.py --hosts 3.12 --configs 1000000:0 --memory --work BIG_TMPFS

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

With --latency, every run goes through bench/latencyfs.cpp, a FUSE file system over the
work folder that delays each request by the given time and counts the requests by kind
(mounted anew for each run; root, and Debian's libfuse3-dev and fuse3, are needed).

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


def tool(work, name, libraries=()):
    """bench/NAME.cpp, built into the work folder (with the C++ compiler that builds the
    module), with the flags of the pkg-config `libraries`."""
    built = work / name
    if not built.exists():
        flags = []
        for library in libraries:
            flags += subprocess.run(["pkg-config", "--cflags", "--libs", library], check=True,
                                    stdout=subprocess.PIPE, universal_newlines=True).stdout.split()
        subprocess.run([os.environ.get("CXX", "c++"), "-std=c++17", "-O2", "-Wall", "-Wextra",
                        "-pthread", "-o", str(built), str(BENCH / (name + ".cpp"))] + flags,
                       check=True)
    return built


def parallel_copy(work):
    """bench/parallel_copy.cpp, built into the work folder."""
    return tool(work, "parallel_copy")


def command(kind, host, src, out, work=None):
    """(command line, environment) of one measured thing; `work` holds the built tools
    (the folder of `src` unless given)."""
    if kind == "floor":
        return ["cp", "-r", str(src), str(out)], shell_env()
    if kind == "floor over":  # cp -r over an existing copy: OUT itself is the copy
        return ["cp", "-rT", str(src), str(out)], shell_env()
    if kind.startswith("copy:"):  # the same files copied by N threads
        return ([str(parallel_copy(work or src.parent)), str(src), str(out), kind.split(":")[1]],
                shell_env())
    if kind == "bare":  # the interpreter alone, as a run's baseline of memory
        return [host.interpreter, "-c", "import os"], host.env
    if kind == "listing":  # the interpreter with the listing a run holds, and nothing else
        return ([host.interpreter, "-c", "import os, sys; names = os.listdir(sys.argv[1])",
                 str(src / "Annotations")], host.env)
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


class LatencyFs:
    """Storage where every request waits: bench/latencyfs.cpp (Debian's libfuse3-dev and
    fuse3; run as root) mounted over the work folder, each request delayed by `delay_us`.
    Mounted anew for each run (`with`), so that every run starts with the kernel's caches
    of it empty; the requests of the run by kind are then in `counts`."""

    def __init__(self, work, delay_us):
        self.work, self.delay_us, self.counts = work, delay_us, {}
        self.binary = tool(work, "latencyfs", ["fuse3"])
        self.mountpoint = Path(str(work) + "-mnt")  # outside what it serves

    def path(self, inside):
        return self.mountpoint / Path(inside).relative_to(self.work)

    def __enter__(self):
        self.mountpoint.mkdir(exist_ok=True)
        counts = self.work / "counts"
        if counts.exists():
            counts.unlink()
        self.process = subprocess.Popen([str(self.binary), str(self.work), str(self.mountpoint),
                                         "--delay-us", str(self.delay_us), "--counts",
                                         str(counts)])
        deadline = time.time() + 10
        while not os.path.ismount(str(self.mountpoint)):
            if self.process.poll() is not None or time.time() > deadline:
                raise SystemExit("latencyfs: could not mount %s (root, /dev/fuse and Debian's "
                                 "fuse3 are needed)" % self.mountpoint)
            time.sleep(0.01)
        return self

    def __exit__(self, *failure):
        # The kernel sends the last releases of a run in the background: let them arrive,
        # then unmount, which ends the file system, which then writes its counts.
        time.sleep(0.05 + 0.02 * self.delay_us / 1000.0)
        if subprocess.run(["umount", str(self.mountpoint)]).returncode != 0:
            self.process.terminate()
        if self.process.wait() != 0:
            subprocess.run(["umount", str(self.mountpoint)], stderr=subprocess.DEVNULL)
            raise SystemExit("latencyfs: exited with status %d" % self.process.returncode)
        self.counts = {}
        for text in (self.work / "counts").read_text().splitlines():
            kind, n = text.split()
            self.counts[kind] = int(n)


def measure(kind, host, src, out, work, fresh=True, fs=None):
    """Wall seconds, peak resident memory (bytes), CPU seconds (user and system) of one
    run, and on `fs` (a LatencyFs) its requests by kind. `fresh`: OUT removed first.

    Both come from GNU time, which starts the command from a small process
    of its own: a child forked straight from this benchmark would count the pages
    of its copy of this (much larger) process in its peak, before its exec."""
    if fresh:
        shutil.rmtree(out, ignore_errors=True)
    subprocess.run(["sync"])
    peak_file = work / "peak"
    line, env = command(kind, host, fs.path(src) if fs else src, fs.path(out) if fs else out,
                        work)
    with open(os.devnull, "wb") as null, fs or Nothing():
        start = time.perf_counter()
        status = subprocess.run([TIME, "-f", "%M %U %S", "-o", str(peak_file)] + line,
                                stdout=null, env=env).returncode
        wall = time.perf_counter() - start
    if status != 0:
        raise SystemExit("%s failed with status %d" % (line[:3], status))
    peak, user, system = peak_file.read_text().split()[-3:]
    return wall, int(peak) * 1024, float(user) + float(system), dict(fs.counts) if fs else None


class Nothing:
    def __enter__(self):
        return self

    def __exit__(self, *failure):
        pass


AGAIN = {"floor": "floor over"}  # what runs a second time over the first's OUT


def paired(work, src, hosts, kinds, repeat, floor=False, once=(), fs=None):
    """Runs of each (kind, host): {subject: [(wall, peak, cpu, counts) of each repetition]}.

    In every repetition each host's kinds run back to back, in a shuffled order, and
    the hosts in a shuffled order (a fixed seed), so that the kinds of one host are
    measured under the same conditions: the machine's speed drifts, and the first
    run after another host's pays for that host's library and files coming back
    into the caches. The floor, when asked for, and the kinds `once` (host-less, as
    (kind, None)) run once per repetition, as a block of their own.

    A kind "X twice" runs X, then at once X again into the OUT that the first has
    left (what a user does after a Ctrl-C), measured as "X" and "X again" (for the
    floor, the second is `cp -rT`, over the copy). On `fs` (a LatencyFs) every run
    goes through a mount of its own."""
    out = work / "out"
    if fs is None:
        measure("floor", None, src, out, work)  # warm the page cache once
    rng = random.Random(1000 * len(hosts) + repeat)
    once = [("floor", None)] * floor + list(once)
    runs = {}
    for _ in range(repeat):
        blocks = [[(kind, host) for kind in rng.sample(kinds, len(kinds))]
                  for host in rng.sample(hosts, len(hosts))]
        if once:
            blocks.insert(rng.randrange(len(blocks) + 1), rng.sample(once, len(once)))
        for kind, host in (subject for block in blocks for subject in block):
            if kind.endswith(" twice"):
                kind = kind[:-len(" twice")]
                runs.setdefault((kind, host), []).append(
                    measure(kind, host, src, out, work, fs=fs))
                runs.setdefault((kind + " again", host), []).append(
                    measure(AGAIN.get(kind, kind), host, src, out, work, fresh=False, fs=fs))
            else:
                runs.setdefault((kind, host), []).append(
                    measure(kind, host, src, out, work, fs=fs))
    shutil.rmtree(out, ignore_errors=True)
    return runs


def median_of(runs, field):
    return statistics.median(run[field] for run in runs)


def ratio(runs, a, b, field):
    """The median of the per-repetition ratios of two subjects."""
    return statistics.median(x[field] / y[field] for x, y in zip(runs[a], runs[b]))


WALL, PEAK, CPU, COUNTS = 0, 1, 2, 3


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


# The kinds of request shown apart; the others are added up as "other". A forget is the
# kernel's note that it dropped an inode (no reply, no wait): not counted as a request.
KINDS = ["lookup", "getattr", "setattr", "create", "open", "read", "write", "flush", "release",
         "rename", "link", "unlink"]
NOT_REQUESTS = ("forget", "in-flight-max")


def requests(counts):
    """{column: requests} of one run's counts: KINDS, "other" and "total"."""
    shown = {kind: counts.get(kind, 0) for kind in KINDS}
    total = sum(n for kind, n in counts.items() if kind not in NOT_REQUESTS)
    return dict(shown, other=total - sum(shown.values()), total=total)


def per_entry(runs, entries, column):
    """The median of a subject's requests of one column, per entry."""
    return statistics.median(requests(run[COUNTS])[column] for run in runs) / float(entries)


def latency_table(work, hosts, configs, delays, changed, repeat):
    """On storage where every request waits (LatencyFs, each delay in µs): the module with
    its default workers and with one thread, beside cp -r and the plain copy with 14
    threads; then the requests per entry of each, by kind."""
    plain = "copy:14"
    subjects = [("floor", None), (plain, None)]
    tables = []
    print("| delay | entries | image | host | module s | one thread s | cp -r s | parallel copy s "
          "| module/cp -r | module/parallel copy | one thread/cp -r | module/one thread "
          "| requests/entry module | one thread | cp -r | parallel copy |")
    print("|---:|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for delay in delays:
        fs = LatencyFs(work, delay)
        for config in configs:
            entries, image_bytes = (int(x) for x in config.split(":"))
            src = dataset(work, entries, image_bytes, changed)
            r = paired(work, src, hosts, ["module", "module:1"], repeat, once=subjects, fs=fs)
            tables.append((delay, entries, image_bytes, r))
            for host in hosts:
                module, one = ("module", host), ("module:1", host)
                print("| %s | %d | %s | %s | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f "
                      "| %.2f | %.1f | %.1f | %.1f | %.1f |"
                      % (delay_text(delay), entries, size(image_bytes), host.version,
                         median_of(r[module], WALL), median_of(r[one], WALL),
                         median_of(r[subjects[0]], WALL), median_of(r[subjects[1]], WALL),
                         floor_ratio(r, module, subjects[0]), ratio(r, module, subjects[1], WALL),
                         floor_ratio(r, one, subjects[0]), ratio(r, module, one, WALL),
                         per_entry(r[module], entries, "total"),
                         per_entry(r[one], entries, "total"),
                         per_entry(r[subjects[0]], entries, "total"),
                         per_entry(r[subjects[1]], entries, "total")), flush=True)
    print()
    print("Requests per entry by kind (medians over the repetitions); the most in flight at once")
    print()
    print("| delay | entries | image | subject | %s | other | total | in flight, most |"
          % " | ".join(KINDS))
    print("|---:|---:|---:|---|%s---:|---:|---:|" % ("---:|" * len(KINDS)))
    for delay, entries, image_bytes, r in tables:
        names = [(("module", host), "module %s" % host.version) for host in hosts]
        names += [(("module:1", host), "one thread %s" % host.version) for host in hosts]
        names += [(subjects[0], "cp -r"), (subjects[1], "parallel copy (14)")]
        for subject, name in names:
            print("| %s | %d | %s | %s | %s | %.2f | %.2f | %d |"
                  % (delay_text(delay), entries, size(image_bytes), name,
                     " | ".join("%.2f" % per_entry(r[subject], entries, kind) for kind in KINDS),
                     per_entry(r[subject], entries, "other"),
                     per_entry(r[subject], entries, "total"),
                     max(run[COUNTS]["in-flight-max"] for run in r[subject])), flush=True)


def delay_text(delay_us):
    return "%g ms" % (delay_us / 1000.0) if delay_us >= 1000 else "%d µs" % delay_us


def rerun_table(work, hosts, configs, changed, repeat):
    """A second run into the same OUT (what a user does after a Ctrl-C), paired with the
    fresh run just before it, with the default workers and with one thread; and cp -r
    over an existing copy, paired with the fresh copy."""
    print("| entries | image | host | fresh s | again s | again/fresh | one thread fresh s "
          "| one thread again s | again/fresh | cp -r s | cp -r over the copy s | over/fresh "
          "| module again/cp -r over |")
    print("|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for config in configs:
        entries, image_bytes = (int(x) for x in config.split(":"))
        src = dataset(work, entries, image_bytes, changed)
        r = paired(work, src, hosts, ["module twice", "module:1 twice"], repeat,
                   once=[("floor twice", None)])
        floor, over = ("floor", None), ("floor again", None)
        for host in hosts:
            m, m2 = ("module", host), ("module again", host)
            o, o2 = ("module:1", host), ("module:1 again", host)
            print("| %d | %s | %s | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f "
                  "| %.2f |"
                  % (entries, size(image_bytes), host.version, median_of(r[m], WALL),
                     median_of(r[m2], WALL), ratio(r, m2, m, WALL), median_of(r[o], WALL),
                     median_of(r[o2], WALL), ratio(r, o2, o, WALL), median_of(r[floor], WALL),
                     median_of(r[over], WALL), ratio(r, over, floor, WALL),
                     floor_ratio(r, m2, over)), flush=True)


def memory_table(work, hosts, configs, changed, repeat):
    """Peak memory of a run with the default workers and with one thread, beside the
    interpreter alone and the interpreter holding only the listing that a run holds. Per
    entry: a run's peak above the same run's over one entry (its start-up and module), and
    the listing's above the interpreter alone's."""
    print("| entries | image | host | module s | one thread s | module µs/entry "
          "| one thread µs/entry | peak RSS module | one thread | one entry, module "
          "| one entry, one thread | interpreter alone | listing alone | bytes/entry module "
          "| one thread | listing | module/one thread |")
    print("|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for config in configs:
        entries, image_bytes = (int(x) for x in config.split(":"))
        src = dataset(work, entries, image_bytes, changed)
        r = paired(work, src, hosts, ["module", "module:1", "bare", "listing"], repeat)
        fixed = paired(work, dataset(work, 1, image_bytes, changed), hosts,
                       ["module", "module:1"], repeat)
        for host in hosts:
            m, one, bare, listing = (("module", host), ("module:1", host), ("bare", host),
                                     ("listing", host))
            peak = {subject: median_of(r[subject], PEAK) for subject in (m, one, bare, listing)}
            start = {subject: median_of(fixed[subject], PEAK) for subject in (m, one)}
            print("| %d | %s | %s | %.2f | %.2f | %.2f | %.2f | %s | %s | %s | %s | %s | %s "
                  "| %.0f | %.0f | %.0f | %.2f |"
                  % (entries, size(image_bytes), host.version, median_of(r[m], WALL),
                     median_of(r[one], WALL), median_of(r[m], WALL) / entries * 1e6,
                     median_of(r[one], WALL) / entries * 1e6, mb(peak[m]), mb(peak[one]),
                     mb(start[m]), mb(start[one]), mb(peak[bare]), mb(peak[listing]),
                     (peak[m] - start[m]) / (entries - 1.0),
                     (peak[one] - start[one]) / (entries - 1.0),
                     (peak[listing] - peak[bare]) / float(entries),
                     ratio(r, m, one, PEAK)), flush=True)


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
    parser.add_argument("--latency", default="",
                        help="comma-separated delays per request in µs: the run, one thread, "
                             "cp -r and a plain copy with 14 threads on a FUSE file system "
                             "that waits that long on each request and counts them, over "
                             "--configs (only this table; root)")
    parser.add_argument("--rerun", action="store_true",
                        help="a second run into the same OUT beside the first, and cp -r over "
                             "a copy, over --configs (only this table)")
    parser.add_argument("--memory", action="store_true",
                        help="peak memory with the workers and one thread, beside the "
                             "listing alone, over --configs (only this table)")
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
    if args.latency:
        latency_table(work, hosts, args.configs.split(","),
                      [int(n) for n in args.latency.split(",")], args.changed, args.repeat)
        return
    if args.rerun:
        rerun_table(work, hosts, args.configs.split(","), args.changed, args.repeat)
        return
    if args.memory:
        memory_table(work, hosts, args.configs.split(","), args.changed, args.repeat)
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
