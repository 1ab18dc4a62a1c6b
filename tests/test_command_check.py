"""`quorvel check`: its predictions held against the real run, how it reads, its
warnings, and documents that it never opens or never hands to an expanding parser."""

import os
import re
import resource
import shlex
import shutil
import socket
import subprocess
import unittest

import harness
from case import RunCase
from command import LATIN1, quorvel, snapshot, steps
from harness import doc
from quorvel_command import rewriting

STOP = re.compile(r"the run would stop (?:at entry (\d+)/\d+ \(.*\)|before the first entry), "
                  r"line (\d+): ")
COUNTS = re.compile(r"^\d+ entr(y|ies): ")

# Entities nested ten deep, each ten of the one below: 10**9 copies once expanded.
BOMB = ('<?xml version="1.0"?>\n<!DOCTYPE annotation [\n<!ENTITY a0 "dog">\n'
        + "".join('<!ENTITY a%d "%s">\n' % (k, ("&a%d;" % (k - 1)) * 10) for k in range(1, 10))
        + ']>\n<annotation><object><name>&a9;</name></object></annotation>').encode()
SMALL_ENTITY = (b'<!DOCTYPE annotation [<!ENTITY d "dog">]>'
                b'<annotation><object><name>&d;</name></object></annotation>')


def limited_memory():
    """Should a document ever reach an expanding parser, the host runs out of memory at
    2 GiB rather than the machine. (Not under the sanitizer, which reserves more.)"""
    if os.environ.get("QUORVEL_PRELOAD"):
        return None
    return lambda: resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))


