"""The relabeling pass: label substitution, written and copied documents, images,
entry names, the run state afterwards, and the failures that data brings."""

import os
import unittest

import harness
from case import RunCase
from harness import doc, line, names_in


class Substitution(RunCase):
    def test_mapping_rules(self):
        # (document labels, FROM, TO, labels written, changed)
        cases = [
            (["dog", "cat", "bird"], "dog|cat", "canine|feline", ["canine", "feline", "bird"],
             True),
            (["a"], "a|b|a", "x|y|z", ["x"], True),                     # first position wins
            (["a", "b"], "a|b", "b|c", ["b", "c"], True),               # no chaining
            (["a"], "a", "a", ["a"], True),                             # mapped to itself
            (["a"], "a", "x|y|z", ["x"], True),                         # TO longer than FROM
            (["b"], "a|b", "x|y", ["y"], True),
            (["Dog", " dog", "dog "], "dog", "x", None, False),         # exact match only
            ([None, "a"], "|a", "E|A", [None, "A"], True),              # empty text is skipped
            ([None], "", "x", None, False),
            (["x y"], "x y", "z", ["z"], True),                          # blanks belong to labels
            (["a"], "", "x", None, False),
        ]
        for labels, from_labels, to_labels, written, changed in cases:
            with self.subTest(labels=labels, from_labels=from_labels, to_labels=to_labels):
                data = doc(*labels)
                result, out, _ = self.run_on({"s.xml": data}, from_labels, to_labels)
                self.assertSucceeded(result)
                self.assertEqual(result.lines[0], "1/1 s " + ("renamed" if changed else "ignore"))
                self.assertEqual(result.attrs["count"], int(changed))
                if changed:
                    self.assertEqual(names_in(out["Annotations/s.xml"]), written)
                else:
                    self.assertEqual(out["Annotations/s.xml"], data)
                self.assertEqual(out["JPEGImages/s.jpg"], b"JPEG:s")
                self.reset()

    def test_name_elements_anywhere(self):
        cases = {
            "root": (b"<name>dog</name>", [b"<name>cat</name>"]),
            "deep": (b"<a><b><c><d><name>dog</name></d></c></b><name>dog</name></a>",
                     [b"<d><name>cat</name></d>", b"</b><name>cat</name>"]),
            "parts": (b"<annotation><object><name>person</name><part><name>dog</name></part>"
                      b"</object></annotation>", [b"<part><name>cat</name></part>"]),
            "text and children": (b"<a><name>dog<sub>dog</sub>tail</name></a>",
                                  [b"<name>cat<sub>dog</sub>tail</name>"]),
        }
        for case, (data, expected) in cases.items():
            with self.subTest(case=case):
                src = harness.write_dataset(self.tmp / case / "in", {"s.xml": data})
                result = harness.load([str(src), str(self.tmp / case / "out"), "dog", "cat"])
                self.assertSucceeded(result)
                written = (self.tmp / case / "out" / "Annotations" / "s.xml").read_bytes()
                for fragment in expected:
                    self.assertIn(fragment, written)

    def test_a_document_mapped_to_itself_is_written_from_the_tree(self):
        data = (b'<?xml version="1.0"?>\n<!-- kept only by a copy -->\n'
                b'<a>\n <name>dog</name>\n</a>\n')
        result, out, _ = self.run_on({"s.xml": data}, "dog", "dog")
        self.assertSucceeded(result)
        self.assertEqual(result.lines[:1], ["1/1 s renamed"])
        self.assertNotIn(b"kept only by a copy", out["Annotations/s.xml"])
        self.assertEqual(names_in(out["Annotations/s.xml"]), ["dog"])


