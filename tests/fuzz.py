"""Random datasets and arguments, each relabeled by the module and by the plain
interpreted program of the same host (bench/baseline.py on 2.7, bench/baseline3.py
on 3), and checked against each other and against the run's invariants.

    python3 tests/fuzz.py --cases 20000 --seed 7 --jobs 8
    python3 tests/fuzz.py --host 3.12 --cases 20000 --seed 7   # the module in build/hosts/3.12

Every case runs in a fresh host. A finding is printed with its case number and
seed, and its dataset is kept under --keep (default: a temporary folder).
"""

import argparse
import collections
import concurrent.futures
import os
import random
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402

sys.path.insert(0, str(harness.REPO / "bin"))
from quorvel_command import steps  # noqa: E402

LABELS = ["dog", "cat", "Dog", "person", "a b", " dog", "dog ", "", "狗", "猫", "café", "&",
          "<x>", "{}", "{0}", "x\ty"]
TAGS = ["object", "part", "name", "name", "name", "bndbox", "folder", "x", "Name"]
STEMS = ["000001", "000002", "a b", "a{}b", "{0}", "a.b", "x.y.z", ".hidden", "UP", "z"]
RUN_STATE = ["in_dir", "out_dir", "from_labels", "to_labels", "jpg_in_dir", "xml_in_dir",
             "jpg_out_dir", "xml_out_dir", "names", "num", "count", "i", "basename", "ext",
             "xml_in_file", "found", "xml_out_file", "jpg_in_file", "jpg_out_file"]
FAILURE_LINES = {step.line for step in steps.STEPS}


def escape(text, rng):
    """Character data for `text`: escaped, by character references, or as CDATA."""
    way = rng.random()
    if way < 0.15 and "]]>" not in text:
        return "<![CDATA[%s]]>" % text
    if way < 0.3:
        return "".join("&#%d;" % ord(c) if rng.random() < 0.5 else
                       {"&": "&amp;", "<": "&lt;", ">": "&gt;"}.get(c, c) for c in text)
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def element(rng, depth, tag=None):
    tag = tag or rng.choice(TAGS)
    if rng.random() < 0.1:
        return "<%s/>" % tag
    text = escape(rng.choice(LABELS), rng) if rng.random() < 0.8 else ""
    children = "".join(element(rng, depth + 1) + rng.choice(["", "\n  ", " tail "])
                       for _ in range(rng.randrange(4) if depth < 4 else 0))
    attrs = ' id="%d"' % rng.randrange(9) if rng.random() < 0.2 else ""
    return "<%s%s>%s%s</%s>" % (tag, attrs, text, children, tag)


