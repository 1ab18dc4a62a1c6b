"""The command's native reading of the documents (quorvel_documents, beside the module)
held to its own reading in Python (QUORVEL_NATIVE=0): `labels` and `check` print the
same lines, on both streams, with the same status, for every kind of document, those
it reads and those it leaves to the Python reading."""

import os
import shutil
import subprocess
import unittest
from pathlib import Path

import harness
from case import RunCase
from command import LATIN1, quorvel
from harness import doc

# Documents that the native reader reads, and those it leaves to the Python reading.
CRLF = b'<?xml version="1.0"?>\r\n<annotation>\r\n\t<object><name>dog</name></object>\r\n' \
       b'</annotation>\r\n'
MARKUP = (b"<annotation><size w='1'  h=\"2\"/><owner><name>dog</name></owner>"
          b'<object b="2" a="1"><name>cat</name><pose></pose></object>'
          b"<object><name>d&#111;g</name><part><name><![CDATA[cat]]></name></part></object>"
          b'<v t="a\tb\nc">x &gt; y &amp; z</v></annotation>')
NESTED = b"<name>dog<name>cat<name>dog</name></name><x><name/></x></name>"
BLANKS = b"<annotation><object><name> dog</name></object><object><name>\n</name>" \
         b"<name></name><name/></object></annotation>"
UNICODE = u"<annotation><object><name>\u72d7</name></object><object><name>Hund \u00df" \
          u"</name></object><object><name>\U0001F415</name></object></annotation>"
COMMENTS = b"<?xml version='1.0'?><!-- head --><annotation><?pi x?><object><name>d<!-- -->og" \
           b"</name></object></annotation><!-- tail -->\n"


def deep(levels):
    return (b"<annotation>" + b"<a>" * levels + b"<name>dog</name>" + b"</a>" * levels
            + b"</annotation>")


CASES = {
    "plain": {"a.xml": doc("dog", "cat"), "b.xml": doc("bird"), "c.xml": doc("dog")},
    "changed": {"a.xml": doc("dog", declaration=True), "b.xml": CRLF, "c.xml": MARKUP,
                "d.xml": doc("cat", "Dog", "dog ")},
    "malformed": {"a.xml": doc("dog"), "b.xml": b"<annotation><name>dog</annotation>",
                  "c.xml": b"", "d.xml": b"<a/><b/>", "e.xml": b'<a x="1" x="2"/>',
                  "f.xml": b"<a>\xff\xfe</a>", "g.xml": b"<a>&undefined;</a>"},
    "doctype": {"a.xml": doc("dog"),
                "b.xml": b'<!DOCTYPE annotation [<!ENTITY d "dog">]>'
                         b"<annotation><object><name>&d;</name></object></annotation>",
                "c.xml": b"<!DOCTYPE annotation><annotation><name>cat</name></annotation>"},
    "encodings": {"a.xml": doc("dog"), "b.xml": LATIN1,
                  "c.xml": u'<?xml version="1.0" encoding="ISO-8859-1"?><annotation><name>'
                           u"d\u00e9g</name></annotation>".encode("latin-1"),
                  "d.xml": u"<annotation><name>dog</name></annotation>".encode("utf-16"),
                  "e.xml": u'<?xml version="1.0" encoding="windows-1252"?><annotation><name>'
                           u"\u20acdog</name></annotation>".encode("cp1252"),
                  "f.xml": b"\xef\xbb\xbf" + doc("cat"), "g.xml": UNICODE.encode("utf-8")},
    "namespaces": {"a.xml": doc("dog"),
                   "b.xml": b'<annotation xmlns="urn:x"><object><name>dog</name></object>'
                            b"</annotation>",
                   "c.xml": b'<annotation xmlns:p="urn:p"><p:name>cat</p:name>'
                            b'<object p:a="1"><name>dog</name></object></annotation>',
                   "d.xml": b"<annotation><a:name>dog</a:name></annotation>"},
    "comments": {"a.xml": COMMENTS, "b.xml": doc("cat")},
    "nested": {"a.xml": NESTED, "b.xml": doc("dog")},
    "empty name": {"a.xml": BLANKS, "b.xml": doc(None, "dog")},
    "deep": {"a.xml": deep(60), "b.xml": deep(150), "c.xml": doc("cat")},
    "entries": {"a.xml": doc("dog"), "notes.txt": b"x", ".DS_Store": b"\0", "b.XML": doc("cat"),
                "a.txt": b"y"},
    # What rewriting changes, in the shapes the native reader tells and beside them.
    "rewriting": {"a.xml": doc("dog") + b"\n", "b.xml": b" \t\n" + doc("dog") + b"\r\n",
                  "c.xml": b'<?xml version="1.0" encoding="UTF-8"?>' + doc("dog"),
                  "d.xml": b"<?xml version='1.0' encoding = 'ascii' standalone='yes'?>\n\n"
                           + doc("cat") + b"\n",
                  "e.xml": b"<?xml version='1.0'?>" + doc("dog") + b" ",
                  "f.xml": b'<?xml version="1.0" encoding="latin-1"?>' + doc("dog"),
                  "g.xml": b"<?xml-stylesheet href='x'?>" + doc("dog"),
                  "h.xml": b"<annotation><object><name>dog</name></object><v>a&#13;b</v>"
                           b"</annotation>",
                  "i.xml": b"<annotation><object><name>dog</name></object><e></e></annotation>",
                  "j.xml": doc("dog") + b"<!-- after -->", "k.xml": doc("dog"),
                  "l.xml": b"<?xml version='1.0' encoding='utf-8' x='>'?>" + doc("dog"),
                  "m.xml": b"<?xml\tversion='1.0'encoding='utf8'?>" + doc("cat", "dog")},
    # Images that the run can't copy, beside those it can.
    "images": {"a.xml": doc("dog"), "b.xml": doc("cat"), "c.xml": doc("dog"),
               "d.xml": doc("bird"), "e.xml": doc("dog"), "f.xml": doc("cat"),
               "g.xml": doc("dog")},
}
MAPPING = ["-m", "dog=canine", "-m", "cat=feline", "-m", u"\u72d7=hound", "-m", "bird=bird"]