class WrittenAndCopied(RunCase):
    def test_unchanged_documents_are_copied_byte_for_byte(self):
        documents = {
            "decl.xml": b'<?xml version="1.0" encoding="UTF-8"?>\r\n<!-- made by hand -->\r\n'
                        b"<annotation>\r\n\t<object>  <name>cat</name>\t</object>\r\n"
                        b"</annotation>",
            "pi.xml": b"<?xml-stylesheet href='x'?><a b='1'   c=\"2\"><name/><empty></empty></a>\n",
            "noname.xml": b"<annotation><folder>dog</folder></annotation>",
        }
        result, out, _ = self.run_on(documents, "dog", "canine")
        self.assertSucceeded(result)
        for name, data in documents.items():
            self.assertEqual(out["Annotations/" + name], data, name)
        self.assertEqual(result.attrs["count"], 0)

    def test_a_run_over_changed_and_unchanged_documents(self):
        documents = {"a.xml": doc("dog", "cat"), "b.xml": doc("bird"), "c.xml": doc("cat"),
                     "d.xml": doc(declaration=True)}
        result, out, order = self.run_on(documents, "dog|cat", "canine|feline")
        self.assertSucceeded(result)
        changed = {"a": ["canine", "feline"], "c": ["feline"]}
        self.assertEqual(sorted(out), ["Annotations"] + ["Annotations/%s.xml" % s for s in "abcd"]
                         + ["JPEGImages"] + ["JPEGImages/%s.jpg" % s for s in "abcd"])
        for stem in "abcd":
            written = out["Annotations/%s.xml" % stem]
            if stem in changed:
                self.assertEqual(names_in(written), changed[stem])
                written.decode("utf-8")
            else:
                self.assertEqual(written, documents[stem + ".xml"])
            self.assertEqual(out["JPEGImages/%s.jpg" % stem], b"JPEG:" + stem.encode())
        stems = [os.path.splitext(n)[0] for n in order]
        self.assertEqual(result.lines[:4],
                         ["%d/4 %s %s" % (k + 1, s, "renamed" if s in changed else "ignore")
                          for k, s in enumerate(stems)])
        # The run state afterwards: every value by name, the per-entry ones of the last entry.
        a, last = result.attrs, stems[-1]
        self.assertEqual(a["names"], order)
        self.assertEqual((a["num"], a["count"], a["i"]), (4, 2, 3))
        self.assertEqual((a["basename"], a["ext"]), (last, ".xml"))
        out_root, in_root = str(self.tmp / "out"), str(self.tmp / "in")
        self.assertEqual(a["xml_in_file"], in_root + "/Annotations/" + last + ".xml")
        self.assertEqual(a["xml_out_file"], out_root + "/Annotations/" + last + ".xml")
        self.assertEqual(a["jpg_in_file"], in_root + "/JPEGImages/" + last + ".jpg")
        self.assertEqual(a["jpg_out_file"], out_root + "/JPEGImages/" + last + ".jpg")
        self.assertEqual(a["found"], last in changed)
        self.assertEqual(a["tree"], harness.Object("ElementTree"))
        self.assertEqual(a["root"], harness.Object("Element"))
        self.assertEqual(a["__test__"], {})

    def test_an_empty_listing_binds_no_entry_value(self):
        result, out, _ = self.run_on({}, "dog", "cat")
        self.assertSucceeded(result)
        self.assertEqual((result.attrs["names"], result.attrs["num"], result.attrs["count"]),
                         ([], 0, 0))
        for name in ["i", "basename", "ext", "xml_in_file", "tree", "root", "found", "name",
                     "xml_out_file", "jpg_in_file", "jpg_out_file"]:
            self.assertNotIn(name, result.attrs)
        self.assertEqual(out, {"Annotations": None, "JPEGImages": None})

    def test_earlier_output_is_replaced_and_other_files_left_alone(self):
        out = self.tmp / "out"
        harness.write_dataset(out, {"a.xml": b"old", "other.xml": b"keep"},
                              {"a.jpg": b"old", "other.jpg": b"keep"})
        result, snap, _ = self.run_on({"a.xml": doc("dog"), }, "dog", "cat")
        self.assertSucceeded(result)
        self.assertEqual(names_in(snap["Annotations/a.xml"]), ["cat"])
        self.assertEqual(snap["JPEGImages/a.jpg"], b"JPEG:a")
        self.assertEqual((snap["Annotations/other.xml"], snap["JPEGImages/other.jpg"]),
                         (b"keep", b"keep"))

    def test_images_without_an_annotation_entry_are_not_copied(self):
        result, out, _ = self.run_on({"a.xml": doc("x")}, "dog", "cat",
                                     images={"a.jpg": b"A", "lonely.jpg": b"L"})
        self.assertSucceeded(result)
        self.assertEqual(sorted(k for k in out if k.startswith("JPEGImages/")),
                         ["JPEGImages/a.jpg"])


class EntryNames(RunCase):
    def test_the_stem_names_the_document_and_the_image(self):
        # Entries "noext" and "c.XML" are never read themselves: their stems name
        # noext.xml and c.xml.
        src = self.dataset({"a.b.xml": doc("dog"), "c.xml": doc("dog"), "c.XML": b"not read",
                            "noext.xml": doc("x"), "noext": b"not read either"},
                           images={"a.b.jpg": b"AB", "c.jpg": b"C", "noext.jpg": b"N"})
        result = harness.load([str(src), str(self.tmp / "out"), "dog", "cat"])
        self.assertSucceeded(result)
        out = harness.snapshot(self.tmp / "out")
        # Output names always end in lower-case .xml and .jpg.
        self.assertEqual(sorted(out), ["Annotations", "Annotations/a.b.xml", "Annotations/c.xml",
                                       "Annotations/noext.xml", "JPEGImages", "JPEGImages/a.b.jpg",
                                       "JPEGImages/c.jpg", "JPEGImages/noext.jpg"])
        self.assertEqual(names_in(out["Annotations/a.b.xml"]), ["cat"])
        # c.XML and c.xml are two entries of one stem: handled twice, counted twice.
        self.assertEqual(result.attrs["num"], 5)
        self.assertEqual(result.attrs["count"], 3)
        lines = result.progress
        self.assertEqual(sorted(text.split(" ")[1] for text in lines),
                         ["a.b", "c", "c", "noext", "noext"])
        self.assertEqual(sorted(text.split(" ")[0] for text in lines),
                         ["%d/5" % k for k in range(1, 6)])


