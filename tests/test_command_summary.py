"""What the command says after a run, on standard error and in --report FILE, held to
what the run did: its lines, and the labels of the documents it read."""

import json
import os
import re
import unittest

import harness
from case import RunCase
from command import quorvel, untimed
from harness import doc

PROGRESS = re.compile(r"^\d+/\d+ ")
SUMMARY = re.compile(r"^quorvel: (\d+) documents? rewritten, (\d+) copied; (\d+) images? "
                     r"copied; \d+\.\d\d s$")


def held(documents, label):
    """[elements, documents] of a label in the documents {name: bytes}, as the run's
    parse reads their <name> elements."""
    counts = [harness.names_in(data).count(label) for data in documents.values()]
    return [sum(counts), sum(1 for n in counts if n)]


class SummaryAfterARun(RunCase):
    def test_the_summary_says_what_the_run_did(self):
        plain = {"a.xml": doc("dog", "cat", "dog"), "b.xml": doc("bird"), "c.xml": doc("cat")}
        # Documents whose <name> elements don't all stand plainly in their bytes: read as
        # the run reads them.
        odd = {
            "comment.xml": b"<annotation><!-- <name>dog</name> --><object><name>cat</name>"
                           b"</object></annotation>",
            "cdata.xml": b"<annotation><object><name><![CDATA[dog]]></name></object>"
                         b"</annotation>",
            "reference.xml": b"<annotation><object><name>d&#111;g</name></object>"
                             b"<object><name>a&amp;b</name></object></annotation>",
            "latin1.xml": b'<?xml version="1.0" encoding="ISO-8859-1"?><annotation><object>'
                          b'<name>caf\xe9</name></object></annotation>',
            "namespace.xml": b'<annotation xmlns="urn:x"><object><name>dog</name></object>'
                             b'</annotation>',
            "nested.xml": b"<annotation><object><name>dog<b/></name></object></annotation>",
            "crlf.xml": b"<annotation><object><name>dog\r\n</name></object></annotation>",
        }
        # (case, documents, FROM, TO)
        cases = [
            ("plain", plain, "dog|persn|cat", "canine|human|feline"),
            ("plain, a label mapped to itself", plain, "bird|dog", "bird|canine"),
            ("read as the run reads", dict(plain, **odd), "dog|a&b|café|wolf",
             "canine|x|coffee|lupine"),
        ]
        for case, documents, from_labels, to_labels in cases:
            with self.subTest(case=case):
                self.reset()
                self.dataset(documents)
                done = quorvel("in", "out", from_labels, to_labels, "--report", "report.json",
                               cwd=str(self.tmp))
                self.assertEqual(done.status, 0, done.err)
                renamed = sum(1 for line in done.out if PROGRESS.match(line) and
                              line.endswith(" renamed"))
                ignored = sum(1 for line in done.out if PROGRESS.match(line) and
                              line.endswith(" ignore"))
                expected, mappings, never = [], [], []
                for old, new in zip(from_labels.split("|"), to_labels.split("|")):
                    elements, documents_ = held(documents, old)
                    mappings.append({"from": old, "to": new, "elements": elements,
                                     "documents": documents_})
                    if documents_:
                        expected.append('quorvel: "%s" -> "%s": %d element%s in %d document%s'
                                        % (old, new, elements, "s" * (elements != 1),
                                           documents_, "s" * (documents_ != 1)))
                    else:
                        never.append(old)
                expected += ['quorvel: warning: never seen: "%s": no document holds it '
                             '(quorvel check says what may be meant)' % old for old in never]
                self.assertEqual(untimed(done.err[:-1]), expected)
                self.assertEqual([int(n) for n in SUMMARY.match(done.err[-1]).groups()],
                                 [renamed, ignored, len(documents)], done.err[-1])
                report = json.loads((self.tmp / "report.json").read_text())
                self.assertIsInstance(report.pop("seconds"), float)
                self.assertEqual(report, {
                    "complete": True, "entries": len(documents), "documents_rewritten": renamed,
                    "documents_copied": ignored, "images_copied": len(documents),
                    "mappings": mappings, "never_seen": never, "stopped": None})
                # --quiet: nothing on standard error, the same report.
                os.remove(str(self.tmp / "report.json"))
                quiet = quorvel("in", "out2", from_labels, to_labels, "--quiet", "--report",
                                "report.json", cwd=str(self.tmp))
                self.assertEqual((quiet.status, quiet.out, quiet.err), (0, done.out, []))
                again = json.loads((self.tmp / "report.json").read_text())
                again.pop("seconds")
                self.assertEqual(again, report)

    def test_the_report_of_a_run_that_stopped(self):
        documents = {"a.xml": doc("dog"), "b.xml": doc("cat"), "c.xml": doc("dog"),
                     "d.xml": doc("dog")}
        order = [os.path.splitext(name)[0] for name in sorted(documents)]
        self.dataset(documents, images={"a.jpg": b"", "b.jpg": b"", "d.jpg": b""})
        done = quorvel("in", "out", "dog", "canine", "--force", "--report", "report.json",
                       cwd=str(self.tmp))
        self.assertEqual(done.status, 1)
        annotations = self.tmp / "in" / "Annotations"
        listing = [os.path.splitext(n)[0] for n in os.listdir(str(annotations))]
        k = listing.index("c") + 1
        report = json.loads((self.tmp / "report.json").read_text())
        report.pop("seconds")
        before = [documents[name + ".xml"] for name in listing[:k]]
        rewritten = sum(1 for data in before if b"dog" in data)
        self.assertEqual(report, {
            "complete": False, "entries": len(order), "documents_rewritten": rewritten,
            "documents_copied": k - rewritten, "images_copied": k - 1,
            "mappings": [{"from": "dog", "to": "canine", "elements": rewritten,
                          "documents": rewritten}],
            "never_seen": [] if rewritten else ["dog"],
            "stopped": {"where": "entry", "entry": k, "stem": "c", "line": 54,
                        "step": "copy_image", "interrupted": False,
                        "message": done.err[0]}})
        # Standard error says where it stopped, as before: no summary after it.
        self.assertTrue(done.err[-1].startswith("  (--traceback"), done.err)


if __name__ == "__main__":
    unittest.main()