class CheckAgainstTheRun(RunCase):
    def predicted(self, arguments):
        """check's prediction, having changed nothing: (entry or None, line), or None
        when the run would go through; and check's lines."""
        before = snapshot(self.tmp)
        done = quorvel("check", *arguments)
        self.assertEqual(snapshot(self.tmp), before, "check changed something")
        match = STOP.match(done.out[0]) if done.out else None
        self.assertEqual(done.status, 1 if match else 0, done.out + done.err)
        if match:
            return (match.group(1) and int(match.group(1)), int(match.group(2))), done.out
        return None, done.out

    def actual(self, arguments):
        result = harness.load(arguments)
        if result.exception is None:
            return None, result
        line = result.entries()[0][1]
        # The loop binds i before the first step of an entry.
        entry = result.attrs["i"] + 1 if line >= steps.line("split_entry") else None
        return (entry, line), result

    def test_predictions_agree_with_the_run(self):
        t = self.tmp
        good = {"a.xml": doc("dog"), "b.xml": doc("bird"), "c.xml": doc("cat")}

        def dataset(extra=None, images=None, prepare=None):
            src = harness.write_dataset(t / "in", dict(good, **(extra or {})), images)
            if prepare:
                prepare(src)
            return str(src)

        def file(path):
            path.write_bytes(b"a file")
            return str(path)

        def blocked(src):
            (t / "out" / "Annotations" / "b.xml" / "b.xml").mkdir(parents=True)

        def unix_socket(src):
            server = socket.socket(socket.AF_UNIX)
            self.addCleanup(server.close)
            server.bind(str(src / "Annotations" / "s.xml"))

        def fifo_image(src):
            (src / "JPEGImages" / "b.jpg").unlink()
            os.mkfifo(str(src / "JPEGImages" / "b.jpg"))

        def fifo_in_out(src):
            (t / "out" / "JPEGImages").mkdir(parents=True)
            os.mkfifo(str(t / "out" / "JPEGImages" / "c.jpg"))

        def linked(src):  # OUT's document is IN's, under another name
            (t / "out" / "Annotations").mkdir(parents=True)
            os.link(str(src / "Annotations" / "b.xml"), str(t / "out" / "Annotations" / "b.xml"))

        out = str(t / "out")
        # (case, what makes the dataset and gives the arguments: made once for check,
        # then anew for the run)
        cases = [
            ("stray file", lambda: [dataset({"notes.txt": b"notes"}), out, "dog", "canine"]),
            (".DS_Store", lambda: [dataset({".DS_Store": b"\0\0"}), out, "dog", "canine"]),
            ("subfolder", lambda: [dataset(prepare=lambda s: (s / "Annotations" / "sub").mkdir()),
                                   out, "dog", "canine"]),
            ("socket", lambda: [dataset(prepare=unix_socket), out, "dog", "canine"]),
            ("malformed", lambda: [dataset({"m.xml": b"<a><name>dog</a>"}), out, "dog", "x"]),
            ("empty", lambda: [dataset({"e.xml": b""}), out, "dog", "canine"]),
            ("not decodable", lambda: [dataset({"l.xml": LATIN1}), out, "dog", "canine"]),
            ("missing image", lambda: [dataset(images={"a.jpg": b"", "c.jpg": b""}), out,
                                       "dog", "canine"]),
            ("OUT an existing file", lambda: [dataset(), file(t / "f"), "dog", "canine"]),
            ("OUT below a file", lambda: [dataset(), file(t / "f") + "/out", "dog", "x"]),
            ("no Annotations folder", lambda: [str(t), out, "dog", "canine"]),
            ("a replacement not valid UTF-8", lambda: [dataset(), out, b"cat", b"caf\xe9"]),
            ("a replacement XML does not allow", lambda: [dataset(), out, b"cat", b"ca\x01t"]),
            ("an output document in the way", lambda: [dataset(prepare=blocked), out, "dog",
                                                       "canine"]),
            ("an output document that is the input's", lambda: [dataset(prepare=linked), out,
                                                                "dog", "x"]),
            ("an image that is a FIFO", lambda: [dataset(prepare=fifo_image), out, "dog", "x"]),
            ("a FIFO in the way of an image", lambda: [dataset(prepare=fifo_in_out), out, "dog",
                                                       "x"]),
            ("complete", lambda: [dataset(), out, "dog|bird", "canine|avian"]),
            ("complete, nothing changed", lambda: [dataset(), out, "wolf", "canine"]),
            ("complete, given as a mapping", lambda: [dataset(), out, "-m", "dog=canine"]),
        ]
        if harness.HOST.py3:  # 2.7's run would expand the entities without limit
            cases += [("nested entities", lambda: [dataset({"n.xml": BOMB}), out, "dog", "x"]),
                      ("an entity", lambda: [dataset({"n.xml": SMALL_ENTITY}), out, "dog", "x"])]
        for case, make in cases:
            with self.subTest(case=case):
                predicted, lines = self.predicted(make())
                self.reset()
                arguments = make()
                if "-m" in arguments:
                    arguments[2:] = ["dog", "canine"]
                actual, result = self.actual(arguments)
                self.assertEqual(predicted, actual, lines)
                if actual is None:
                    a = result.attrs
                    self.assertEqual(lines[0], "%d entries: %d rewritten, %d copied"
                                     % (a["num"], a["count"], a["num"] - a["count"]))
                self.reset()
                (t / "f").unlink(missing_ok=True)

    def test_a_name_outside_objects_is_changed_as_the_warning_says(self):
        owner = (b"<annotation><owner><name>Jane</name></owner><object><name>dog</name>"
                 b"<part><name>Jane</name></part></object></annotation>")
        src = self.dataset({"a.xml": owner, "b.xml": doc("Jane")})
        done = quorvel("check", str(src), str(self.tmp / "out"), "-m", "Jane=x")
        self.assertEqual(done.status, 0)
        self.assertEqual(done.out, [
            "2 entries: 2 rewritten, 0 copied", '"Jane" -> "x": 3 elements in 2 documents',
            "rewriting: nothing but labels changes in 2 of 2 documents",
            'warning: "Jane" -> "x" also changes 1 element outside <object> and <part> (under '
            'owner 1): the run changes every <name> that holds a label'])
        result = harness.load([str(src), str(self.tmp / "out"), "Jane", "x"])
        self.assertIsNone(result.exception)
        self.assertEqual(harness.names_in((self.tmp / "out" / "Annotations" / "a.xml")
                                          .read_bytes()), ["x", "dog", "x"])