def odd_images(src):
    """The images of the "images" case: missing, a folder, a FIFO, a link to nothing,
    empty, and a link to a regular file."""
    images = src / "JPEGImages"
    (images / "b.jpg").unlink()
    (images / "c.jpg").unlink()
    (images / "c.jpg").mkdir()
    (images / "d.jpg").unlink()
    os.mkfifo(str(images / "d.jpg"))
    (images / "e.jpg").unlink()
    (images / "e.jpg").symlink_to("nothing.jpg")
    (images / "f.jpg").write_bytes(b"")
    (images / "g.jpg").unlink()
    (images / "g.jpg").symlink_to("a.jpg")


class NativeReading(RunCase):
    @classmethod
    def setUpClass(cls):
        probe = subprocess.run([harness.HOST.interpreter, "-c", "import quorvel_documents"],
                               env=harness.host_env(), capture_output=True)
        if probe.returncode != 0:
            raise AssertionError("the build made no reader beside the module: %s"
                                 % probe.stderr.decode("utf-8", "replace"))

    def same(self, *arguments):
        """The command's lines with the native reader and without it."""
        native = quorvel(*arguments)
        python = quorvel(*arguments, env={"QUORVEL_NATIVE": "0"})
        self.assertEqual((native.status, native.out, native.err),
                         (python.status, python.out, python.err), arguments)
        return native

    def same_on(self, src, out):
        self.same("labels", str(src))
        self.same("labels", str(src), "--json")
        self.same("check", str(src), str(out), *MAPPING)
        self.same("check", str(src), str(out), "dog|nothing", "canine|x")
        # Labels mapped by themselves, or to what the run can't write.
        self.same("check", str(src), str(out), "-m", "dog=dog", "-m", "cat=fe\x01line")

    def test_each_kind_of_document(self):
        for name, documents in CASES.items():
            with self.subTest(name):
                self.reset()
                src = self.dataset(documents)
                if name == "entries":
                    (src / "Annotations" / "folder.xml").mkdir()
                    (src / "Annotations" / "gone.txt").write_bytes(b"")
                if name == "images":
                    odd_images(src)
                self.same_on(src, self.tmp / "out")

    def test_an_existing_out_and_many_documents(self):
        # More documents than the reader reads at a time, and OUT already there.
        documents = {"%05d.xml" % k: doc("dog" if k % 3 else "cat", "bird") for k in range(4200)}
        documents["02000.xml"] = b"<broken>"
        src = self.dataset(documents)
        (self.tmp / "out" / "Annotations").mkdir(parents=True)
        (self.tmp / "out" / "Annotations" / "00001.xml").write_bytes(b"old")
        done = self.same("check", str(src), str(self.tmp / "out"), *MAPPING)
        self.assertIn("02000", "\n".join(done.out))
        self.same("labels", str(src))

    def test_many_entries_into_a_new_out(self):
        # Entries that the native reader adds up, beside those it gives, over several
        # batches: the first document of each change named by its position in the listing.
        documents = {}
        for k in range(5000):
            documents["%05d.xml" % k] = [doc("dog", declaration=True), doc("dog", "bird") + b"\n",
                                         doc("cat")][k % 3]
            if k % 13 == 5:  # given: the reader leaves its declaration to the command
                documents["%05d.xml" % k] = b'<?xml version="1.0" encoding="latin-1"?>' \
                    + doc("dog", "bird")
        documents["04321.xml"] = doc("dog").replace(b"<object>", b"\r\n<object>")
        documents["00700.xml"] = b"<broken>"
        src = self.dataset(documents)
        for k in range(0, 5000, 11):
            (src / "JPEGImages" / ("%05d.jpg" % k)).unlink()
        for arguments in (MAPPING, ["dog", "canine"], ["-m", "dog=dog", "-m", "bird=Bird"]):
            with self.subTest(arguments):
                done = self.same("check", str(src), str(self.tmp / "out"), *arguments)
                self.assertIn("00700", "\n".join(done.out))

    def test_into_an_out_that_stands(self):
        # OUT's folders there already: an entry is added up only where nothing stands at
        # its files' places; a folder of OUT that is a file stops every entry.
        documents = {"%04d.xml" % k: doc("dog" if k % 2 else "cat") for k in range(700)}
        src = self.dataset(documents)
        out = self.tmp / "out"

        def held():
            (out / "Annotations").mkdir(parents=True)
            (out / "Annotations" / "0003.xml").write_bytes(b"old")
            (out / "Annotations" / "stale.xml").write_bytes(b"old")
            (out / "Annotations" / "0005.xml").symlink_to("nothing.xml")
            os.mkfifo(str(out / "Annotations" / "0007.xml"))
            (out / "JPEGImages").mkdir()
            (out / "JPEGImages" / "0600.jpg").mkdir()
            (out / "JPEGImages" / "0601.jpg").symlink_to("nothing.jpg")
            (out / "JPEGImages" / "0602.jpg").write_bytes(b"old")

        def images_a_file():
            (out / "Annotations").mkdir(parents=True)
            out.joinpath("JPEGImages").write_bytes(b"")

        shapes = {"empty folders": lambda: [(out / d).mkdir(parents=True)
                                            for d in ("Annotations", "JPEGImages")],
                  "only Annotations": lambda: (out / "Annotations").mkdir(parents=True),
                  "files in the way": held,
                  "JPEGImages a file": images_a_file}
        for name, make in shapes.items():
            with self.subTest(name):
                shutil.rmtree(str(out), ignore_errors=True)
                make()
                self.same("check", str(src), str(out), *MAPPING)

    def test_the_corpus(self):
        # Real annotation documents, where QUORVEL_CORPUS names a folder of datasets.
        corpus = Path(os.environ.get("QUORVEL_CORPUS", "") or "/nonexistent")
        sets = sorted(p for p in corpus.glob("*") if (p / "Annotations").is_dir())
        if not sets:
            raise unittest.SkipTest("no corpus (QUORVEL_CORPUS)")
        for src in sets:
            with self.subTest(src.name):
                self.same_on(src, self.tmp / "out")


if __name__ == "__main__":
    unittest.main()
