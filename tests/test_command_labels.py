"""`quorvel labels`: every label of a dataset with where its <name> elements sit (under
<object>, under <part>, elsewhere), as text and as JSON; what it can't read."""

import json
import unittest

from case import RunCase
from command import LATIN1, quorvel
from harness import doc

OWNER = (b"<annotation><owner><name>Jane</name></owner><source><name>dog</name></source>"
         b"<object><name>dog</name><part><name>hand</name></part></object>"
         b"<object><name>Jane</name></object></annotation>")


class Labels(RunCase):
    def test_counts_most_frequent_first_then_by_text(self):
        src = self.dataset({"a.xml": doc("dog", "cat", None, "dog "),
                            "b.xml": b"<name>dog<x><name>\tcat</name><name>cat</name></x></name>",
                            "c.xml": doc("狗", "bird", "", "Dog")})
        done = quorvel("labels", str(src))
        self.assertEqual((done.status, done.err), (0, [
            'note: "cat" (2) and "\\tcat" (1) differ only in blanks: a run maps only the exact '
            'text it is given',
            'note: "dog" (2), "Dog" (1) and "dog " (1) differ only in case and blanks: a run maps '
            'only the exact text it is given',
            'note: 3 labels sit outside <object> and <part> (under (root), x): "cat", "dog", '
            '"\\tcat"; a run that maps one changes it there too']))
        # An empty <name></name> has no text, as the parser reads it.
        self.assertEqual(done.out, ['2\t"cat"\tobject 1, x 1', '2\t"dog"\tobject 1, (root) 1',
                                    '1\t"\\tcat"\tx 1', '1\t"Dog"\tobject 1',
                                    '1\t"bird"\tobject 1', '1\t"dog "\tobject 1',
                                    '1\t"狗"\tobject 1', "2\t(no text)\tobject 2"])

    def test_where_each_label_sits(self):
        src = self.dataset({"a.xml": OWNER, "b.xml": doc("dog")})
        done = quorvel("labels", str(src))
        self.assertEqual(done.status, 0)
        self.assertEqual(done.out, ['3\t"dog"\tobject 2, source 1', '2\t"Jane"\tobject 1, owner 1',
                                    '1\t"hand"\tpart 1'])
        self.assertEqual(done.err, ['note: 2 labels sit outside <object> and <part> (under '
                                    'owner, source): "dog", "Jane"; a run that maps one changes '
                                    'it there too'])
        done = quorvel("labels", str(src), "--json")
        self.assertEqual((done.status, done.err), (0, []))
        self.assertEqual(json.loads(done.stdout.decode("utf-8")), {
            "entries": 2, "declare_entities": [], "unreadable": [], "variants": [],
            "labels": [
                {"label": "dog", "count": 3, "object": 2, "part": 0, "elsewhere": {"source": 1}},
                {"label": "Jane", "count": 2, "object": 1, "part": 0, "elsewhere": {"owner": 1}},
                {"label": "hand", "count": 1, "object": 0, "part": 1, "elsewhere": {}}],
            "no_text": {"count": 0, "object": 0, "part": 0, "elsewhere": {}}})

    def test_variants_and_many_names_outside_objects(self):
        nfc, nfd = "caf\u00e9", "cafe\u0301"
        owners = b"".join(b"<owner><name>owner %d</name></owner>" % k for k in range(7))
        src = self.dataset({"a.xml": doc("car", "Car", "car", nfc, nfd, "dining table",
                                         "diningtable", "dining table"),
                            "b.xml": b"<annotation>%s</annotation>" % owners})
        done = quorvel("labels", str(src))
        self.assertEqual((done.status, done.err), (0, [
            'note: "car" (2) and "Car" (1) differ only in case: a run maps only the exact text it '
            'is given',
            'note: "dining table" (2) and "diningtable" (1) differ only in blanks: a run maps only '
            'the exact text it is given',
            'note: "%s" (1) and "%s" (1) differ only in Unicode form (NFC/NFD): a run maps only '
            'the exact text it is given' % (nfd, nfc),
            'note: 7 labels sit outside <object> and <part> (under owner): "owner 0", "owner 1", '
            '"owner 2", "owner 3", "owner 4" and 2 more; a run that maps one changes it there '
            'too']))
        done = quorvel("labels", str(src), "--json")
        self.assertEqual(json.loads(done.stdout)["variants"], [
            {"labels": ["car", "Car"], "differ_in": ["case"]},
            {"labels": ["dining table", "diningtable"], "differ_in": ["blanks"]},
            {"labels": [nfd, nfc], "differ_in": ["Unicode form"]}])

    def test_unreadable_entries_are_reported_and_the_rest_counted(self):
        src = self.dataset({"a.xml": doc("dog"), "notes.txt": b"x", "bad.xml": b"<a>",
                            "empty.xml": b""})
        (src / "Annotations" / "sub").mkdir()
        done = quorvel("labels", str(src))
        self.assertEqual((done.status, done.out), (1, ['1\t"dog"\tobject 1']))
        annotations = str(src / "Annotations")
        self.assertEqual(sorted(done.err), sorted([
            "unreadable: bad.xml: bad.xml is not well-formed XML (no element found: line 1, "
            "column 3)",
            "unreadable: empty.xml: empty.xml is empty",
            "unreadable: notes.txt: no notes.xml in %s: the entry notes.txt is a file, not a "
            "document" % annotations,
            "unreadable: sub: no sub.xml in %s: the entry sub is a folder, not a document"
            % annotations]))
        done = quorvel("labels", str(src), "--json")
        self.assertEqual(sorted(u["entry"] for u in json.loads(done.stdout)["unreadable"]),
                         ["bad.xml", "empty.xml", "notes.txt", "sub"])

    def test_a_document_that_the_parse_cannot_decode(self):
        # Latin-1 without a declaration: on 2.7 the parse stops in the builder's decoding
        # (UnicodeDecodeError), on 3 in expat (ParseError); either way, the entry is named.
        src = self.dataset({"a.xml": doc("dog"), "latin.xml": LATIN1})
        done = quorvel("labels", str(src))
        self.assertEqual((done.status, done.out), (1, ['1\t"dog"\tobject 1']))
        self.assertEqual(len(done.err), 1, done.err)
        self.assertTrue(done.err[0].startswith("unreadable: latin.xml: latin.xml "), done.err)

    def test_a_missing_annotation_folder(self):
        done = quorvel("labels", str(self.tmp))
        self.assertEqual((done.status, done.out), (1, []))
        self.assertTrue(done.err[0].startswith("quorvel: %s can't be listed" %
                                               (self.tmp / "Annotations")), done.err)


if __name__ == "__main__":
    unittest.main()
