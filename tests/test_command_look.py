"""The look at the entries before a run: a run that would stop halfway, for what the
listing and a stat tell, is refused (status 2, nothing written), naming the first
entry where it would stop; and with --force it runs, and stops there."""

import os
import re
import socket
import unittest

import harness
from case import RunCase
from command import quorvel, steps
from harness import doc

STOPPED = re.compile(r"^quorvel: stopped at entry (\d+) of (\d+) \((.*)\), line (\d+), ")


class TheLookBeforeARun(RunCase):
    def test_a_run_that_would_stop_halfway_is_refused_where_it_would_stop(self):
        t = self.tmp
        good = {"a.xml": doc("dog"), "c.xml": doc("cat"), "d.xml": doc("dog")}

        def dataset(extra=None, images=None, prepare=None):
            src = harness.write_dataset(t / "in", dict(good, **(extra or {})), images)
            if prepare:
                prepare(src)

        def subfolder(src):
            (src / "Annotations" / "sub").mkdir()

        def unix_socket(src):
            server = socket.socket(socket.AF_UNIX)
            self.addCleanup(server.close)
            server.bind(str(src / "Annotations" / "b.xml"))

        def image_folder(src):
            (src / "JPEGImages" / "c.jpg").unlink()
            (src / "JPEGImages" / "c.jpg").mkdir()

        def no_images(src):
            for name in os.listdir(str(src / "JPEGImages")):
                (src / "JPEGImages" / name).unlink()

        every = ["a.jpg", "c.jpg", "d.jpg"]
        # (case, what makes IN, the entries that would stop the run: {stem: (step, why)})
        cases = [
            (".DS_Store", lambda: dataset({".DS_Store": b"\0"}),
             {".DS_Store": ("parse", "no .DS_Store.xml in in/Annotations: the entry "
                                     ".DS_Store is a file, not a document")}),
            ("classes.txt", lambda: dataset({"classes.txt": b"dog\ncat\n"}),
             {"classes": ("parse", "no classes.xml in in/Annotations: the entry "
                                   "classes.txt is a file, not a document")}),
            ("a subfolder", lambda: dataset(prepare=subfolder),
             {"sub": ("parse", "no sub.xml in in/Annotations: the entry sub is a folder, "
                               "not a document")}),
            ("a missing image", lambda: dataset({"b.xml": doc("dog")}, images={
                name: b"" for name in every}),
             {"b": ("copy_image", "no b.jpg in in/JPEGImages")}),
            ("no image at all", lambda: dataset(prepare=no_images),
             dict((stem, ("copy_image", "no %s.jpg in in/JPEGImages" % stem))
                  for stem in "acd")),
            ("two kinds", lambda: dataset({"notes.txt": b"", "b.xml": doc("x")},
                                          images=dict((name, b"") for name in every)),
             {"notes": ("parse", "no notes.xml in in/Annotations: the entry notes.txt is a "
                                 "file, not a document"),
              "b": ("copy_image", "no b.jpg in in/JPEGImages")}),
        ]
        if harness.HOST.py3:  # 2.7 has no os.scandir: a listed name is a regular file
            cases += [("a socket", lambda: dataset(prepare=unix_socket),
                       {"b": ("parse", "b.xml is a socket, not a regular file")}),
                      ("an image that is a folder", lambda: dataset(prepare=image_folder),
                       {"c": ("copy_image", "c.jpg is a folder")})]
        for case, make, stops in cases:
            with self.subTest(case=case):
                self.reset()
                make()
                order = [os.path.splitext(n)[0] for n in os.listdir(str(t / "in" / "Annotations"))]
                at = sorted(order.index(stem) + 1 for stem in stops)
                first = order[at[0] - 1]
                step, why = stops[first]
                done = quorvel("in", "out", "dog", "canine", cwd=str(t))
                others = len(stops) - 1
                more = ("%d other %s would stop it too; " % (
                    others, "entry" if others == 1 else "entries") if others else "")
                self.assertEqual((done.status, done.out, done.err), (2, [], [
                    "quorvel: refused: the run would stop at entry %d/%d (%s), line %d: %s"
                    % (at[0], len(order), first, steps.line(step), why),
                    "quorvel: %s`quorvel check` lists them all, and --force runs anyway"
                    % more]))
                self.assertFalse((t / "out").exists())
                # check names every one of them, at the same entries.
                checked = quorvel("check", "in", "out", "dog", "canine", cwd=str(t))
                self.assertEqual(checked.status, 1)
                named = [int(m.group(1)) for m in (re.match(
                    r"^(?:the run would stop at )?entry (\d+)/", line) for line in checked.out)
                    if m]
                self.assertEqual(named, at, checked.out)
                # And the run, forced, stops where the refusal said.
                forced = quorvel("in", "out", "dog", "canine", "--force", cwd=str(t))
                self.assertEqual(forced.status, 1, forced.err)
                stopped = STOPPED.match(forced.err[0])
                self.assertIsNotNone(stopped, forced.err)
                self.assertEqual((int(stopped.group(1)), stopped.group(3),
                                  int(stopped.group(4))), (at[0], first, steps.line(step)))

    def test_what_the_look_leaves_to_the_run(self):
        # A stray file beside the document of its stem is read as that document; a
        # malformed document is for check to find: the look lets both run.
        self.dataset({"a.xml": doc("dog"), "a.txt": b"notes", "b.xml": b"<a>"},
                     images={"a.jpg": b"", "b.jpg": b""})
        done = quorvel("in", "out", "dog", "canine", cwd=str(self.tmp))
        self.assertEqual(done.status, 1, done.err)
        self.assertIn(", line %d, " % steps.line("parse"), done.err[0])
        self.assertIn("(b)", done.err[0])


if __name__ == "__main__":
    unittest.main()