class Failures(RunCase):
    """Each ends the run with the host's exception at the step's line; every earlier
    entry is complete, the failing one as far as its step got, the input unchanged."""

    def check(self, documents, from_labels, to_labels, failing, kind, step, images=None,
              prepare=None):
        src, out_root = self.dataset(documents, images), self.tmp / "out"
        if prepare:
            prepare(src, out_root)
        before = harness.snapshot(src)
        result = harness.load([str(src), str(out_root), from_labels, to_labels])
        self.assertEqual(harness.snapshot(src), before)
        self.assertFailedAt(result, kind, step)
        out = harness.snapshot(out_root)
        order = [os.path.splitext(n)[0] for n in os.listdir(src / "Annotations")]
        earlier = order[:order.index(failing)]
        document_done = step == "copy_image"
        self.assertEqual([text.split(" ")[1] for text in result.progress],
                         earlier + ([failing] if document_done else []))
        self.assertWritten(out_root, ["Annotations/%s.xml" % stem for stem in earlier]
                           + ["JPEGImages/%s.jpg" % stem for stem in earlier]
                           + (["Annotations/%s.xml" % failing] if document_done else []))
        self.assertEqual(result.attrs["basename"], failing)
        # The failing entry's paths are bound up to its step and no further (a later
        # one is still the earlier entry's, or unbound). The output document's path is
        # joined at one of two steps, both before the document is written.
        xml, jpg = failing + ".xml", failing + ".jpg"
        paths = [("join_xml_in_file", "xml_in_file", src / "Annotations" / xml),
                 ("join_changed_xml_out_file", "xml_out_file", out_root / "Annotations" / xml),
                 ("join_jpg_in_file", "jpg_in_file", src / "JPEGImages" / jpg),
                 ("join_jpg_out_file", "jpg_out_file", out_root / "JPEGImages" / jpg)]
        for joined, name, path in paths:
            self.assertEqual(result.attrs.get(name) == str(path), line(joined) < line(step), name)
        self.assertNotIn("total", result.stdout.decode())
        return result, out

    def test_missing_annotation_directory(self):
        src = self.tmp / "in"
        src.mkdir()
        result = harness.load([str(src), str(self.tmp / "out"), "a", "b"])
        self.assertFailedAt(result, "OSError", "list")
        self.assertTrue((self.tmp / "out" / "Annotations").is_dir())
        self.assertBoundUpTo(result, "xml_out_dir")
        self.assertWritten(self.tmp, [])

    def test_entries_without_a_readable_document(self):
        good = {"a.xml": doc("dog"), "b.xml": doc("x"), "d.xml": doc("cat")}
        cases = {
            "stray file": ({"notes.txt": b"hello"}, "notes", "IOError", None),
            "subdirectory": ({}, "sub", "IOError", lambda src, out: (src / "Annotations" / "sub")
                             .mkdir()),
            "malformed": ({"bad.xml": b"<a><name>dog</a>"}, "bad", "ParseError", None),
            "empty file": ({"empty.xml": b""}, "empty", "ParseError", None),
        }
        for case, (extra, failing, kind, prepare) in cases.items():
            with self.subTest(case=case):
                result, out = self.check(dict(good, **extra), "dog", "cat", failing, kind, "parse",
                                         prepare=prepare)
                self.assertNotIn("Annotations/%s.xml" % failing, out)
                self.reset()

    def test_a_match_past_the_end_of_the_replacements(self):
        documents = {"a.xml": doc("dog"), "b.xml": doc("bird"), "c.xml": doc("cat", "dog")}
        result, out = self.check(documents, "dog|cat", "canine", "c", "IndexError",
                                 "replace_label")
        self.assertNotIn("Annotations/c.xml", out)
        order = [os.path.splitext(n)[0] for n in os.listdir(self.tmp / "in" / "Annotations")]
        self.assertEqual(result.attrs["count"],
                         sum(1 for s in order[:order.index("c")] if s == "a"))
        self.assertEqual(result.attrs["found"], False)  # the failing element got no replacement

    def test_an_output_document_that_cannot_be_written(self):
        for labels, step in [(("dog",), "write_document"), (("bird",), "copy_document")]:
            with self.subTest(step=step):
                documents = {"a.xml": doc("dog"), "b.xml": doc("bird"), "z.xml": doc(*labels)}
                # A directory where the document goes (shutil.copy would copy into a plain
                # directory, so it holds one of the same name).

                def blocked(src, out):
                    (out / "Annotations" / "z.xml" / "z.xml").mkdir(parents=True)
                self.check(documents, "dog", "cat", "z", "IOError", step, prepare=blocked)
                self.reset()

    def test_a_missing_image(self):
        documents = {"a.xml": doc("dog"), "b.xml": doc("bird"), "c.xml": doc("dog")}
        result, out = self.check(documents, "dog", "cat", "b", "IOError", "copy_image",
                                 images={"a.jpg": b"A", "c.jpg": b"C"})
        self.assertEqual(out["Annotations/b.xml"], doc("bird"))


if __name__ == "__main__":
    unittest.main()
