"""A second run into the same OUT (after a Ctrl-C, a fixed image, a new mapping), with
work ahead: the workers take the entries whose destinations are there already. Each
destination stays the file it was (its inode), holds what the run writes, keeps the
links and gets the mode that the host's calls leave, and its modification time is the
run's, exactly as one entry at a time leaves it. A file that something changes while
the workers look ahead is still written at its entry's turn. (The differential fuzzer
judges the same with its re-run cases.)"""

import os
import shutil
import stat
import time

import harness
from case import RunCase
from harness import doc

ENTRIES = 40
AHEAD = {"QUORVEL_JOBS": "4", "QUORVEL_AHEAD": "8"}
MAPPING = ("dog|cat", "canine|feline")


def documents():
    """Every third document holds a label of MAPPING, every fifth one of another one."""
    return {"%03d.xml" % k: doc("dog" if k % 3 == 0 else "bird", "owl" if k % 5 else "cow")
            for k in range(ENTRIES)}


def state(root):
    """Every path under root: (data or link target, mode, links, inode), None for a
    folder."""
    tree = {}
    for folder, folders, files in os.walk(str(root)):
        for name in folders + files:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            rel = os.path.relpath(path, str(root))
            if stat.S_ISDIR(st.st_mode):
                tree[rel] = None
                continue
            if stat.S_ISLNK(st.st_mode):
                data = os.readlink(path)
            else:
                with open(path, "rb") as f:
                    data = f.read()
            tree[rel] = (data, stat.S_IMODE(st.st_mode), st.st_nlink, st.st_ino)
    return tree


