"""Labels outside ASCII: matched by character, written as valid UTF-8 (on 2.7 the
arguments are byte strings and meet the parser's unicode texts as UTF-8; on 3 both
are text already)."""

import unittest

import harness
from case import RunCase
from harness import names_in


def utf8_doc(*labels):
    objects = "".join("<object><name>%s</name></object>" % label for label in labels)
    return ('<?xml version="1.0" encoding="utf-8"?>\n<annotation>%s</annotation>\n'
            % objects).encode("utf-8")


class Utf8Labels(RunCase):
    def test_both_directions_and_mixed_documents(self):
        # (document labels, FROM, TO, labels written or None for a byte-for-byte copy)
        cases = [
            (["狗", "dog"], "狗", "canine", ["canine", "dog"]),
            (["dog"], "dog", "狗", ["狗"]),
            (["狗"], "狗", "犬", ["犬"]),
            (["café", "cafe"], "café|cafe", "thé|tea", ["thé", "tea"]),
            (["狗", "cat", "猫"], "狗|cat", "dog|猫", ["dog", "猫", "猫"]),
            (["狗"], "猫|狗|狗", "a|b|c", ["b"]),
            (["dog"], "狗", "dog", None),
            (["狗 "], "狗", "dog", None),
        ]
        for labels, from_labels, to_labels, written in cases:
            with self.subTest(labels=labels, from_labels=from_labels, to_labels=to_labels):
                data = utf8_doc(*labels)
                result, out, _ = self.run_on({"s.xml": data}, from_labels, to_labels)
                self.assertSucceeded(result)
                self.assertNotIn(b"Warning", result.stderr)
                self.assertEqual(result.attrs["from_labels"], from_labels.split("|"))
                self.assertEqual(result.attrs["to_labels"], to_labels.split("|"))
                document = out["Annotations/s.xml"]
                if written is None:
                    self.assertEqual(document, data)
                    self.assertEqual(result.lines[0], "1/1 s ignore")
                else:
                    document.decode("utf-8")  # valid UTF-8 throughout
                    self.assertEqual(names_in(document), written)
                    self.assertEqual(result.lines[0], "1/1 s renamed")
                self.assertEqual(result.lines[2], "total %d files renamed" % (written is not None))
                self.reset()

    def test_a_replacement_that_is_not_utf8_fails_at_the_assignment(self):
        # Python 3 keeps the undecodable byte as an escape, which can't be encoded.
        src = self.dataset({"s.xml": utf8_doc("dog")})
        result = harness.load([str(src), str(self.tmp / "out"), b"dog", b"caf\xe9"])
        self.assertFailedAt(result, harness.on_host("UnicodeDecodeError", "UnicodeEncodeError"),
                            "replace_label")
        self.assertEqual(result.attrs["to_labels"], ["caf\udce9"])
        self.assertEqual(harness.snapshot(self.tmp / "out"),
                         {"Annotations": None, "JPEGImages": None})
        self.assertEqual(result.stdout, b"")

    def test_a_replacement_that_xml_does_not_allow_fails_at_the_assignment(self):
        # Written raw, such a label would make a document that the next run can't read.
        # (TO, what the message names: the label as the host shows it, and the character)
        cases = [(b"a\x01b", "'a\\x01b' holds U+0001"),
                 (b"\x1f", "'\\x1f' holds U+001F"),
                 (b"tab\tthen\x0b", "'tab\\tthen\\x0b' holds U+000B"),
                 ("\ufffe".encode("utf-8"), harness.on_host("'\\xef\\xbf\\xbe'", "'\\ufffe'")
                  + " holds U+FFFE"),
                 ("狗\uffff".encode("utf-8"),
                  harness.on_host("'\\xe7\\x8b\\x97\\xef\\xbf\\xbf'", "'狗\\uffff'")
                  + " holds U+FFFF")]
        for to_labels, named in cases:
            with self.subTest(to_labels=to_labels):
                src = self.dataset({"s.xml": utf8_doc("dog"), "t.xml": utf8_doc("cat")})
                result = harness.load([str(src), str(self.tmp / "out"), b"cat|dog",
                                       b"x|" + to_labels])
                self.assertFailedAt(result, "ValueError", "replace_label")
                self.assertEqual(result.exception.message,
                                 "the replacement %s, which XML does not allow" % named)
                # Nothing of the entry is written; an entry before it is complete.
                done = [line.split()[1] for line in result.progress]
                self.assertEqual(result.attrs["basename"], "s")
                self.assertNotIn("Annotations/s.xml", harness.snapshot(self.tmp / "out"))
                self.assertEqual(done, ["t"] if "t" in done else [])
                self.reset()

    def test_tab_lf_and_cr_are_allowed(self):
        result, out, _ = self.run_on({"s.xml": utf8_doc("dog")}, "dog", "a\tb\nc\rd")
        self.assertSucceeded(result)
        self.assertIn(b"<name>a\tb\nc\rd</name>", out["Annotations/s.xml"])


if __name__ == "__main__":
    unittest.main()