class CheckReport(RunCase):
    def test_every_stop_is_listed_and_the_counts_come_last(self):
        src = self.dataset({"a.xml": doc("dog", "Cat"), "b.xml": b"<a>", "c.xml": doc("dog"),
                            "d.xml": doc("cat", "cat"), "e.xml": doc("dog"), "f.xml": doc("x")},
                           images={"a.jpg": b"", "b.jpg": b"", "d.jpg": b"", "e.jpg": b"",
                                   "f.jpg": b""})
        done = quorvel("check", str(src), str(self.tmp / "out"), "dog|cat|wolf|dog",
                       "canine|feline|lupine|canine")
        self.assertEqual(done.status, 1)
        lines = done.out
        order = [os.path.splitext(n)[0] for n in os.listdir(src / "Annotations")]
        causes = {"b": (32, "b.xml is not well-formed XML"), "c": (54, "no c.jpg in ")}
        stops = [(k, s) for k, s in enumerate(order, 1) if s in causes]
        k, stem = stops[0]
        self.assertTrue(lines[0].startswith("the run would stop at entry %d/6 (%s), line %d: %s"
                                            % ((k, stem) + causes[stem])), lines)
        k, stem = stops[1]
        self.assertTrue(lines[1].startswith("entry %d/6 (%s), line %d: %s"
                                            % ((k, stem) + causes[stem])), lines)
        # The counts are those of the entries that the run would handle to their end.
        self.assertEqual(lines[2:], ['6 entries: 3 rewritten, 1 copied',
                                     '"dog" -> "canine": 2 elements in 2 documents',
                                     '"cat" -> "feline": 2 elements in 1 document',
                                     'never seen: "wolf"',
                                     'rewriting: nothing but labels changes in 3 of 3 documents',
                                     'warning: "Cat" differs from "cat" only in case and stays as '
                                     'it is (1 element in 1 document); to map it too: FROM '
                                     "'dog|cat|wolf|dog|Cat' TO 'canine|feline|lupine|canine|"
                                     "feline'"])
        self.assertFalse((self.tmp / "out").exists())

    def test_labels_are_shown_as_json_strings_and_one_in_the_singular(self):
        src = self.dataset({"a.xml": doc(" dog", "狗", "", "dog")})
        done = quorvel("check", str(src), str(self.tmp / "out"), " dog|狗||Dog",
                       "\tcanine|犬|x|y")
        self.assertEqual(done.status, 0)
        self.assertEqual(done.out, [
            '1 entry: 1 rewritten, 0 copied', '" dog" -> "\\tcanine": 1 element in 1 document',
            '"狗" -> "犬": 1 element in 1 document', 'never seen: ""',
            'never seen: "Dog"; did you mean "dog" (differs only in case; 1 element in 1 '
            "document)? To map it: FROM ' dog|狗||dog' TO '\tcanine|犬|x|y'",
            "rewriting: empty elements written as <tag />: 1 of 1 document (such as a.xml)",
            'warning: "dog" differs from " dog" only in blanks and stays as it is (1 element in 1 '
            "document); to map it too: FROM ' dog|狗||Dog|dog' TO '\tcanine|犬|x|y|canine'",
            'warning: the replacement "\\tcanine" for " dog" has blanks at its start: the run '
            "writes them, and they make it another label; without them: FROM ' dog|狗||Dog' TO "
            "'canine|犬|x|y'"])

    def test_no_counts_when_the_run_would_stop_before_the_first_entry(self):
        src = self.dataset({"a.xml": doc("dog"), "notes.txt": b"notes"})
        (self.tmp / "f").write_bytes(b"a file")
        done = quorvel("check", str(src), str(self.tmp / "f" / "out"), "dog|wolf",
                       "canine|lupine")
        self.assertEqual(done.status, 1)
        order = [os.path.splitext(n)[0] for n in os.listdir(src / "Annotations")]
        self.assertEqual(done.out, [
            "the run would stop before the first entry, line %d: OUT can't be created: %s is a "
            "file" % (steps.line("create_out"), self.tmp / "f"),
            "entry %d/2 (notes), line %d: no notes.xml in %s: the entry notes.txt is a file, "
            "not a document" % (order.index("notes") + 1, steps.line("parse"),
                                src / "Annotations"),
            'never seen: "wolf"'])

    def test_files_in_out_that_the_run_will_not_replace(self):
        src = self.dataset({"a.xml": doc("dog"), "b.xml": doc("cat")})
        stale = self.dataset({"old.xml": doc("x"), "a.xml": doc("y")},
                             images={"old.jpg": b"", "older.jpg": b"", "b.jpg": b""}, name="out")
        done = quorvel("check", str(src), str(stale), "dog", "canine")
        self.assertEqual(done.status, 0)
        self.assertEqual(done.out[-1], "warning: OUT already holds 1 file in Annotations and 2 "
                         "files in JPEGImages that no entry of IN replaces (such as %s): OUT "
                         "will hold more than the run writes" % (stale / "Annotations" / "old.xml"))