def document(rng):
    body = element(rng, 0, tag="name" if rng.random() < 0.1 else "annotation")
    head = ""
    if rng.random() < 0.3:
        head += '<?xml version="1.0" encoding="utf-8"?>\n'
    if rng.random() < 0.2:
        head += "<!-- a comment -->\n"
    data = (head + body + rng.choice(["", "\n"])).encode("utf-8")
    if rng.random() < 0.1:
        data = data.replace(b"\n", b"\r\n")
    if rng.random() < 0.06:  # malformed
        data = rng.choice([data[:max(1, len(data) // 2)], b"", b"\0" * 16, data + b"<x>",
                           data.replace(b"</", b"</q", 1), b"<a>&undefined;</a>"])
    return data


def label_argument(rng, labels):
    picked = [rng.choice(labels) for _ in range(rng.randrange(1, 5))]
    text = "|".join(picked)
    if rng.random() < 0.2:
        position = rng.randrange(len(text) + 1)
        text = text[:position] + "|" + text[position:]
    return text.encode("utf-8")


def make_case(rng, root):
    """Writes a random dataset under root/in; returns the four arguments and a
    preparation for the output side."""
    src = root / "in"
    (src / "Annotations").mkdir(parents=True)
    (src / "JPEGImages").mkdir()
    for _ in range(rng.randrange(7)):
        stem = rng.choice(STEMS)
        ext = rng.choice([".xml", ".xml", ".xml", ".XML", ".txt", ""])
        entry, same_stem = src / "Annotations" / (stem + ext), src / "Annotations" / (stem + ".xml")
        if entry.exists() or same_stem.is_dir():
            continue
        if rng.random() < 0.05:
            entry.mkdir(exist_ok=True)  # a subdirectory entry
        else:
            entry.write_bytes(document(rng))
        if ext != ".xml" and not same_stem.is_dir() and rng.random() < 0.7:
            same_stem.write_bytes(document(rng))
        if rng.random() < 0.93:
            (src / "JPEGImages" / (stem + ".jpg")).write_bytes(rng.randbytes(rng.randrange(64)))
    from_labels = label_argument(rng, LABELS)
    to_labels = label_argument(rng, LABELS + ["canine", "犬", "x"])
    if rng.random() < 0.03:
        to_labels += b"|\xff"
    arguments = [str(src).encode(), b"out", from_labels, to_labels]
    if rng.random() < 0.03:
        arguments = arguments[:rng.randrange(4)]
    out_state = rng.choice(["none"] * 8 + ["images only", "file"])
    return src, arguments, out_state


def prepare_output(cwd, state):
    cwd.mkdir()
    if state == "images only":
        (cwd / "out" / "JPEGImages").mkdir(parents=True)
    elif state == "file":
        (cwd / "out").write_bytes(b"")


def check_case(number, seed, keep):
    rng = random.Random("%d:%d" % (seed, number))
    root = Path(tempfile.mkdtemp(prefix="case-%d-" % number, dir=keep))
    problems, outcome = [], None
    try:
        src, arguments, out_state = make_case(rng, root)
        before = harness.snapshot(src)
        prepare_output(root / "m", out_state)
        prepare_output(root / "r", out_state)
        try:
            module = harness.load(arguments, cwd=str(root / "m"), timeout=60)
        except harness.HostCrashed as crash:
            problems.append("the host crashed: %s" % crash)
            return problems, "crash"
        except subprocess.TimeoutExpired:
            problems.append("the host hung")
            return problems, "hang"
        outcome = module.entries()[0][1] if module.entries() else "ok"
        reference = harness.load(arguments, cwd=str(root / "r"), timeout=60,
                                 env={"QUORVEL_SCRIPT": str(harness.HOST.baseline)})
        if harness.snapshot(src) != before:
            problems.append("the input dataset changed")
        problems += compare(module, reference, root)
        problems += invariants(module, root / "m" / "out", src)
    finally:
        if not problems:
            shutil.rmtree(root, ignore_errors=True)
    return [p + " (kept in %s)" % root for p in problems], outcome


def compare(module, reference, root):
    problems = []
    if module.stdout != reference.stdout:
        problems.append("standard output differs: %r != %r" % (module.stdout, reference.stdout))
    if harness.snapshot(root / "m" / "out") != harness.snapshot(root / "r" / "out"):
        problems.append("the output datasets differ")
    m, r = module.exception, reference.exception
    if (m is None) != (r is None):
        problems.append("failure differs: %r != %r" % (m, r))
    elif m is not None:
        ref_lines = [n for f, n, fn in r.traceback
                     if f == str(harness.HOST.baseline) and fn == "<module>"]
        if (m.type, m.message) != (r.type, r.message):
            problems.append("exception differs: %r != %r" % (m, r))
        if module.entries() != [("quorvel", ref_lines[-1] if ref_lines else None)]:
            problems.append("failure line differs: %r != %r" % (module.entries(), ref_lines))
    for name in RUN_STATE:
        got = (module.attrs or {}).get(name, "<unbound>")
        want = (reference.attrs or {}).get(name, "<unbound>")
        if got != want:
            problems.append("%s differs: %r != %r" % (name, got, want))
    return problems


def invariants(result, out, src):
    """The run's own promises, independent of the reference."""
    problems = []
    attrs = result.attrs or {}
    names = attrs.get("names")
    stems = [os.path.splitext(n)[0] for n in (names or [])]
    done = len(stems) if result.exception is None else attrs.get("i", 0)
    if result.exception is None:
        if result.lines[len(stems):] != ["", "total %d files renamed" % attrs["count"], ""]:
            problems.append("closing lines missing")
        if len(result.progress) != len(stems):
            problems.append("not one progress line per entry")
    else:
        entries = result.entries()
        if len(entries) != 1 or entries[0][1] not in FAILURE_LINES:
            problems.append("not exactly one module traceback entry at a failure line: %r"
                            % (entries,))
    for stem in stems[:done]:
        for path in ["Annotations/%s.xml" % stem, "JPEGImages/%s.jpg" % stem]:
            if not (out / path).is_file():
                problems.append("an entry before the failure is incomplete: %s" % path)
    return problems


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cases", type=int, default=1000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--keep", default=None, help="folder for the datasets of findings")
    parser.add_argument("--host", default=None,
                        help="the interpreter, or a version X.Y (default: the harness's)")
    parser.add_argument("--module", default=None,
                        help="the module built for it (default: build/hosts/X.Y, then build/)")
    args = parser.parse_args(argv)
    if args.host or args.module:
        harness.use(args.host, args.module)
    keep = args.keep or tempfile.mkdtemp(prefix="quorvel-fuzz-")
    os.makedirs(keep, exist_ok=True)
    findings = 0
    outcomes = collections.Counter()
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        futures = {pool.submit(check_case, k, args.seed, keep): k for k in range(args.cases)}
        for future in concurrent.futures.as_completed(futures):
            problems, outcome = future.result()
            outcomes[str(outcome)] += 1
            for problem in problems:
                print("case %d (seed %d): %s" % (futures[future], args.seed, problem))
            findings += bool(problems)
    print("outcomes (complete run, or failure line): %s"
          % ", ".join("%s: %d" % kv for kv in sorted(outcomes.items())))
    print("%d cases, seed %d, Python %s: %d with findings"
          % (args.cases, args.seed, harness.HOST.version, findings))
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