def flip_middle(path):
    with open(path, "r+b") as f:
        data = f.read()
        f.seek(len(data) // 2)
        f.write(bytes([data[len(data) // 2] ^ 0xFF]))


def appended(path):
    with open(path, "ab") as f:
        f.write(b" ")


class AgainIntoTheSameOut(RunCase):
    def clear(self):
        """For the next row of a table."""
        self.reset()
        for name in ["first", "alone", "ahead"]:
            shutil.rmtree(str(self.tmp / name), ignore_errors=True)

    def again(self, alter=None, mapping=MAPPING, extra=None, faulted=None):
        """The first run (one entry at a time, with MAPPING) into OUT; then, from copies
        of what it left (altered by `alter(out, elsewhere)`), the second run with `mapping`
        one entry at a time and with work ahead. `faulted`: (stem, path under OUT) for the
        change-at-line fault. Returns the run with work ahead and its notes."""
        src = self.dataset(documents())
        first = harness.load([str(src), str(self.tmp / "first"), MAPPING[0], MAPPING[1]],
                             env={"QUORVEL_JOBS": "1"})
        self.assertSucceeded(first)
        order = [os.path.splitext(n)[0] for n in os.listdir(str(src / "Annotations"))]
        outcomes = []
        log = self.tmp / "native.log"
        for label, env in [("alone", {"QUORVEL_JOBS": "1"}), ("ahead", dict(AHEAD))]:
            out, elsewhere = self.tmp / label / "out", self.tmp / label / "elsewhere"
            shutil.copytree(str(self.tmp / "first"), str(out), symlinks=True)
            elsewhere.mkdir()
            if alter:
                alter(out, elsewhere, order)
            # Times long past, so that each file that the run writes shows it.
            long_ago = time.time() - 100
            for folder, _, files in os.walk(str(out)):
                for name in files:
                    if not os.path.islink(os.path.join(folder, name)):
                        os.utime(os.path.join(folder, name), (long_ago, long_ago))
            env.update(extra or {}, QUORVEL_NATIVE_LOG=str(log))
            if faulted:
                env.update(QUORVEL_FAULT_LINE=" %s " % order[faulted[0]],
                           QUORVEL_FAULT_FILE=str(out / (faulted[1] % order[faulted[0] + 4])))
            if log.exists():
                log.unlink()
            before, started = state(out), time.time()
            result = harness.load([str(src), str(out), mapping[0], mapping[1]], env=env)
            after = state(out)
            # Where each file stands: new, the file it was, or another.
            fates = {rel: "new" if rel not in before else
                     "kept" if node is None or before[rel][3] == node[3] else "replaced"
                     for rel, node in after.items()}
            written = [rel for rel, node in after.items()
                       if node is not None and not stat.S_ISLNK(os.lstat(str(out / rel)).st_mode)
                       and os.stat(str(out / rel)).st_mtime < started - 1]
            outcomes.append(((result.stdout, result.exception),
                             {rel: node and node[:3] for rel, node in after.items()}, fates,
                             written))
            notes = log.read_text().splitlines() if log.exists() else []
        self.assertEqual(outcomes[0], outcomes[1])
        self.assertEqual(outcomes[1][3], [], "files the run didn't write")
        return result, notes, outcomes[1][1], order

    def test_the_same_run_again(self):
        result, notes, _, _ = self.again()
        self.assertSucceeded(result)
        self.assertGreater(notes.count("entry native ahead"), ENTRIES // 2)

    def test_with_another_mapping(self):
        # Documents that the new mapping changes differ from what is there; images not.
        result, notes, _, _ = self.again(mapping=("dog|cow", "canine|bovine"))
        self.assertSucceeded(result)
        self.assertGreater(notes.count("entry native ahead"), ENTRIES // 2)

    def test_destinations_that_differ_from_what_the_run_writes(self):
        def image(order, k):
            return "JPEGImages/%s.jpg" % order[k]

        def document(order, k):
            return "Annotations/%s.xml" % order[k]

        # (what, how, on the destinations of entries spread over the listing, and
        # whether the workers go on: a file of more names than one, met by the main
        # thread, may be one that they read, and they stop)
        cases = [
            ("a byte changed in place", lambda out, _, o: flip_middle(str(out / image(o, 5))),
             True),
            ("a byte more", lambda out, _, o: appended(str(out / document(o, 7))), True),
            ("another mode", lambda out, _, o: [os.chmod(str(out / image(o, 9)), 0o600),
                                                os.chmod(str(out / document(o, 10)), 0o755)],
             True),
            ("a setuid bit", lambda out, _, o: os.chmod(str(out / image(o, 12)), 0o4755), True),
            ("a destination gone", lambda out, _, o: os.unlink(str(out / image(o, 14))), True),
            ("a second link", lambda out, elsewhere, o: os.link(str(out / document(o, 16)),
                                                                str(elsewhere / "linked")),
             False),
            ("a symbolic link to the same bytes elsewhere", lambda out, elsewhere, o: [
                shutil.move(str(out / image(o, 18)), str(elsewhere / "moved")),
                os.symlink("../../elsewhere/moved", str(out / image(o, 18)))], False),
        ]
        for what, alter, ahead in cases:
            with self.subTest(what):
                self.clear()
                result, notes, after, order = self.again(alter)
                self.assertSucceeded(result)
                self.assertEqual(notes.count("entry native ahead") > ENTRIES // 2, ahead)

    def test_a_destination_changed_while_the_workers_look_ahead(self):
        # Another program changes a destination that the workers found holding the
        # run's bytes already, before its entry's turn: the run writes it at the turn.
        library = os.environ.get("QUORVEL_HOST_FAULTS")
        if not library:
            self.skipTest("the host-faults library is built with the project")
        extra = {"LD_PRELOAD": library, "QUORVEL_FAULT": "change-at-line",
                 "PYTHONUNBUFFERED": "1"}
        for what, path in [("an image", "JPEGImages/%s.jpg"), ("a document", "Annotations/%s.xml")]:
            with self.subTest(what):
                self.clear()
                result, notes, after, order = self.again(extra=extra, faulted=(20, path))
                self.assertSucceeded(result)
                first = state(self.tmp / "first")
                rel = path % order[24]
                self.assertEqual(after[rel][0], first[rel][0])