def names_in_out(root, name):
    return harness.names_in((root / "Annotations" / name).read_bytes())


class NearMisses(RunCase):
    def test_each_is_named_with_the_mapping_that_takes_it_too(self):
        nfc, nfd = "caf\u00e9", "cafe\u0301"
        documents = {"a.xml": doc("Car", "Car", "car", "person", nfd, nfc),
                     "b.xml": doc("Car", "pedestrian", "Bus")}
        (self.tmp / "m.csv").write_bytes(b"car,vehicle\n")
        (self.tmp / "m.json").write_bytes(b'{"car": "vehicle"}')
        car = ('warning: "Car" differs from "car" only in case and stays as it is (3 elements '
               'in 2 documents); to map it too: ')
        # (case, arguments, check's lines about labels, the label that the run leaves alone)
        cases = [
            ("a case variant", ["car|bus", "vehicle|vehicle"], [
                'never seen: "bus"; did you mean "Bus" (differs only in case; 1 element in 1 '
                "document)? To map it: FROM 'car|Bus' TO 'vehicle|vehicle'",
                car + "FROM 'car|bus|Car' TO 'vehicle|vehicle|vehicle'"], "Car"),
            ("the same, as -m", ["-m", "car=vehicle"], [car + "-m Car=vehicle"], "Car"),
            ("the same, from CSV", ["--map", str(self.tmp / "m.csv")],
             [car + "the row Car,vehicle in %s" % (self.tmp / "m.csv")], "Car"),
            ("the same, from JSON", ["--map", str(self.tmp / "m.json")],
             [car + '"Car": "vehicle" in %s' % (self.tmp / "m.json")], "Car"),
            ("a blank variant", ["person ", "human"], [
                'never seen: "person "; did you mean "person" (differs only in blanks; 1 element '
                "in 1 document)? To map it: FROM person TO human"], "person"),
            ("an NFD form", [nfc, "coffee"], [
                'warning: "%s" differs from "%s" only in Unicode form (NFC/NFD) and stays as it '
                "is (1 element in 1 document); to map it too: FROM '%s|%s' TO 'coffee|coffee'"
                % (nfd, nfc, nfc, nfd)], nfd),
            ("a misspelling", ["pedestrain", "walker"], [
                'never seen: "pedestrain"; did you mean "pedestrian" (1 element in 1 document)? '
                "To map it: FROM pedestrian TO walker"], "pedestrian"),
        ]
        src, out = self.dataset(documents), self.tmp / "out"
        for case, arguments, expected, stays in cases:
            with self.subTest(case=case):
                done = quorvel("check", str(src), str(out), *arguments)
                said = [line for line in done.out if line.startswith(("warning:", "never seen:"))]
                self.assertEqual((done.status, said), (0, expected), done.out)
                # The run leaves the variant as it is, and maps it as the last line says.
                self.assertEqual(quorvel(str(src), str(out), *arguments).status, 0)
                self.assertIn(stays, names_in_out(out, "a.xml") + names_in_out(out, "b.xml"))
                self.reset_out()
                suggested = re.split(r"[tT]o map it(?: too)?: ", expected[-1])[1]
                if suggested.startswith("FROM "):
                    arguments = shlex.split(suggested)[1::2]
                elif suggested.startswith("-m "):
                    arguments = arguments + shlex.split(suggested)
                elif suggested.startswith("the row "):
                    (self.tmp / "m.csv").write_bytes(b"car,vehicle\nCar,vehicle\n")
                else:
                    (self.tmp / "m.json").write_bytes(b'{"car": "vehicle", "Car": "vehicle"}')
                done = quorvel("check", str(src), str(out), *arguments)
                self.assertEqual([line for line in done.out if line.startswith(
                    ("warning:", "never seen:")) and '"%s"' % stays in line], [])
                self.assertEqual(quorvel(str(src), str(out), *arguments).status, 0)
                self.assertNotIn(stays, names_in_out(out, "a.xml") + names_in_out(out, "b.xml"))
                self.reset_out()

    def reset_out(self):
        shutil.rmtree(self.tmp / "out", ignore_errors=True)


