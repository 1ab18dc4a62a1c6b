"""The labels given as a mapping, -m OLD=NEW and --map FILE (JSON or CSV), for `run` and
`check`: the same as the run given FROM TO, and what a mapping can't give (refused,
status 2, nothing written)."""

import json
import shutil
import unittest

import harness
from case import RunCase
from command import quorvel, untimed
from harness import doc

# One mapping, written in every form. Its labels hold a blank, a comma, a quote, "="
# (in a file only) and other scripts.
PAIRS = [("dog", "canine"), ("traffic light", "traffic_light"), ("a, b", "c"),
         ('say "hi"', "hello"), ("狗", "犬"), ("x=y", "z")]
DOCUMENTS = {"a.xml": doc("dog", "traffic light", "cat"), "b.xml": doc("a, b", 'say "hi"'),
             "c.xml": doc("狗", "bird"), "d.xml": doc("bird"), "e.xml": doc("x=y")}


def csv_text(pairs):
    return "".join('"%s","%s"\n' % (old.replace('"', '""'), new.replace('"', '""'))
                   for old, new in pairs)


class MappingForms(RunCase):
    def test_every_form_gives_the_run_of_the_same_lists(self):
        src = self.dataset(DOCUMENTS)
        (self.tmp / "m.json").write_text(json.dumps(dict(PAIRS)), encoding="utf-8")
        (self.tmp / "m.csv").write_text(csv_text(PAIRS), encoding="utf-8")
        # Excel writes a byte order mark and CRLF line ends.
        (self.tmp / "excel.csv").write_bytes(b"\xef\xbb\xbf" + csv_text(PAIRS).replace(
            "\n", "\r\n").encode("utf-8"))
        (self.tmp / "head.csv").write_text(csv_text(PAIRS[:3]), encoding="utf-8")
        (self.tmp / "tail.json").write_text(json.dumps(dict(PAIRS[3:])), encoding="utf-8")
        (self.tmp / "eq.json").write_text(json.dumps(dict(PAIRS[-1:])), encoding="utf-8")
        lists = ["|".join(old for old, _ in PAIRS), "|".join(new for _, new in PAIRS)]
        options = [o for old, new in PAIRS[:-1] for o in ["-m", "%s=%s" % (old, new)]]
        forms = [("-m, and a file for the label that holds =", options + ["--map", "eq.json"]),
                 ("--map JSON", ["--map", "m.json"]), ("--map CSV", ["--map", "m.csv"]),
                 ("--map CSV from a spreadsheet", ["--map=excel.csv"]),
                 ("files and -m that overlap", ["--map", "head.csv", "--map", "tail.json",
                                                "-m", "dog=canine", "--map", "m.json"])]
        expected = quorvel(str(src), "out", *lists, cwd=str(self.tmp))
        self.assertEqual(expected.status, 0, expected.err)
        self.assertEqual(expected.out[-1], "total 4 files renamed")
        output = harness.snapshot(self.tmp / "out")
        predicted = quorvel("check", str(src), "out2", *lists, cwd=str(self.tmp))
        for form, arguments in forms:
            with self.subTest(form=form):
                self.reset_out()
                done = quorvel(str(src), "out", *arguments, cwd=str(self.tmp))
                self.assertEqual((done.status, done.out, untimed(done.err)),
                                 (0, expected.out, untimed(expected.err)))
                self.assertEqual(harness.snapshot(self.tmp / "out"), output)
                check = quorvel("check", str(src), "out2", *arguments, cwd=str(self.tmp))
                self.assertEqual((check.status, check.out), (predicted.status, predicted.out))

    def reset_out(self):
        shutil.rmtree(self.tmp / "out", ignore_errors=True)


class WhatAMappingCantGive(RunCase):
    def test_each_is_refused_and_named(self):
        self.dataset({"a.xml": doc("dog")})
        files = {"list.json": b'["dog", "canine"]', "bad.json": b'{"dog": "canine",}',
                 "number.json": b'{"dog": 1}', "twice.json": b'{"dog": "canine", "dog": "x"}',
                 "empty.json": b"{}", "three.csv": b"dog,canine\ncat,feline,x\n",
                 "bar.csv": b'dog,canine\n"cat|kitten",feline\n', "latin1.csv": b"caf\xe9,x\n",
                 "same.csv": b"dog,canine\n\ndog,canine\n"}
        for name, data in files.items():
            (self.tmp / name).write_bytes(data)
        cases = [
            (["-m", "dog"], ['-m dog: no "=" between OLD and NEW']),
            (["-m", "a=b=c"], ['-m a=b=c: more than one "=", so OLD and NEW can\'t be told '
                               'apart (a label that holds "=" can be given in --map FILE)']),
            (["-m", "=canine"], ["a label (-m =canine) is empty"]),
            (["-m", "dog="], ["a replacement (-m dog=) is empty"]),
            (["-m", "a|b=c"], ['a label (-m a|b=c) "a|b" holds "|", which separates the '
                               'labels that the run is given']),
            (["-m", "dog=canine", "-m", "dog=hound"],
             ['"dog" has two replacements: "canine" (-m dog=canine) and "hound" '
              '(-m dog=hound)']),
            (["--map", "same.csv", "-m", "dog=hound"],
             ['"dog" has two replacements: "canine" (same.csv, row 1) and "hound" '
              '(-m dog=hound)']),
            (["--map", "list.json"], ["--map list.json is not a JSON object"]),
            (["--map", "number.json"], ['number.json, "dog": the replacement is not a string']),
            (["--map", "twice.json"], ['"dog" has two replacements: "canine" (twice.json, '
                                       '"dog") and "x" (twice.json, "dog")']),
            (["--map", "empty.json"], ["the mapping is empty: it names no label to replace"]),
            (["--map", "three.csv"], ["three.csv, row 2: 3 columns, 2 wanted (OLD,NEW)"]),
            (["--map", "bar.csv"], ['a label (bar.csv, row 2) "cat|kitten" holds "|", which '
                                    'separates the labels that the run is given']),
            (["--map", "latin1.csv"], ["--map latin1.csv is not UTF-8 (byte 0xe9 at offset "
                                       "3)"]),
            (["--map", "missing.csv"], ["--map missing.csv can't be read (No such file or "
                                        "directory)"]),
        ]
        for options, reasons in cases:
            for subcommand in ["run", "check"]:
                with self.subTest(options=options, subcommand=subcommand):
                    before = harness.snapshot(self.tmp)
                    done = quorvel(subcommand, "in", "out", *options, cwd=str(self.tmp))
                    self.assertEqual((done.status, done.out), (2, []))
                    prefix = "quorvel: refused: " if subcommand == "run" else \
                        "quorvel check: refused: "
                    self.assertEqual(done.err, [prefix + reason for reason in reasons])
                    self.assertEqual(harness.snapshot(self.tmp), before)

    def test_a_file_that_is_no_json_says_where(self):
        self.dataset({"a.xml": doc("dog")})
        (self.tmp / "bad.json").write_bytes(b'{"dog": "canine",}')
        done = quorvel("in", "out", "--map", "bad.json", cwd=str(self.tmp))
        self.assertEqual(done.status, 2)
        self.assertRegex(done.err[0], r"^quorvel: refused: --map bad.json is not a JSON "
                                      r"object: .*line 1 column \d+")
        self.assertFalse((self.tmp / "out").exists())


if __name__ == "__main__":
    unittest.main()