EMPTY = re.compile(rb"<(\w+)></\1>|[^ ]/>")  # not as the serialiser writes one
# Each kind of change that a rewriting can make, as a property of the document that the
# rewritten document keeps or loses: (it has it, the rewritten one still has it).
KEPT = {
    rewriting.DECLARATION: (lambda d: d.lstrip(b"\xef\xbb\xbf").startswith(b"<?xml"),
                            lambda d: d.startswith(b"<?xml")),
    rewriting.BOM: (lambda d: d.startswith(b"\xef\xbb\xbf"),
                    lambda d: d.startswith(b"\xef\xbb\xbf")),
    rewriting.LINE_ENDS: (lambda d: b"\r" in d, lambda d: b"\r" in d),
    rewriting.OUTSIDE: (lambda d: d.endswith(b"\n"), lambda d: d.endswith(b"\n")),
    rewriting.REFERENCES: (lambda d: b"&#" in d, lambda d: b"&#" in d),
    rewriting.QUOTES: (lambda d: b"='" in d, lambda d: b"='" in d),
    rewriting.EMPTY: (EMPTY.search, EMPTY.search),
    rewriting.COMMENTS: (lambda d: b"<!--" in d, lambda d: b"<!--" in d),
    rewriting.ORDER: (lambda d: b'z="1" a="2"' in d, lambda d: b'z="1" a="2"' in d),
}
SAID = dict((said, kind) for kind, said in rewriting.SAID)
REWRITING = re.compile(r"rewriting: (.*): (\d+) of (\d+) documents? \(such as (.*)\)$")
OBJECT = b"<object><name>%s</name></object>"


def annotation(label, head=b"", tail=b"", attributes=b"", folder=b"VOC", line=b""):
    return (head + b"<annotation%s>%s<folder>%s</folder>%s" % (attributes, line, folder, line)
            + OBJECT % label + line + b"</annotation>" + tail)


def in_memory(path):
    """The bytes that check, on the host under test, writes in memory of a document."""
    code = ("import os, sys; sys.path.insert(0, sys.argv[1])\n"
            "from quorvel_command import documents, rewriting\n"
            "folder, entry = os.path.split(sys.argv[2])\n"
            "os.write(1, rewriting.written(documents.read(folder, entry).tree))")
    return subprocess.run([harness.HOST.interpreter, "-c", code, str(harness.REPO / "bin"),
                           str(path)], env=harness.host_env(), capture_output=True,
                          check=True).stdout


class Rewriting(RunCase):
    def test_what_check_says_a_rewrite_changes_is_what_the_run_changes(self):
        # (case, the document, given the label; the kinds of change that check reports)
        utf16 = '<?xml version="1.0" encoding="UTF-16"?><annotation><name>%s</name></annotation>'
        cases = [
            ("the serialiser's own form", lambda label: annotation(label), set()),
            ("a declaration", lambda label: annotation(
                label, head=b'<?xml version="1.0" ?>\n'), {rewriting.DECLARATION}),
            ("a byte order mark and a line end at the end", lambda label: annotation(
                label, head=b"\xef\xbb\xbf", tail=b"\n"), {rewriting.BOM, rewriting.OUTSIDE}),
            ("CRLF", lambda label: annotation(label, line=b"\r\n", tail=b"\r\n"),
             {rewriting.LINE_ENDS, rewriting.OUTSIDE}),
            ("character references", lambda label: annotation(
                label, folder=b"caf&#233; &#x26; 1 > 0"), {rewriting.REFERENCES}),
            ("single-quoted attributes", lambda label: annotation(
                label, attributes=b" verified='yes'"), {rewriting.QUOTES}),
            ("attributes out of order", lambda label: annotation(
                label, attributes=b' z="1" a="2"'), harness.on_host({rewriting.ORDER}, set())),
            ("empty elements", lambda label: annotation(label, folder=b"<a/><b></b>"),
             {rewriting.EMPTY}),
            ("comments", lambda label: annotation(label, head=b"<!-- by hand -->",
                                                  folder=b"<!-- x -->VOC"), {rewriting.COMMENTS}),
            ("UTF-16", lambda label: (utf16 % label.decode()).encode("utf-16"),
             {rewriting.BOM, rewriting.DECLARATION, rewriting.ENCODING}),
        ]
        for case, document, expected in cases:
            with self.subTest(case=case):
                self.reset()
                # a.xml is rewritten; k.xml, the same but for its label, is copied.
                src = self.dataset({"a.xml": document(b"dog"), "k.xml": document(b"cat")})
                source = document(b"dog")
                done = quorvel("check", str(src), str(self.tmp / "out"), "dog", "canine")
                reported = {}
                for line in done.out:
                    match = REWRITING.match(line)
                    if match:
                        self.assertEqual(match.group(2, 3, 4), ("1", "1", "a.xml"), line)
                        reported[SAID[match.group(1)]] = line
                self.assertEqual(set(reported), expected, done.out)
                self.assertEqual("rewriting: nothing but labels changes in 1 of 1 document"
                                 in done.out, not expected, done.out)
                result = harness.load([str(src), str(self.tmp / "out"), "dog", "canine"])
                self.assertSucceeded(result)
                written = (self.tmp / "out" / "Annotations" / "a.xml").read_bytes()
                self.assertEqual((self.tmp / "out" / "Annotations" / "k.xml").read_bytes(),
                                 document(b"cat"))
                for kind, (has, keeps) in KEPT.items():
                    if has(source):
                        self.assertEqual(bool(keeps(written)), kind not in expected, kind)
                # With the label mapped to itself the run writes what check writes in memory.
                self.reset_out()
                result = harness.load([str(src), str(self.tmp / "out"), "dog", "dog"])
                written = (self.tmp / "out" / "Annotations" / "a.xml").read_bytes()
                self.assertEqual(in_memory(src / "Annotations" / "a.xml"), written)
                self.assertEqual(rewriting.changes(source, written), expected)

    def test_a_label_mapped_to_itself(self):
        # a.xml changes in its last line end only, b.xml not at all, c.xml in a label.
        src = self.dataset({"a.xml": doc("dog") + b"\n", "b.xml": doc("dog"),
                            "c.xml": doc("dog", "cat"), "d.xml": doc("bird")})
        done = quorvel("check", str(src), str(self.tmp / "out"), "dog|cat", "dog|feline")
        self.assertEqual(done.out, [
            "4 entries: 3 rewritten, 1 copied", '"dog" -> "dog": 3 elements in 3 documents',
            '"cat" -> "feline": 1 element in 1 document',
            'note: "dog" -> "dog" replaces the label by itself; of the 3 documents that hold it, '
            "2 are rewritten with no label changed (1 of them byte for byte as it was), and 1 "
            "has other labels replaced too",
            "rewriting: %s: 1 of 3 documents (such as a.xml)" % dict(rewriting.SAID)[
                rewriting.OUTSIDE],
            "rewriting: nothing but labels changes in 2 of 3 documents"])
        result = harness.load([str(src), str(self.tmp / "out"), "dog|cat", "dog|feline"])
        self.assertEqual(result.attrs["count"], 3)
        out = self.tmp / "out" / "Annotations"
        self.assertEqual([(out / name).read_bytes() for name in ["a.xml", "b.xml"]],
                         [doc("dog"), doc("dog")])
        self.assertEqual(names_in_out(self.tmp / "out", "c.xml"), ["dog", "feline"])

    def reset_out(self):
        shutil.rmtree(self.tmp / "out", ignore_errors=True)


class NeverBlocked(RunCase):
    """Documents that labels and check report without opening them, or without handing
    them to a parser that would expand their entities without limit."""

    def test_a_fifo_and_nested_entities(self):
        src = self.dataset({"a.xml": doc("dog"), "q.txt": b"", "bomb.xml": BOMB,
                            "entity.xml": SMALL_ENTITY})
        annotations = src / "Annotations"
        os.mkfifo(str(annotations / "p.xml"))
        os.mkfifo(str(annotations / "r.txt"))  # the run reads r.xml, which isn't there
        os.mkfifo(str(annotations / "q.xml"))  # the run reads q.xml for q.txt too
        order = [os.path.splitext(n)[0] for n in os.listdir(annotations)]
        done = quorvel("check", str(src), str(self.tmp / "out"), "dog", "canine", timeout=60,
                       preexec_fn=limited_memory())
        self.assertEqual(done.status, 1)
        fifo = "line %d: %%s.xml is a FIFO, not a regular file: the run would wait there " \
               "forever" % steps.line("parse")
        bomb = ("line %d: bomb.xml is not well-formed XML (limit on input amplification "
                "factor" if harness.HOST.py3 else "line %d: bomb.xml declares entities in "
                "its DOCTYPE, which this host's parser expands without limit: the run may "
                "exhaust memory here") % steps.line("parse")
        expected = {"p": fifo % "p", "q": fifo % "q", "bomb": bomb,
                    "r": "line %d: no r.xml in %s: the entry r.txt is a file, not a document"
                         % (steps.line("parse"), annotations)}
        if not harness.HOST.py3:
            expected["entity"] = ("line %d: entity.xml declares entities in its DOCTYPE, "
                                  "which this host's parser expands without limit: the run may "
                                  "exhaust memory here" % steps.line("parse"))
        stops = [line for line in done.out if re.match(r"(the run would stop at )?entry ", line)]
        named = [(k, stem) for k, stem in enumerate(order, 1) if stem in expected]
        self.assertEqual(len(stops), len(named), done.out)
        for line, (k, stem) in zip(stops, named):
            self.assertIn("entry %d/%d (%s), %s" % (k, len(order), stem, expected[stem]), line)
        warning = [line for line in done.out if line.startswith("warning:")]
        if harness.HOST.py3:
            self.assertEqual(warning, [
                "warning: 2 documents declare entities in their DOCTYPE (%s): on Python 2.7 "
                "the run expands them without limit, and may exhaust memory"
                % ", ".join(s + ".xml" for s in order if s in ("bomb", "entity"))])
        else:
            self.assertEqual(warning, [])

        done = quorvel("labels", str(src), timeout=60, preexec_fn=limited_memory())
        self.assertEqual(done.status, 1)
        if harness.HOST.py3:
            self.assertEqual(done.out, ['2\t"dog"\tobject 2'])  # a.xml, and entity.xml
        else:
            self.assertEqual(done.out, ['1\t"dog"\tobject 1'])
        unreadable = sorted(line.split(":")[1].strip() for line in done.err
                            if line.startswith("unreadable: "))
        self.assertEqual(unreadable, sorted(["p.xml", "q.txt", "q.xml", "r.txt", "bomb.xml"]
                                            + ([] if harness.HOST.py3 else ["entity.xml"])))
        self.assertIn("unreadable: p.xml: p.xml is a FIFO, not a regular file (a run would "
                      "wait there forever)", done.err)


if __name__ == "__main__":
    unittest.main()
