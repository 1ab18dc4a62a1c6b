"""The fuzzer's cases: annotation documents, datasets, the output side as it stands before
the run, and the host's settings for the run (see fuzz.py).

A case is a plan: a list of file system operations that lay out one run's directory
(IN as `in`, OUT as `out`, and `elsewhere` for the targets of links), the run's four
arguments and the host code run just before the load. The fuzzer lays the plan out
once for each of the runs it compares, so that a run that writes into its input (OUT
is IN, a hard link to an input document) leaves the others theirs.

Every generator notes the features it produced, by name (FEATURES), per entry or for
the whole case, so that a fuzz run can say how often it reached each edge.
"""

import ctypes
import os
import shutil
import stat

import fuzz_library
import fuzz_limits
import fuzz_observers
from loading import UNPRIVILEGED

# The run state's names, as the plain program binds them.
RUN_STATE = ["in_dir", "out_dir", "from_labels", "to_labels", "jpg_in_dir", "xml_in_dir",
             "jpg_out_dir", "xml_out_dir", "names", "num", "count", "i", "basename", "ext",
             "xml_in_file", "found", "xml_out_file", "jpg_in_file", "jpg_out_file", "tree",
             "root", "name"]

# name: what the case holds. An entry's features count as reached when the run got to
# that entry; a case's features when the run started.
FEATURES = {
    # attributes
    "attr-quot": 'an attribute value holding "',
    "attr-apos": "an attribute value holding '",
    "attr-lt": "an attribute value holding <",
    "attr-gt": "an attribute value holding >",
    "attr-amp": "an attribute value holding &",
    "attr-tab": "an attribute value holding a tab (by reference)",
    "attr-cr": "an attribute value holding CR (by reference)",
    "attr-lf": "an attribute value holding LF (by reference)",
    "attr-crlf": "an attribute value holding CR LF (by references)",
    "attr-literal-ws": "a literal tab, CR or LF in an attribute (normalised to a blank)",
    "attr-charref": "a character reference in an attribute value",
    "attr-single-quoted": "a single-quoted attribute",
    "attr-unsorted": "several attributes in an order that isn't sorted",
    "attr-nonascii": "a non-ASCII attribute name or value",
    "attr-empty": "an empty attribute value",
    # character data
    "text-escape": "text with &amp; &lt; &gt; (or a raw >)",
    "text-predefined": "text with &quot; or &apos;",
    "text-charref-dec": "a decimal character reference in text",
    "text-charref-hex": "a hexadecimal character reference in text",
    "text-charref-cr": "&#13; or &#xD; in text",
    "text-charref-tab": "&#9; or &#x9; in text",
    "text-charref-beyond": "a character the document's encoding lacks, by reference",
    "cdata": "a CDATA section",
    "text-whitespace": "text that is only whitespace",
    "text-nonascii": "non-ASCII text",
    "tail": "text after a child element (a tail)",
    "crlf-lines": "CR LF line ends",
    "cr-lines": "lone CR line ends",
    # comments, processing instructions, DOCTYPE
    "comment-before": "a comment before the root",
    "comment-inside": "a comment inside the root",
    "comment-after": "a comment after the root",
    "comment-in-text": "a comment splitting a text",
    "pi-before": "a processing instruction before the root",
    "pi-inside": "a processing instruction inside the root",
    "pi-after": "a processing instruction after the root",
    "pi-in-text": "a processing instruction splitting a text",
    "trailing-space": "whitespace after the root",
    "doctype": "a DOCTYPE without an internal subset",
    "doctype-external": "a DOCTYPE with a SYSTEM or PUBLIC identifier",
    "doctype-subset": "a DOCTYPE with an internal subset",
    "doctype-attlist": "an ATTLIST with a default value",
    "entity-text": "an internal entity holding text",
    "entity-markup": "an internal entity holding elements",
    "entity-nested": "an internal entity referring to another",
    "entity-attr": "an internal entity in an attribute value",
    "entity-parameter": "a parameter entity in the internal subset",
    "entity-external": "an external entity referred to (never fetched)",
    # namespaces
    "ns-default-root": "a default namespace on the root",
    "ns-prefixed-root": "a prefixed namespace declared on the root",
    "ns-below": "a namespace declared below the root",
    "ns-default-below": "a default namespace declared below the root",
    "ns-undeclare": 'xmlns="" undoing a default namespace',
    "ns-attr": "a namespaced attribute",
    "ns-xml-lang": "xml:lang or xml:space",
    "ns-well-known": "a namespace the writer knows a prefix for",
    "ns-many": "more than ten namespaces",
    "ns-rebound": "a prefix bound to another namespace below",
    # encodings
    "decl": "an XML declaration",
    "decl-single-quoted": "an XML declaration in single quotes",
    "decl-standalone": "standalone in the XML declaration",
    "decl-upper": 'encoding="UTF-8"',
    "decl-mixed-case": 'encoding="Utf-8"',
    "decl-utf8": 'encoding="utf8" (not a name expat knows)',
    "bom-utf8": "a UTF-8 byte order mark",
    "enc-latin1": "a document in ISO-8859-1",
    "enc-cp1252": "a document in windows-1252",
    "enc-utf16": "a document in UTF-16 little endian with its BOM",
    "enc-utf16be": "a document in UTF-16 big endian with its BOM",
    "enc-ascii": "a document declared US-ASCII",
    "enc-mismatch": "a BOM that contradicts the declaration",
    "enc-undeclared": "ISO-8859-1 bytes in a document without a declaration",
    # structure
    "tag-nonascii": "a non-ASCII tag",
    "empty-selfclosed": "an empty element <a/>",
    "empty-pair": "an empty element <a></a>",
    "deep": "a tree over 100 levels deep, below the recursion limit",
    "deep-beyond": "a tree deeper than the recursion limit",
    "deep-at-limit": "a tree within a few levels of the recursion limit",
    "large": "a document of a few hundred KB",
    "large-text": "one text of a few hundred KB",
    "name-root": "the root is a <name>",
    "name-nested": "a <name> inside a <name>",
    "name-children": "a <name> with children",
    "name-attrs": "a <name> with attributes",
    "name-empty": "an empty <name/>",
    "name-namespaced": "a <name> in a namespace (never matched)",
    "name-split": "a label split by a comment or PI, or spelled with references",
    "malformed": "a malformed document",
    "plain-many": "a plain document in a dataset of many entries (for the work ahead)",
    # the input's files
    "doc-mode": "a document of mode 0600, 0640, 0755, 0444 or 0000",
    "doc-setuid": "a document with the setuid bit",
    "doc-setgid": "a document with the setgid bit",
    "doc-sticky": "a document with the sticky bit",
    "doc-symlink": "a document that is a symlink",
    "doc-hardlinked": "two documents that are one file",
    "doc-devnull": "a document that is a symlink to /dev/null",
    "doc-socket": "a document that is a socket",
    "doc-dir": "an entry that is a directory",
    "entry-other-ext": "an entry named <stem>.XML, .txt or without an extension",
    "img-empty": "an empty image",
    "img-block": "an image of 16 KiB or 64 KiB, or one byte more or less",
    "img-large": "an image of a few hundred KB",
    "img-mode": "an image of mode 0600, 0640, 0755, 0444 or 0000",
    "img-setuid": "an image with the setuid bit",
    "img-setgid": "an image with the setgid bit",
    "img-sticky": "an image with the sticky bit",
    "img-all-bits": "an image of mode 07777",
    "img-symlink": "an image that is a symlink",
    "img-symlink-dangling": "an image that is a dangling symlink",
    "img-symlink-loop": "an image that is a symlink to itself",
    "img-devnull": "an image that is a symlink to /dev/null",
    "img-dir": "an image that is a directory",
    "img-fifo": "an image that is a FIFO",
    "img-socket": "an image that is a socket",
    "img-missing": "no image",
    # destinations that exist before the run (OUT/Annotations/<stem>.xml, OUT/JPEGImages/...)
    "dest-longer": "a destination holding more than the run writes",
    "dest-shorter": "a destination holding less than the run writes",
    "dest-readonly": "a destination of mode 0444",
    "dest-mode": "a destination of mode 0600, 0755, 04755, 0000 or 01777",
    "dest-other-owner": "a destination owned by another user",
    "dest-immutable": "an immutable destination",
    "dest-symlink": "a destination that is a symlink to a file elsewhere",
    "dest-symlink-dir": "a destination that is a symlink to a directory",
    "dest-dangling": "a destination that is a dangling symlink",
    "dest-dangling-missing": "a dangling symlink into a missing directory",
    "dest-dangling-slash": "a dangling symlink whose target ends with /",
    "dest-symlink-loop": "a destination that is a symlink to itself",
    "dest-symlink-input": "a destination that is a symlink to the input file",
    "dest-hardlink-input": "a destination that is a hard link to the input file",
    "dest-hardlink-other": "a destination that is a hard link to a file elsewhere",
    "dest-dir": "a directory at the destination",
    "dest-dir-file": "a directory at the destination holding a file of the source's name",
    "dest-dir-dir": "a directory at the destination holding a directory of the source's name",
    "dest-fifo": "a FIFO at the destination (read by the fuzzer)",
    "dest-socket": "a socket at the destination",
    "dest-devfull": "a destination that is a symlink to /dev/full (ENOSPC)",
    # OUT as an earlier run of the same dataset left it (rerun), then altered here and there
    "rerun": "OUT as an earlier run of the dataset left it (its files laid out as it made them)",
    "rerun-many": "OUT as an earlier run left it, in a case of more than 34 entries",
    "rerun-other-labels": "the earlier run made with another FROM or TO: documents differ",
    "rerun-same": "a destination holding what the run writes, as the earlier run left it",
    "rerun-missing": "a destination the earlier run made, taken away",
    "rerun-unmade": "an entry of which the earlier run, stopped part way, made nothing",
    "rerun-byte": "the earlier run's file with one byte in the middle changed (same size)",
    "rerun-size": "the earlier run's file with a byte appended, or its last byte cut",
    "rerun-mode": "the earlier run's file, of mode 0600, 0444 or 0755",
    "rerun-setid": "the earlier run's file, of mode 04755 or 02755",
    "rerun-hardlink": "the earlier run's file with a second link elsewhere",
    "rerun-symlink": "a symlink to an identical copy of the earlier run's file elsewhere",
    "rerun-immutable": "the earlier run's file, immutable",
    "rerun-owner": "the earlier run's file, owned by another user",
    # the output side as a whole
    "out-nested": "OUT several levels below an existing directory",
    "out-existing": "OUT and its folders exist",
    "out-images-only": "OUT/JPEGImages exists, OUT/Annotations not",
    "out-file": "OUT is a file",
    "out-is-in": "OUT is IN (as 'in', './in' or 'in/')",
    "out-dangling": "OUT is a dangling symlink",
    "out-symlink": "OUT is a symlink to a directory",
    "out-ann-link-in": "OUT/Annotations is a symlink to IN/Annotations",
    "out-img-link-in": "OUT/JPEGImages is a symlink to IN/JPEGImages",
    "out-ann-link": "OUT/Annotations is a symlink to a directory elsewhere",
    "out-ann-file": "OUT/Annotations is a file",
    "out-ann-dangling": "OUT/Annotations is a dangling symlink",
    "out-ann-immutable": "OUT/Annotations is an immutable directory",
    "out-ann-readonly": "OUT/Annotations is a directory of mode 0555",
    "out-setgid": "OUT's folders are setgid directories of another group: new files get it",
    # arguments
    "in-spelled": "IN spelled './in' or 'in/'",
    "out-spelled": "OUT spelled './out' or 'out/'",
    "args-missing": "fewer than four arguments",
    "to-invalid-utf8": "a replacement that is not valid UTF-8",
    "to-special": "a replacement with characters the writer escapes or XML lacks",
    # the host's settings for the run
    "umask-022": "umask 022",
    "umask-other": "a umask other than 022 (000, 002, 007, 027, 077, 277, 777)",
    "unprivileged": "the run without CAP_DAC_OVERRIDE, CAP_FOWNER, CAP_FSETID and kin",
    "audit-hook": "an audit hook, whose events are compared",
    "audit-refuses": "an audit hook that raises at the n-th event of a kind",
    "profile-hook": "a profile function, whose calls into shutil and ElementTree are compared",
    "fsize-limit": "RLIMIT_FSIZE, SIGXFSZ ignored: writes fail with EFBIG",
    "recursion-limit": "another recursion limit",
    "patch-wrapped": "shutil or ElementTree functions wrapped (calls recorded)",
    "patch-register-namespace": "ElementTree.register_namespace for a document's namespace",
    "patch-escape": "the writer's escaping replaced",
    "patch-no-sendfile": "shutil's sendfile turned off, or a small COPY_BUFSIZE",
    "patch-parser": "ElementTree.XMLParser replaced by a subclass",
    "host-imports-expat": "xml.parsers.expat imported before the run (2.7's parser imports lazily)",
    # the host's library changed under the run (fuzz_library.py)
    "returns-builtin": "a step's function returning an object of a built-in type instead "
                       "(a namespace or module carrying getroot and write, a list...)",
    "returns-own-class": "a step's function returning an object of the host code's own class "
                         "(a subclass of dict, tuple, str or ElementTree, a path-like)",
    "forged-shutil": "a function of shutil compiled under shutil's own file name",
    "forged-path": "a function of posixpath or genericpath compiled under its file name",
    "forged-etree": "a function of ElementTree compiled under ElementTree's file name",
    "thread-rebinds": "a thread that rebinds a name the host's copy reads after its data, "
                      "once a destination has grown",
    "img-watched": "a large sparse image, whose copy the rebinding thread watches",
    # observers that arrive in the middle of the run (fuzz_observers.py)
    "observer-stdout-reads": "a Python sys.stdout that reads the run's namespace at entry k",
    "observer-stdout-signal": "a Python sys.stdout that signals its own process at entry k; "
                              "the Python handler reads the namespace or rebinds a name",
    "observer-stdout-thread": "a Python sys.stdout that starts a thread at entry k and waits "
                              "for it to read the namespace or rebind a name",
    "observer-thread-free": "a thread started at entry k that reads the namespace or rebinds "
                            "a name whenever it gets to run",
    "observer-gc": "a gc callback (2.7: a weak reference's) that reads the namespace",
    "observer-timer": "an interval timer whose Python SIGALRM handler reads the namespace",
    "observer-stdout-from": "a Python sys.stdout that sets FROM[0] in place at entry k",
}
# A user's limits and a thread that appears (fuzz_limits.py)
FEATURES.update(fuzz_limits.FEATURES)

# Features that need something of the machine or the host; the fuzzer drops those it
# can't have from what it expects to reach.
NEEDS_ROOT = {"dest-other-owner", "unprivileged", "dest-immutable", "out-ann-immutable",
              "out-setgid", "rerun-owner", "rerun-immutable"}
NEEDS_IMMUTABLE = {"dest-immutable", "out-ann-immutable", "rerun-immutable"}
NEEDS_PY38 = {"audit-hook", "audit-refuses", "patch-no-sendfile"}
# The share of the cases that are a limit's or a thread's that appears (fuzz_limits.py).
LIMITS = 0.07

VOCABULARY = ["dog", "cat", "Dog", "person", "a b", " dog", "dog ", "", "狗", "猫", "café", "&",
              "<x>", "{}", "{0}", "x\ty", "naïve", "€uro", "‘q’", 'a"b', "it's", "a\nb", "a\rb",
              "]]>", "\u00ff"]
REPLACEMENTS = ["canine", "犬", "x", "<&>\"'", "\t", "a\rb", "a\r\nb", "\x01", "é"]
STEMS = ["000001", "000002", "a b", "a{}b", "{0}", "a.b", "x.y.z", ".hidden", "UP", "z", "狗"]
TAGS = ["object", "part", "bndbox", "folder", "x", "Name", "a-b", "x.y", "_z"]
NONASCII_TAGS = {"utf": ["объект", "名前", "é"], "latin": ["élément", "ü"], "ascii": []}
ATTR_NAMES = ["id", "z", "a", "kind", "m", "b", "B", "_x", "x-y", "x.y"]
NONASCII_ATTR_NAMES = {"utf": ["ключ", "ü"], "latin": ["ü"], "ascii": []}
ATTR_VALUES = ["1", 'a"b', "it's", "x<y", "a>b", "a&b", "t\tb", "c\rr", "l\nf", "cr\r\nlf", "",
               " ", "café", "狗", "&#not", "\"'<>&\t\r\n", "{x}", "a]]>b", "€"]
WORDS = ["VOC2007", "The VOC2007 Database", "flickr", "500", "0", "Unspecified", "Frontal",
         "a&b", "x<y", "a>b", "]]", "\r\n", "\t", "  ", "\n  ", "é ü", "狗狗", "„quote“"]
URIS = ["urn:voc", "http://example.org/a", "http://example.org/b", "urn:x:y",
        "http://example.org/%C3%A9"]
# Namespaces for which the writer has prefixes of its own (ElementTree._namespace_map).
WELL_KNOWN = ["http://www.w3.org/2001/XMLSchema-instance", "http://purl.org/dc/elements/1.1/",
              "http://www.w3.org/1999/xhtml", "http://www.w3.org/1999/02/22-rdf-syntax-ns#",
              "http://schemas.xmlsoap.org/wsdl/", "http://www.w3.org/2001/XMLSchema"]
DEFAULT_RECURSION_LIMIT = 1000
DEV_FULL = "/dev/full"


class Doc:
    """What is generated for one document: the features it holds, the namespaces in
    it, the entities its internal subset declares, and its depth."""

    def __init__(self, rng, vocabulary):
        self.rng = rng
        self.vocabulary = vocabulary
        self.features = set()
        self.entities = None  # {name: declaration} when there is an internal subset
        self.uris = []
        self.repertoire = "utf"
        self.codec = "utf-8"
        self.depth = 1
        self.elements = 0

    def mark(self, *names):
        for name in names:
            assert name in FEATURES, name
            self.features.add(name)

    def chance(self, p):
        return self.rng.random() < p


def _charref(doc, c):
    if doc.chance(0.5):
        doc.mark("text-charref-dec")
        return "&#%d;" % ord(c)
    doc.mark("text-charref-hex")
    return ("&#x%X;" if doc.chance(0.5) else "&#x%x;") % ord(c)


def _beyond(doc, c):
    """Whether the document's encoding lacks `c` (it then goes by reference)."""
    if ord(c) < 0x80:
        return False
    try:
        c.encode(doc.codec)
        return False
    except UnicodeEncodeError:
        return True


def _plain(doc, text):
    out = []
    for c in text:
        if c == "&":
            out.append("&amp;")
        elif c == "<":
            out.append("&lt;")
        elif c == ">":
            out.append("&gt;" if doc.chance(0.5) else ">")
        elif c in "\"'" and doc.chance(0.3):
            doc.mark("text-predefined")
            out.append("&quot;" if c == '"' else "&apos;")
        elif c == "\r":
            # A literal CR would reach the tree as LF; a reference keeps it.
            doc.mark("text-charref-cr")
            out.append(_charref(doc, c))
        elif _beyond(doc, c):
            doc.mark("text-charref-beyond")
            out.append(_charref(doc, c))
        else:
            out.append(c)
        if c in "&<>":
            doc.mark("text-escape")
    return _no_cdata_end("".join(out))


def _no_cdata_end(markup):
    # "]]>" may not stand in content; a raw ">" elsewhere may.
    return markup.replace("]]>", "]]&gt;")


def _entity_literal(text):
    """An entity value whose replacement text, parsed as content, is `text`."""
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&#34;")
            .replace("%", "&#37;").replace("\r", "&#38;#13;"))


def character_data(doc, text):
    """Source markup for the text `text` in element content."""
    if text.strip() == "" and text:
        doc.mark("text-whitespace")
    if any(ord(c) > 0x7f for c in text):
        doc.mark("text-nonascii")
    if text == "":
        return ""
    way = doc.rng.random()
    if way < 0.12 and "]]>" not in text and "\r" not in text and not any(
            _beyond(doc, c) for c in text):
        doc.mark("cdata")
        return "<![CDATA[%s]]>" % text
    if way < 0.3:
        out = []
        for c in text:
            if doc.chance(0.5) or c in "\r" or _beyond(doc, c):
                if c == "\r":
                    doc.mark("text-charref-cr")
                if c == "\t":
                    doc.mark("text-charref-tab")
                out.append(_charref(doc, c))
            else:
                out.append(_plain(doc, c))
        return _no_cdata_end("".join(out))
    if way < 0.4 and doc.entities is not None:
        name = "e%d" % len(doc.entities)
        doc.entities[name] = '<!ENTITY %s "%s">' % (name, _entity_literal(text))
        doc.mark("entity-text")
        return "&%s;" % name
    if way < 0.48 and len(text) > 1:
        cut = doc.rng.randrange(1, len(text))
        if doc.chance(0.5):
            doc.mark("comment-in-text")
            middle = "<!-- split -->"
        else:
            doc.mark("pi-in-text")
            middle = "<?split here?>"
        return _plain(doc, text[:cut]) + middle + _plain(doc, text[cut:])
    return _plain(doc, text)


def attribute(doc, name, value):
    quote = '"'
    if doc.chance(0.25):
        quote = "'"
        doc.mark("attr-single-quoted")
    marks = {'"': "attr-quot", "'": "attr-apos", "<": "attr-lt", ">": "attr-gt",
             "&": "attr-amp", "\t": "attr-tab", "\r": "attr-cr", "\n": "attr-lf"}
    if "\r\n" in value:
        doc.mark("attr-crlf")
    if value == "":
        doc.mark("attr-empty")
    if any(ord(c) > 0x7f for c in name + value):
        doc.mark("attr-nonascii")
    out = []
    for c in value:
        if c in marks:
            doc.mark(marks[c])
        ref = doc.chance(0.3)
        if c == "&":
            piece = "&#38;" if ref else "&amp;"
        elif c == "<":
            piece = "&#60;" if ref else "&lt;"
        elif c == ">":
            piece = "&#62;" if ref else (">" if doc.chance(0.5) else "&gt;")
        elif c == quote:
            piece = ("&#%d;" % ord(c)) if ref else ("&quot;" if c == '"' else "&apos;")
        elif c in "\t\r\n" and doc.chance(0.15):
            doc.mark("attr-literal-ws")
            piece = c
        elif c in "\t\r\n" or _beyond(doc, c):
            piece = ("&#%d;" if doc.chance(0.5) else "&#x%X;") % ord(c)
        else:
            piece = c
        if piece.startswith("&#"):
            doc.mark("attr-charref")
        out.append(piece)
    return " %s=%s%s%s" % (name, quote, "".join(out), quote)


def attributes(doc, scope, k=None):
    rng = doc.rng
    k = rng.choice([0, 0, 0, 1, 1, 2, 3, 4]) if k is None else k
    pool = ATTR_NAMES + NONASCII_ATTR_NAMES[doc.repertoire]
    names = rng.sample(pool, k)
    if k >= 2 and names != sorted(names):
        doc.mark("attr-unsorted")
    prefixes = [p for p in scope if p]
    if prefixes and k and doc.chance(0.4):
        names[-1] = "%s:%s" % (rng.choice(prefixes), names[-1])
        doc.mark("ns-attr")
    if doc.chance(0.06):
        names.append(rng.choice(["xml:lang", "xml:space"]))
        doc.mark("ns-xml-lang")
    out = []
    for name in names:
        value = rng.choice(ATTR_VALUES)
        if name == "xml:space":
            value = rng.choice(["preserve", "default"])
        if doc.entities is not None and doc.chance(0.2) and "<" not in value:
            entity = "a%d" % len(doc.entities)
            doc.entities[entity] = '<!ENTITY %s "%s">' % (entity, _entity_literal(value))
            doc.mark("entity-attr")
            out.append(" %s=\"&%s;\"" % (name, entity))
        else:
            out.append(attribute(doc, name, value))
    return "".join(out)


def _tag(doc, scope, tags=None):
    rng = doc.rng
    tag = rng.choice(tags or TAGS)
    if doc.chance(0.05) and NONASCII_TAGS[doc.repertoire]:
        tag = rng.choice(NONASCII_TAGS[doc.repertoire])
        doc.mark("tag-nonascii")
    prefixes = [p for p in scope if p]
    if prefixes and doc.chance(0.3):
        tag = "%s:%s" % (rng.choice(prefixes), tag)
    return tag


def _declarations(doc, scope):
    """Namespace declarations for an element below the root; updates scope."""
    rng = doc.rng
    out = ""
    if not doc.uris or not doc.chance(0.12):
        return out
    way = rng.random()
    uri = rng.choice(doc.uris)
    if way < 0.4:
        prefix = rng.choice(["q", "r"] + [p for p in scope if p])
        if prefix in scope and scope[prefix] != uri:
            doc.mark("ns-rebound")
        scope[prefix] = uri
        out = ' xmlns:%s="%s"' % (prefix, uri)
        doc.mark("ns-below")
    elif way < 0.75 or "" not in scope:
        scope[""] = uri
        out = ' xmlns="%s"' % uri
        doc.mark("ns-default-below")
    else:
        del scope[""]
        out = ' xmlns=""'
        doc.mark("ns-undeclare")
    return out


def label(doc):
    return doc.rng.choice(doc.vocabulary)


def name_element(doc, scope):
    """A <name> element: a label, and now and then something odd about it."""
    rng = doc.rng
    tag = "name"
    if "" in scope:
        doc.mark("name-namespaced")
    elif [p for p in scope if p] and doc.chance(0.05):
        tag = rng.choice([p for p in scope if p]) + ":name"
        doc.mark("name-namespaced")
    attrs = ""
    if doc.chance(0.1):
        attrs = attributes(doc, scope, rng.randrange(1, 3))
        doc.mark("name-attrs")
    if doc.chance(0.06):
        doc.mark("name-empty")
        return "<%s%s/>" % (tag, attrs) if doc.chance(0.5) else "<%s%s></%s>" % (tag, attrs, tag)
    text = label(doc)
    body = character_data(doc, text)
    if any(m in body for m in ("&#", "<![CDATA[", "<!--", "<?", "&e")):
        doc.mark("name-split")
    if doc.chance(0.08):
        doc.mark("name-children")
        body += "<%s>%s</%s>" % ("sub", character_data(doc, label(doc)), "sub")
        if doc.chance(0.5):
            body += _plain(doc, " after")
            doc.mark("tail")
    if doc.chance(0.05):
        doc.mark("name-nested")
        body += name_element(doc, dict(scope))
    doc.elements += 1
    return "<%s%s>%s</%s>" % (tag, attrs, body, tag)


def element(doc, depth, scope):
    """A random element below the root, with its subtree."""
    scope = dict(scope)
    doc.depth = max(doc.depth, depth + 1)
    doc.elements += 1
    decl = _declarations(doc, scope)
    tag = _tag(doc, scope)
    attrs = decl + attributes(doc, scope)
    if doc.chance(0.1):
        if doc.chance(0.6):
            doc.mark("empty-selfclosed")
            return "<%s%s%s/>" % (tag, attrs, doc.rng.choice(["", " "]))
        doc.mark("empty-pair")
        return "<%s%s></%s>" % (tag, attrs, tag)
    return "<%s%s>%s</%s>" % (tag, attrs, content(doc, depth, scope), tag)


def content(doc, depth, scope, names=1):
    """An element's content: text, children with tails, comments and PIs."""
    rng = doc.rng
    items = []
    if doc.chance(0.5):
        items.append(character_data(doc, rng.choice(WORDS + doc.vocabulary)))
    n = rng.randrange(4) if depth < 4 and doc.elements < 40 else 0
    kinds = ["name"] * names + ["element"] * n
    rng.shuffle(kinds)
    for kind in kinds:
        if kind == "name":
            items.append(name_element(doc, scope))
        else:
            items.append(element(doc, depth + 1, scope))
        if doc.chance(0.3):
            items.append(character_data(doc, rng.choice(["\n  ", " tail ", "\t", "t&c"])))
            doc.mark("tail")
        if doc.chance(0.06):
            items.append("<!-- inside %s -->" % rng.choice(["", "-x", "é"]))
            doc.mark("comment-inside")
        if doc.chance(0.04):
            items.append("<?pi inside?>")
            doc.mark("pi-inside")
        if doc.chance(0.04) and doc.entities is not None:
            entity = "m%d" % len(doc.entities)
            inner = "<object><name>%s</name></object>" % _entity_literal(label(doc))
            doc.entities[entity] = '<!ENTITY %s "%s">' % (entity, inner.replace('"', "&#34;"))
            doc.mark("entity-markup")
            if doc.chance(0.5):
                outer = "n%d" % len(doc.entities)
                doc.entities[outer] = '<!ENTITY %s "[&%s;]">' % (outer, entity)
                doc.mark("entity-nested")
                entity = outer
            items.append("&%s;" % entity)
    return "".join(items)


def deep_chain(doc, depth):
    """An element `depth` levels deep, built without recursion."""
    rng = doc.rng
    tag = rng.choice(["a", "object", "part"])
    inner = name_element(doc, {})
    if doc.chance(0.5):
        top, inner = inner, "<x>deep</x>"
    else:
        top = ""
    doc.depth = max(doc.depth, depth + 1)
    tail = rng.choice(["", "t"])
    return top + ("<%s>" % tag) * depth + inner + ("</%s>%s" % (tag, tail)) * depth


def large_body(doc):
    rng = doc.rng
    if doc.chance(0.3):
        doc.mark("large-text")
        words = WORDS + doc.vocabulary
        text = "".join(rng.choice(words) for _ in range(rng.randrange(20000, 40000)))
        return "<folder>%s</folder>%s" % (_plain(doc, text), name_element(doc, {}))
    doc.mark("large")
    obj = "<object><name>%s</name><pose>Unspecified</pose><bndbox><xmin>%d</xmin>" \
          "<ymin>2</ymin><xmax>30</xmax><ymax>40</ymax></bndbox></object>\n"
    return "".join(obj % (_plain(doc, label(doc)), k) for k in range(rng.randrange(1200, 3000)))


ENCODINGS = [
    # (weight, name in the declaration or None, codec, repertoire, feature)
    (40, None, "utf-8", "utf", None),
    (10, "utf-8", "utf-8", "utf", None),
    (4, "UTF-8", "utf-8", "utf", "decl-upper"),
    (3, "Utf-8", "utf-8", "utf", "decl-mixed-case"),
    (4, "utf8", "utf-8", "utf", "decl-utf8"),
    (5, "BOM", "utf-8", "utf", "bom-utf8"),
    (6, "ISO-8859-1", "latin-1", "latin", "enc-latin1"),
    (2, "latin1", "latin-1", "latin", "enc-latin1"),
    (5, "windows-1252", "cp1252", "latin", "enc-cp1252"),
    (2, "cp1252", "cp1252", "latin", "enc-cp1252"),
    (5, "UTF-16", "utf-16-le", "utf", "enc-utf16"),
    (2, "UTF-16", "utf-16-be", "utf", "enc-utf16be"),
    (3, "US-ASCII", "ascii", "ascii", "enc-ascii"),
    (3, "MISMATCH", "utf-8", "utf", "enc-mismatch"),
    (3, "NONE-LATIN", "latin-1", "latin", "enc-undeclared"),
]


def _weighted(rng, table):
    total = sum(row[0] for row in table)
    pick = rng.uniform(0, total)
    for row in table:
        pick -= row[0]
        if pick <= 0:
            return row
    return table[-1]


# Encodings that stop the parse of any document outside ASCII.
FAILING_ENCODINGS = {"decl-utf8", "enc-ascii", "enc-mismatch", "enc-undeclared"}


def document(rng, vocabulary, limit=DEFAULT_RECURSION_LIMIT, clean=False, small=False):
    """A random annotation document: (bytes, Doc). A clean one is well-formed; a small
    one is neither deep nor large."""
    doc = Doc(rng, vocabulary)
    encodings = [row for row in ENCODINGS if not clean or row[4] not in FAILING_ENCODINGS]
    _, declared, codec, repertoire, enc_feature = _weighted(rng, encodings)
    doc.repertoire, doc.codec = repertoire, codec
    if enc_feature:
        doc.mark(enc_feature)
    doctype = rng.choices(["none", "plain", "external", "subset"], [70, 6, 6, 18])[0]
    if doctype == "subset":
        doc.entities = {}
    scope = {}
    root_decl = ""
    way = rng.random()
    if way < 0.25:
        doc.uris = rng.sample(URIS, rng.randrange(1, 3))
        if doc.chance(0.3):
            doc.uris.append(rng.choice(WELL_KNOWN))
            doc.mark("ns-well-known")
        if doc.chance(0.12):
            doc.uris = ["urn:n%d" % k for k in range(rng.randrange(11, 14))]
            doc.mark("ns-many")
        for k, uri in enumerate(doc.uris):
            if k == 0 and doc.chance(0.3):
                scope[""] = uri
                root_decl += ' xmlns="%s"' % uri
                doc.mark("ns-default-root")
            elif doc.chance(0.8):
                prefix = "p%d" % k if len(doc.uris) > 3 else rng.choice(["p", "voc", "x"]) + str(k)
                scope[prefix] = uri
                root_decl += ' xmlns:%s="%s"' % (prefix, uri)
                doc.mark("ns-prefixed-root")
    elif way < 0.35:
        doc.uris = rng.sample(URIS, 1)  # declared below only
    # The body
    shape = rng.random() if not small else 1
    root_tag = "annotation"
    if shape < 0.05:
        # Deep: often past the recursion limit, now and then right at it, where a host
        # call made from another stack depth would end elsewhere.
        depth = rng.choice([120, 400, 800, limit + 150, limit * 2, limit * 4,
                            limit + rng.randrange(-12, 12), limit + rng.randrange(-12, 12)])
        if abs(depth - limit) < 100:
            doc.mark("deep-at-limit")
        elif depth > limit:
            doc.mark("deep-beyond")
        else:
            doc.mark("deep")
        body = deep_chain(doc, depth)
    elif shape < 0.075:
        body = large_body(doc)
    else:
        if doc.chance(0.08):
            root_tag = "name"
            doc.mark("name-root")
        body = content(doc, 0, scope, names=rng.choice([1, 1, 2, 3]))
    if root_tag == "annotation" and doc.chance(0.04) and NONASCII_TAGS[repertoire]:
        root_tag = rng.choice(NONASCII_TAGS[repertoire])
        doc.mark("tag-nonascii")
    prefixes = [p for p in scope if p]
    if "ns-many" in doc.features:
        # Each one used, so that the writer declares them all (ns10 sorts before ns2).
        body += "".join("<%s:x/>" % p for p in prefixes)
    if prefixes and doc.chance(0.2):
        root_tag = "%s:%s" % (rng.choice(prefixes), root_tag)
    root_attrs = root_decl + attributes(doc, scope)
    if root_tag == "name":
        body = character_data(doc, label(doc)) + body
    root = "<%s%s>%s</%s>" % (root_tag, root_attrs, body, root_tag)
    # The prolog and epilog
    head = ""
    if declared not in (None, "BOM", "NONE-LATIN") or doc.chance(0.15):
        doc.mark("decl")
        name = {"MISMATCH": "ISO-8859-1", "BOM": "UTF-8"}.get(declared, declared)
        quote = "'" if doc.chance(0.2) else '"'
        if quote == "'":
            doc.mark("decl-single-quoted")
        head = "<?xml version=%s1.0%s" % (quote, quote)
        if name not in (None, "NONE-LATIN"):
            head += " encoding=%s%s%s" % (quote, name, quote)
        if doc.chance(0.1):
            head += " standalone=%s%s%s" % (quote, rng.choice(["yes", "no"]), quote)
            doc.mark("decl-standalone")
        head += "?>" + rng.choice(["\n", "", "\n\n"])
    if doc.chance(0.15):
        head += "<!-- before %s -->\n" % rng.choice(["", "é", "x--y"[:1]])
        doc.mark("comment-before")
    if doc.chance(0.08):
        head += "<?xml-stylesheet href='s.xsl'?>\n"
        doc.mark("pi-before")
    if doctype != "none":
        ident = ""
        if doctype == "external" or doc.chance(0.2):
            ident = rng.choice([' SYSTEM "voc.dtd"', ' PUBLIC "-//VOC//DTD A//EN" "a.dtd"'])
            doc.mark("doctype-external")
        if doctype == "subset":
            subset = list(doc.entities.values())
            if doc.chance(0.4):
                subset.append('<!ATTLIST object kind CDATA "auto">')
                subset.append("<!ATTLIST %s version CDATA '1'>" % root_tag)
                doc.mark("doctype-attlist")
            if doc.chance(0.3):
                subset.append("<!ELEMENT %s ANY>" % root_tag)
            if doc.chance(0.2):
                subset.append("<!-- in the subset --><?pi subset?>")
            if doc.chance(0.15):
                subset.append("<!ENTITY % pe \"<!ENTITY pv 'dog'>\"> %pe;")
                doc.mark("entity-parameter")
            if doc.chance(0.15) and not clean:
                subset.append('<!ENTITY ext SYSTEM "ext.xml">')
                root = root.replace("</%s>" % root_tag, "&ext;</%s>" % root_tag, 1)
                doc.mark("entity-external")
            doc.mark("doctype-subset")
            head += "<!DOCTYPE %s%s [\n%s\n]>\n" % (root_tag, ident, "\n".join(subset))
        else:
            doc.mark("doctype")
            head += "<!DOCTYPE %s%s>\n" % (root_tag, ident)
    tail = ""
    if doc.chance(0.1):
        tail += "\n<!-- after -->"
        doc.mark("comment-after")
    if doc.chance(0.06):
        tail += "<?pi after?>"
        doc.mark("pi-after")
    if doc.chance(0.5):
        tail += rng.choice(["\n", "\n\n", " \t\n"])
        doc.mark("trailing-space")
    text = head + root + tail
    if doc.chance(0.08):
        text = text.replace("\n", "\r\n")
        doc.mark("crlf-lines")
    elif doc.chance(0.03):
        text = text.replace("\n", "\r")
        doc.mark("cr-lines")
    data = text.encode(codec, "xmlcharrefreplace")
    if codec == "utf-16-le":
        data = b"\xff\xfe" + data
    elif codec == "utf-16-be":
        data = b"\xfe\xff" + data
    elif declared in ("BOM", "MISMATCH"):
        data = b"\xef\xbb\xbf" + data
    if doc.chance(0.1) and not clean:
        doc.mark("malformed")
        data = rng.choice([
            data[:max(1, len(data) // 2)], b"", b"\0" * 16, data + b"<x>", b"   \n",
            data.replace(b"</", b"</q", 1), b"<a>&undefined;</a>", b"<a>&#0;</a>",
            b"<a x='1' x='2'/>", b"<a b='<'/>", b"<u:a/>", b"<a/><b/>", b"text<a/>",
            b"<!-- only a comment -->", b'<?xml version="1.0"?>', b"<a><!-- -- --></a>",
            b'<!DOCTYPE a [<!ENTITY x "&y;"><!ENTITY y "&x;">]><a>&x;</a>',
            b"<a>\xff\xfe</a>", b"\xef\xbb\xbf<?xml version='1.0' encoding='UTF-16'?><a/>"])
    return data, doc


def image(rng, features):
    way = rng.random()
    if way < 0.05:
        features.add("img-empty")
        return b""
    if way < 0.12:
        features.add("img-block")
        size = rng.choice([16384, 65536]) + rng.choice([-1, 0, 1])
    elif way < 0.14:
        features.add("img-large")
        size = rng.randrange(200000, 400000)
    else:
        size = rng.randrange(1, 300)
    return rng.randbytes(size)


class Case:
    """One case: the plan of a run's directory, the arguments, the host code to run
    before the load, and what the fuzzer needs to know to check and count it."""

    def __init__(self):
        self.ops = []          # (operation, relative path, ...), in order
        self.arguments = []
        self.before = ""
        self.features = set()  # features of the whole case
        self.entries = {}      # entry name -> features of the entry itself
        self.documents = {}    # stem -> features of IN/Annotations/<stem>.xml
        self.images = {}       # stem -> features of IN/JPEGImages/<stem>.jpg
        self.destinations = {}  # stem -> features of what stands at its destinations
        self.depths = {}       # stem -> depth of its document
        self.kinds = {}        # relative path -> "file", "link-file" or "other"
        self.sizes = {}        # relative path of a file -> its size
        self.limit = DEFAULT_RECURSION_LIMIT
        self.frames_per_level = 1  # host frames that serialising one level of a tree takes
        self.drained = []      # FIFOs the fuzzer reads while the run writes into them
        self.immutable = []    # paths to make immutable last, and mutable again after the run
        self.aliased = False   # whether the run may write into IN
        self.notes = []        # lines for case.txt
        self.tmpfs = None      # (relative path, mount options) of a tmpfs the fuzzer mounts
        self.tmpfs_kind = None  # the limit that it is: by bytes or by inodes
        self.tmpfs_cut = None  # after an earlier run: the share of what the run adds that fits
        self.vocabulary = []
        self.earlier = None    # Earlier: OUT as an earlier run left it, until that run is made

    def op(self, *operation):
        self.ops.append(operation)
        kind, rel = operation[:2]
        if kind == "file":
            self.kinds[rel] = "file"
            self.sizes[rel] = len(operation[2])
        elif kind == "sparse":
            self.kinds[rel] = "file"
            self.sizes[rel] = operation[2]
        elif kind == "symlink":
            target = os.path.normpath(os.path.join(os.path.dirname(rel), operation[2]))
            self.kinds[rel] = "link-file" if self.kinds.get(target) == "file" else "other"
        elif kind == "link":
            self.kinds[rel] = self.kinds.get(operation[2], "other")
            self.sizes[rel] = self.sizes.get(operation[2], 0)
        elif kind != "chmod" and kind != "chown":
            self.kinds[rel] = "other"

    def meets_destinations(self):
        """Whether the plan lays out something at a destination before the run: OUT as
        an earlier run left it, or a file, link or folder in place of the run's file."""
        return bool(self.features & RERUN_CASE) or any(self.destinations.values())

    def insert(self, at, operations):
        """Puts operations into the plan at position `at`."""
        rest = self.ops[at:]
        del self.ops[at:]
        for operation in operations:
            self.op(*operation)
        self.ops += rest

    def features_of(self, entry):
        """The features an entry reaches: its own, its document's, image's, destinations'."""
        stem = os.path.splitext(entry)[0]
        return (self.entries.get(entry, set()) | self.documents.get(stem, set())
                | self.images.get(stem, set()) | self.destinations.get(stem, set()))

    def mark(self, *names):
        for name in names:
            assert name in FEATURES, name
            self.features.add(name)

    def lay_out(self, root, until=None):
        """Makes the plan's files under root (a new directory); `until`: only the
        operations before that one, none made immutable, on no tmpfs of the case's."""
        root = str(root)
        os.makedirs(root)
        if self.tmpfs and until is None:
            os.makedirs(os.path.join(root, self.tmpfs[0]))
            mount_tmpfs(os.path.join(root, self.tmpfs[0]), self.tmpfs[1])
        for operation in self.ops[:until]:
            kind, rel = operation[0], operation[1]
            path = os.path.join(root, rel)
            if kind == "dir":
                os.makedirs(path, exist_ok=True)
            elif kind == "file":
                with open(path, "wb") as f:
                    f.write(operation[2])
            elif kind == "sparse":
                with open(path, "wb") as f:
                    f.truncate(operation[2])
            elif kind == "symlink":
                os.symlink(operation[2], path)
            elif kind == "link":
                os.link(os.path.join(root, operation[2]), path)
            elif kind == "fifo":
                os.mkfifo(path)
            elif kind == "socket":
                os.mknod(path, 0o600 | stat.S_IFSOCK)
            elif kind == "chmod":
                os.chmod(path, operation[2], follow_symlinks=False)
            elif kind == "chown":
                os.chown(path, operation[2], operation[2], follow_symlinks=False)
            else:
                raise ValueError(kind)
        for rel in self.immutable if until is None else []:
            set_immutable(os.path.join(root, rel), True)

    def release(self, root):
        """Makes the immutable paths mutable again, so that the directory can go."""
        for rel in self.immutable:
            try:
                set_immutable(os.path.join(str(root), rel), False)
            except OSError:
                pass

    def unmount(self, root, keep=False):
        """Takes the tmpfs away after the checks; `keep`: its files stay, as a folder."""
        if not self.tmpfs or not os.path.ismount(os.path.join(str(root), self.tmpfs[0])):
            return
        path = os.path.join(str(root), self.tmpfs[0])
        if keep:
            shutil.copytree(path, path + ".kept", symlinks=True)
        unmount(path)
        if keep:
            os.rmdir(path)
            os.rename(path + ".kept", path)

    def describe(self):
        lines = ["arguments: %r" % (self.arguments,), "host code before the load:",
                 self.before or "(none)", "case features: %s" % " ".join(sorted(self.features))]
        for entry in sorted(self.entries):
            lines.append("entry %r: %s" % (entry, " ".join(sorted(self.features_of(entry)))))
        lines.append("plan (relative to the run's directory):")
        for operation in self.ops:
            shown = [repr(x) if not isinstance(x, bytes) or len(x) < 80 else
                     "<%d bytes>" % len(x) for x in operation[1:]]
            lines.append("  %s %s" % (operation[0], " ".join(shown)))
        lines += ["immutable: %r" % self.immutable] + self.notes
        return "\n".join(lines) + "\n"


FS_IOC_GETFLAGS, FS_IOC_SETFLAGS, FS_IMMUTABLE_FL = 0x80086601, 0x40086602, 0x10


def set_immutable(path, on):
    import fcntl
    import struct
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    try:
        flags = struct.unpack("i", fcntl.ioctl(fd, FS_IOC_GETFLAGS, struct.pack("i", 0)))[0]
        flags = flags | FS_IMMUTABLE_FL if on else flags & ~FS_IMMUTABLE_FL
        fcntl.ioctl(fd, FS_IOC_SETFLAGS, struct.pack("i", flags))
    finally:
        os.close(fd)


_LIBC = ctypes.CDLL(None, use_errno=True)


def mount_tmpfs(path, options):
    if _LIBC.mount(b"tmpfs", os.fsencode(path), b"tmpfs", 0, options.encode()) != 0:
        number = ctypes.get_errno()
        raise OSError(number, os.strerror(number), path)


def unmount(path):
    _LIBC.umount2(os.fsencode(path), 2)  # MNT_DETACH: also when a file there is open


class Machine:
    """What this machine and host allow: the fuzzer's own privileges and the host's
    version."""

    def __init__(self, version, root, immutable, tmpfs=False):
        self.version = tuple(int(x) for x in version.split("."))
        self.root = root
        self.immutable = immutable
        self.tmpfs = tmpfs  # whether the fuzzer may mount a tmpfs

    def unreachable(self):
        """The features that this machine or host can't have."""
        out = set()
        if not self.root:
            out |= NEEDS_ROOT
        if not self.immutable:
            out |= NEEDS_IMMUTABLE
        if self.version < (3, 8):
            out |= NEEDS_PY38
        if not self.tmpfs:
            out |= fuzz_limits.NEEDS_TMPFS
        if os.environ.get("QUORVEL_PRELOAD"):
            out |= fuzz_limits.NEEDS_NO_SANITIZER
        return out


MODES = [0o600, 0o640, 0o755, 0o444, 0o000]


def _source_mode(rng, features, prefix):
    way = rng.random()
    if way < 0.4:
        features.add(prefix + "-mode")
        return rng.choice(MODES)
    if way < 0.6:
        features.add(prefix + "-setuid")
        return rng.choice([0o4755, 0o4644])
    if way < 0.8:
        features.add(prefix + "-setgid")
        return rng.choice([0o2755, 0o2640])
    features.add(prefix + "-sticky")
    return rng.choice([0o1644, 0o1777])


def destination(rng, case, machine, rel, source_rel, source_name, features):
    """An existing destination at rel (OUT/Annotations/<stem>.xml or OUT/JPEGImages/...)."""
    k = len(case.ops)
    elsewhere = "elsewhere/%d" % k
    up = "../../"  # from OUT/<folder>/ back to the run's directory
    choices = ["dest-longer", "dest-shorter", "dest-readonly", "dest-mode", "dest-symlink",
               "dest-symlink-dir", "dest-dangling", "dest-dangling-missing",
               "dest-dangling-slash", "dest-symlink-loop", "dest-symlink-input",
               "dest-hardlink-input", "dest-hardlink-other", "dest-dir", "dest-dir-file",
               "dest-dir-dir", "dest-fifo", "dest-socket"]
    if machine.root:
        choices.append("dest-other-owner")
    if machine.immutable:
        choices.append("dest-immutable")
    if case.kinds.get(source_rel) == "file" and case.sizes.get(source_rel, 0) > 0:
        # Every write there fails (ENOSPC), so shutil never gets to its chmod: a copy of
        # an empty file would change the device's mode.
        choices.append("dest-devfull")
    kind = rng.choice(choices)
    if kind == "dest-hardlink-input" and case.kinds.get(source_rel) not in ("file", "link-file"):
        kind = "dest-longer"
    features.add(kind)
    old = rng.randbytes(rng.randrange(2000, 5000)) if kind != "dest-shorter" else b"old"
    if kind in ("dest-longer", "dest-shorter"):
        case.op("file", rel, old)
    elif kind in ("dest-readonly", "dest-mode", "dest-other-owner", "dest-immutable"):
        case.op("file", rel, old)
        mode = {"dest-readonly": 0o444, "dest-other-owner": rng.choice([0o666, 0o644])}.get(
            kind, rng.choice([0o600, 0o755, 0o4755, 0o000, 0o1777]))
        case.op("chmod", rel, mode)
        if kind == "dest-other-owner":
            case.op("chown", rel, 65534)
        if kind == "dest-immutable":
            case.immutable.append(rel)
    elif kind in ("dest-symlink", "dest-hardlink-other"):
        case.op("dir", "elsewhere")
        case.op("file", elsewhere, old)
        case.op("chmod", elsewhere, rng.choice([0o644, 0o600, 0o4755]))
        if kind == "dest-symlink":
            case.op("symlink", rel, up + elsewhere)
        else:
            case.op("link", rel, elsewhere)
    elif kind == "dest-symlink-dir":
        case.op("dir", elsewhere)
        if rng.random() < 0.5:
            case.op("file", elsewhere + "/" + source_name, old)
        case.op("symlink", rel, up + elsewhere)
    elif kind == "dest-dangling":
        case.op("dir", "elsewhere")
        case.op("symlink", rel, up + elsewhere)
    elif kind == "dest-dangling-missing":
        case.op("symlink", rel, up + elsewhere + "/missing/x")
    elif kind == "dest-dangling-slash":
        case.op("dir", "elsewhere")
        case.op("symlink", rel, up + elsewhere + "/")
    elif kind == "dest-symlink-loop":
        case.op("symlink", rel, os.path.basename(rel))
    elif kind == "dest-symlink-input":
        case.op("symlink", rel, up + source_rel)
        case.aliased = True
    elif kind == "dest-hardlink-input":
        case.op("link", rel, source_rel)
        case.aliased = True
    elif kind == "dest-dir":
        case.op("dir", rel)
    elif kind == "dest-dir-file":
        case.op("dir", rel)
        case.op("file", rel + "/" + source_name, old)
        if rng.random() < 0.3:
            case.op("chmod", rel + "/" + source_name, 0o444)
    elif kind == "dest-dir-dir":
        case.op("dir", rel + "/" + source_name)
    elif kind == "dest-fifo":
        case.op("fifo", rel)
        case.drained.append(rel)
    elif kind == "dest-socket":
        case.op("socket", rel)
    elif kind == "dest-devfull":
        case.op("symlink", rel, DEV_FULL)


# The share of the cases whose OUT and its folders exist where OUT is as an earlier run
# of the same dataset left it (rerun).
RERUN = 0.6
RERUN_CASE = {"rerun", "rerun-many", "rerun-other-labels"}
RERUN_ENTRY = {name for name in FEATURES if name.startswith("rerun-")} - RERUN_CASE


class Earlier:
    """OUT as an earlier run of the same dataset left it. The fuzzer makes that run once
    for the case (fuzz.earlier_run), with the plain program going on past an entry that
    fails, in the plan laid out up to `at`: IN and OUT's folders, no destination of a
    dest-* kind (which stands in place of the earlier run's file). settle() then puts
    the files it made, altered as planned, into the plan there, so that every run of
    the case starts from the same tree."""

    def __init__(self, at, arguments, umask, paths):
        self.at = at
        self.arguments = arguments
        self.umask = umask
        self.paths = paths  # OUT/<folder>/<file> -> (stem, feature, its parameter)
        self.settled = False

    def settle(self, case, made):
        """`made`: {path: (data, mode)} of the regular files the earlier run made there."""
        for stem, _, _ in self.paths.values():
            case.destinations[stem] -= RERUN_ENTRY
        operations, count, altered = [], 0, []
        for rel, (stem, feature, parameter) in sorted(self.paths.items()):
            if rel not in made:
                continue
            data, mode = made[rel]
            if feature == "rerun-byte" and not data:
                feature = "rerun-size"  # a byte appended
            case.destinations[stem].add(feature)
            if feature != "rerun-same":
                altered.append("%s %s" % (rel, feature))
            if feature in ("rerun-missing", "rerun-unmade"):
                continue
            if feature == "rerun-byte":
                k = len(data) // 2
                data = data[:k] + bytes([data[k] ^ 1]) + data[k + 1:]
            elif feature == "rerun-size":
                data = data[:-1] if data and parameter == -1 else data + b"\n"
            elif feature in ("rerun-mode", "rerun-setid"):
                mode = parameter
            place = rel
            if feature in ("rerun-symlink", "rerun-hardlink"):
                operations.append(("dir", "elsewhere"))
            if feature == "rerun-symlink":
                place = "elsewhere/rerun-%d" % count
            operations.append(("file", place, data))
            if feature == "rerun-owner":
                operations.append(("chown", place, 65534))
            operations.append(("chmod", place, mode))
            if feature == "rerun-symlink":
                operations.append(("symlink", rel, "../../" + place))
            elif feature == "rerun-hardlink":
                operations.append(("link", "elsewhere/rerun-%d" % count, rel))
            elif feature == "rerun-immutable":
                case.immutable.append(rel)
            count += 1
        case.insert(self.at, operations)
        if case.tmpfs_cut is not None:
            fuzz_limits.tmpfs_after_earlier(case)
        if not made:
            case.features -= RERUN_CASE
        case.notes.append("OUT as an earlier run left it: arguments %r, umask %03o, %d of %d "
                          "destinations made; of them %s" % (
                              self.arguments, self.umask, len(made), len(self.paths),
                              ", ".join(altered) or "none altered or taken away"))
        self.settled = True


def rerun(rng, case, machine, at, from_labels, to_labels, taken):
    """Plans OUT as an earlier run of the case's dataset left it (Earlier), the run's own
    plan laid out up to `at`: now and then with other labels, or stopped part way; most
    destinations as it made them, some taken away or altered; those in `taken` as the
    plan lays them out."""
    case.mark("rerun")
    # Enough entries, often, for the workers to take those whose destinations exist:
    # more than the window of the run with four workers (fuzz.WORKERS), or a few.
    way = rng.random()
    target = rng.randrange(36, 56) if way < 0.4 else rng.randrange(6, 13) if way < 0.7 else 0
    known = {os.path.splitext(entry)[0] for entry in case.entries} | set(case.documents)
    added = []
    while len(case.documents) < target:
        stem = "%05d" % rng.randrange(10**5)
        if stem in known:
            continue
        known.add(stem)
        data, doc = plain_document(rng, case.vocabulary)
        case.entries[stem + ".xml"] = set()
        case.depths[stem] = doc.depth
        case.documents[stem] = doc.features
        case.images[stem] = set()
        added += [("file", "in/Annotations/%s.xml" % stem, data),
                  ("file", "in/JPEGImages/%s.jpg" % stem, rng.randbytes(rng.randrange(1, 300)))]
    case.insert(at, added)
    if len(case.documents) > 34:
        case.mark("rerun-many")
    arguments = [b"in", b"out", from_labels, to_labels]
    if rng.random() < 0.2:
        case.mark("rerun-other-labels")
        if rng.random() < 0.5:
            arguments[2] = label_argument(rng, case.vocabulary)
        allowed = [r for r in REPLACEMENTS if r != "\x01"]
        while arguments[2:] == [from_labels, to_labels]:
            arguments[3] = b"|".join(rng.choice(allowed).encode("utf-8")
                                     for _ in range(arguments[2].count(b"|") + 1))
    kinds = ["rerun-byte", "rerun-size", "rerun-mode", "rerun-setid", "rerun-hardlink",
             "rerun-symlink"] + ["rerun-owner"] * machine.root
    if case.tmpfs:
        kinds.remove("rerun-hardlink")  # a second name from outside the mount can't be made
    rate = rng.choice([0.05, 0.2, 0.5])  # of the destinations made, those altered
    # Now and then the earlier run stopped part way (Ctrl-C): nothing of the entries
    # made first, which a tmpfs lists last (or of those made last, listed first).
    # (The watched entry's thread waits for the run's copy to make it grow.)
    stems = [stem for stem in case.documents if stem != WATCHED_STEM]
    unmade = set()
    if len(stems) > 1 and rng.random() < 0.3:
        cut = rng.randrange(1, len(stems))
        unmade = set(stems[:cut] if rng.random() < 0.5 else stems[cut:])
    paths = {}
    for stem in stems:
        for rel in ("out/Annotations/%s.xml" % stem, "out/JPEGImages/%s.jpg" % stem):
            if rel in taken:
                continue  # a dest-* kind stands there instead
            way, parameter = rng.random(), None
            if stem in unmade:
                feature = "rerun-unmade"
            elif way < 0.1:
                feature = "rerun-missing"
            elif way < 0.1 + rate:
                feature = rng.choice(kinds)
                if feature == "rerun-mode":
                    parameter = rng.choice([0o600, 0o444, 0o755])
                elif feature == "rerun-setid":
                    parameter = rng.choice([0o4755, 0o2755])
                elif feature == "rerun-size":
                    parameter = rng.choice([1, -1])
            else:
                feature = "rerun-same"
            paths[rel] = (stem, feature, parameter)
    kept = [rel for rel in paths if paths[rel][1] not in ("rerun-missing", "rerun-unmade")]
    # A tmpfs may not keep the immutable flag.
    if machine.immutable and not case.tmpfs and kept and rng.random() < 0.15:
        rel = rng.choice(kept)
        paths[rel] = (paths[rel][0], "rerun-immutable", None)
    for stem, feature, _ in paths.values():
        case.destinations.setdefault(stem, set()).add(feature)
    case.earlier = Earlier(at + len(added), arguments, rng.choice([0o022] * 3 + [0o002, 0o077]),
                           paths)


def plain_document(rng, vocabulary, objects=None):
    """A document of the common kind, which the run carries out on its own data and
    its workers ahead: labels of the vocabulary in objects and parts, a few
    attributes, blanks between elements; of 1 to 4 objects, or `objects`."""
    doc = Doc(rng, vocabulary)
    doc.mark("plain-many")
    parts = []
    for _ in range(objects or rng.randrange(1, 5)):
        label = _plain(doc, rng.choice(vocabulary)) if doc.chance(0.9) else ""
        name = "<name>%s</name>" % label if label or doc.chance(0.5) else "<name/>"
        part = ("<part><name>%s</name></part>" % _plain(doc, rng.choice(vocabulary))
                if doc.chance(0.3) else "")
        parts.append('\n\t<object id="%d">%s<pose>Frontal</pose>%s</object>'
                     % (len(parts), name, part))
    text = ("<annotation>\n\t<folder>VOC2007</folder>%s\n</annotation>\n" % "".join(parts))
    return text.encode("utf-8"), doc


def source_document(rng, case, rel, data, features, documents, clean=False):
    """Writes a document at rel, now and then as something other than a plain file.
    Never a FIFO: the host's parse would block in open."""
    way = rng.random() * (0.92 if clean else 1)
    if way < 0.7:
        case.op("file", rel, data)
        documents.append(rel)
    elif way < 0.82:
        case.op("file", rel, data)
        case.op("chmod", rel, _source_mode(rng, features, "doc"))
        documents.append(rel)
    elif way < 0.88:
        target = "elsewhere/doc%d" % len(case.ops)
        case.op("dir", "elsewhere")
        case.op("file", target, data)
        case.op("symlink", rel, "../../" + target)
        features.add("doc-symlink")
    elif way < 0.92 and documents:
        case.op("link", rel, rng.choice(documents))
        features.clear()  # the data is the other document's
        features.add("doc-hardlinked")
    elif way < 0.92:
        case.op("file", rel, data)
        documents.append(rel)
    elif way < 0.96:
        case.op("symlink", rel, "/dev/null")
        features.clear()
        features.add("doc-devnull")
    else:
        case.op("socket", rel)
        features.clear()
        features.add("doc-socket")


def source_image(rng, case, rel, features, clean=False):
    way = rng.random() * (0.72 if clean else 1)
    if way < 0.6:
        case.op("file", rel, image(rng, features))
        return
    if way < 0.72:
        case.op("file", rel, image(rng, features))
        if rng.random() < 0.15:
            features.add("img-all-bits")
            case.op("chmod", rel, 0o7777)
        else:
            case.op("chmod", rel, _source_mode(rng, features, "img"))
        return
    kinds = ["img-symlink", "img-symlink", "img-symlink-dangling", "img-symlink-loop",
             "img-devnull", "img-dir", "img-fifo", "img-fifo", "img-socket", "img-socket",
             "img-missing", "img-missing"]
    kind = rng.choice(kinds if not clean else ["img-symlink", "img-devnull"])
    features.add(kind)
    if kind == "img-symlink":
        target = "elsewhere/img%d" % len(case.ops)
        case.op("dir", "elsewhere")
        case.op("file", target, image(rng, features))
        case.op("chmod", target, rng.choice([0o644, 0o600, 0o4755]))
        case.op("symlink", rel, "../../" + target)
    elif kind == "img-symlink-dangling":
        case.op("symlink", rel, "../../elsewhere/none")
    elif kind == "img-symlink-loop":
        case.op("symlink", rel, os.path.basename(rel))
    elif kind == "img-devnull":
        case.op("symlink", rel, "/dev/null")
    elif kind == "img-dir":
        case.op("dir", rel)
    elif kind == "img-fifo":
        case.op("fifo", rel)  # shutil refuses it before it opens it
    elif kind == "img-socket":
        case.op("socket", rel)


def label_argument(rng, labels):
    picked = [rng.choice(labels) for _ in range(rng.randrange(1, 5))]
    text = "|".join(picked)
    if rng.random() < 0.2:
        position = rng.randrange(len(text) + 1)
        text = text[:position] + "|" + text[position:]
    return text.encode("utf-8")


UMASKS = [0o022] * 6 + [0o000, 0o002, 0o007, 0o027, 0o077, 0o277, 0o777]


def host_code(rng, case, machine, watched=False, side=None):
    """The host code run just before the load: the same for every run of the case.
    `watched`: the case has an image too large to copy in small pieces; `side`: the
    generator of what newer generators add (fuzz_observers.host_code)."""
    lines = ["import os"]
    if rng.random() < 0.05:
        case.mark("host-imports-expat")
        lines.append("import xml.parsers.expat")
    umask = rng.choice(UMASKS)
    case.mark("umask-022" if umask == 0o022 else "umask-other")
    lines.append("os.umask(0o%03o)" % umask)
    if rng.random() < 0.05:
        case.mark("fsize-limit")
        limit = rng.choice([0, 1, 100, 4096, 8192, 16384, 16385, 65536, 70000, 150000])
        lines += ["import resource, signal",
                  "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)",
                  "sys.fuzz_fsize = resource.getrlimit(resource.RLIMIT_FSIZE)",
                  "resource.setrlimit(resource.RLIMIT_FSIZE, (%d, sys.fuzz_fsize[1]))" % limit]
    if rng.random() < 0.04:
        case.mark("recursion-limit")
        case.limit = rng.choice([150, 300, 600, 2000])
        lines.append("sys.setrecursionlimit(%d)" % case.limit)
    if machine.version >= (3, 8) and rng.random() < 0.25:
        case.mark("audit-hook")
        refused = None
        if rng.random() < 0.3:
            case.mark("audit-refuses")
            refused = rng.choice(["open", "shutil.copyfile", "shutil.copymode", "os.chmod",
                                  "os.mkdir", "os.listdir"])
        lines += [
            "sys.fuzz_events = []",
            "_watched = set(['open', 'shutil.copyfile', 'shutil.copymode', 'shutil.copystat',",
            "    'os.chmod', 'os.chown', 'os.mkdir', 'os.listdir', 'os.scandir', 'os.remove',",
            "    'os.rename', 'os.truncate', 'os.utime', 'os.link', 'os.symlink', 'os.rmdir'])",
            "_refuse = [%r, %d]" % (refused, rng.randrange(1, 4)),
            "# The run's paths are relative; the imports' are not.",
            "def _hook(event, args, keep=sys.fuzz_events, watched=_watched, os=os):",
            "    if event in watched and args and isinstance(args[0], (str, bytes)) \\",
            "            and args[0][:1] not in ('/', b'/'):",
            "        keep.append(event + repr(args))",
            "        if event == _refuse[0]:",
            "            _refuse[1] -= 1",
            "            if _refuse[1] == 0:",
            "                raise RuntimeError('refused by an audit hook: ' + event)",
            "sys.addaudithook(_hook)"]
    if rng.random() < 0.03:
        case.mark("profile-hook")
        lines += [
            "sys.fuzz_profile = []",
            "def _profile(frame, event, arg, keep=sys.fuzz_profile, os=os):",
            "    name = frame.f_code.co_filename",
            "    if event == 'call' and name.endswith(('shutil.py', 'ElementTree.py',",
            "                                          'genericpath.py', 'posixpath.py')):",
            "        keep.append('%s:%s' % (os.path.basename(name), frame.f_code.co_name))",
            "sys.setprofile(_profile)"]
    wrapped = rng.random() < 0.05
    if wrapped:
        case.mark("patch-wrapped")
    if rng.random() < 0.025:
        case.mark("patch-escape")
        lines += ["from xml.etree import ElementTree as _ET",
                  "_cdata, _attrib = _ET._escape_cdata, _ET._escape_attrib",
                  "_ET._escape_cdata = lambda text, *a: _cdata(text, *a).replace('\\r', '&#13;')",
                  "_ET._escape_attrib = lambda text, *a: _attrib(text, *a).replace(\"'\", "
                  "'&apos;')"]
    if machine.version >= (3, 8) and rng.random() < 0.03:
        case.mark("patch-no-sendfile")
        lines += ["import shutil",
                  rng.choice(["shutil._USE_CP_SENDFILE = False"]
                             + ["shutil.COPY_BUFSIZE = 7"] * (not watched))]
    if rng.random() < 0.025:
        case.mark("patch-parser")
        lines += ["from xml.etree import ElementTree as _ET",
                  "class _Parser(_ET.XMLParser):",
                  "    pass",
                  "_ET.XMLParser = _Parser"]
    returning = rng.random() < 0.03
    if returning:
        lines += fuzz_library.returning(rng, case)
    if rng.random() < 0.04:
        lines += fuzz_library.forged(rng, case, machine)
    if wrapped:
        lines += [
            "import shutil",
            "from xml.etree import ElementTree as _ET",
            fuzz_library.CALLS,
            "def _wrap(owner, name, method=False):",
            "    original = getattr(owner, name)",
            "    def wrapper(*args, **kwargs):",
            "        shown = args[1:] if method else args",
            "        sys.fuzz_calls.append('%s%r%r' % (name, tuple(a if isinstance(",
            "            a, (str, bytes, int)) else type(a).__name__ for a in shown),",
            "            sorted(kwargs.items())))",
            "        return original(*args, **kwargs)",
            "    setattr(owner, name, wrapper)",
            "for _owner, _name, _method in [(shutil, 'copy', 0), (shutil, 'copyfile', 0),",
            "        (shutil, 'copymode', 0), (_ET, 'parse', 0), (_ET.ElementTree, 'write', 1),",
            "        (os.path, 'samefile', 0)]:",
            "    _wrap(_owner, _name, _method)"]
    if machine.root and rng.random() < 0.2:
        case.mark("unprivileged")
        lines += UNPRIVILEGED.splitlines()
    lines += fuzz_observers.host_code(
        rng, case, [n for n in RUN_STATE if n not in ("tree", "root", "name")], not returning,
        side)
    return "\n".join(lines) + "\n"


def out_side(rng, case, machine, wanted):
    """The output side as a whole; returns OUT as given to the run, and whether the
    destinations of the entries may be laid out (OUT and its folders exist)."""
    if wanted:
        kind = "out-existing"
    else:
        kind = rng.choices(
            ["none", "out-nested", "out-existing", "out-images-only", "out-file", "out-is-in",
             "out-dangling", "out-symlink", "out-ann-link-in", "out-img-link-in",
             "out-ann-link", "out-ann-file", "out-ann-dangling", "out-ann-immutable",
             "out-ann-readonly", "out-setgid"],
            [30, 4, 8, 3, 3, 4, 3, 3, 3, 3, 3, 3, 3, 3 if machine.immutable else 0, 3,
             3 if machine.root else 0])[0]
    if kind != "none":
        case.mark(kind)
    out = "out"
    if kind == "out-nested":
        case.op("dir", "deep")
        out = "deep/er/out"
    elif kind in ("out-existing", "out-ann-readonly", "out-ann-immutable", "out-setgid"):
        case.op("dir", "out/Annotations")
        case.op("dir", "out/JPEGImages")
        if kind == "out-setgid":
            # A setgid bit copied onto a file of a group the run isn't in is dropped
            # by the kernel for a run without CAP_FSETID.
            for folder in ["out/Annotations", "out/JPEGImages"]:
                case.op("chown", folder, 65534)
                case.op("chmod", folder, 0o2777)
        if kind == "out-ann-readonly":
            case.op("chmod", "out/Annotations", 0o555)
        if kind == "out-ann-immutable":
            case.immutable.append("out/Annotations")
    elif kind == "out-images-only":
        case.op("dir", "out/JPEGImages")
    elif kind == "out-file":
        case.op("file", "out", b"")
    elif kind == "out-is-in":
        out = rng.choice(["in", "./in", "in/", "in/."])
        case.aliased = True
    elif kind == "out-dangling":
        case.op("symlink", "out", "elsewhere/none")
    elif kind == "out-symlink":
        case.op("dir", "elsewhere/o")
        case.op("symlink", "out", "elsewhere/o")
    elif kind in ("out-ann-link-in", "out-img-link-in"):
        case.op("dir", "out")
        folder = "Annotations" if kind == "out-ann-link-in" else "JPEGImages"
        case.op("symlink", "out/" + folder, "../in/" + folder)
        case.aliased = True
    elif kind == "out-ann-link":
        case.op("dir", "elsewhere/ann")
        case.op("dir", "out")
        case.op("symlink", "out/Annotations", "../elsewhere/ann")
    elif kind == "out-ann-file":
        case.op("dir", "out")
        case.op("file", "out/Annotations", b"not a folder")
    elif kind == "out-ann-dangling":
        case.op("dir", "out")
        case.op("symlink", "out/Annotations", "../elsewhere/none")
    if out == "out" and rng.random() < 0.1:
        out = rng.choice(["./out", "out/"])
        case.mark("out-spelled")
    return out, kind in ("out-existing", "out-setgid")


WATCHED_STEM = "watched"


def watched_entry(rng, case, vocabulary):
    """An entry whose image is large and sparse: its copy takes long enough for the
    rebinding thread (fuzz_library.rebinding_thread) to see the destination grow."""
    data, doc = document(rng, vocabulary, case.limit, clean=True, small=True)
    case.entries[WATCHED_STEM + ".xml"] = set()
    case.depths[WATCHED_STEM] = doc.depth
    case.documents[WATCHED_STEM] = doc.features
    case.op("file", "in/Annotations/%s.xml" % WATCHED_STEM, data)
    case.images[WATCHED_STEM] = {"img-watched"}
    case.op("sparse", "in/JPEGImages/%s.jpg" % WATCHED_STEM, fuzz_library.WATCHED_SIZE)


def make_case(rng, machine, side=None):
    """A random case for the host that `machine` describes; `side`: see host_code."""
    case = Case()
    # Half the cases hold only documents that parse and images that copy, so that
    # their runs get to the later entries and to the writer.
    clean = rng.random() < 0.5
    vocabulary = rng.sample(VOCABULARY, rng.randrange(2, 6))
    watched = rng.random() < 0.015
    case.vocabulary = vocabulary
    case.before = host_code(rng, case, machine, watched, side)
    case.op("dir", "in/Annotations")
    case.op("dir", "in/JPEGImages")
    regular, uris = [], set()
    # Now and then enough entries, of stems of their own, for the work ahead to run
    # far and be undone.
    many = rng.random() < 0.35
    for _ in range(rng.choice([12, 20]) if many else rng.choice([0, 1, 2, 3, 3, 4, 5, 6])):
        own_stem = many and rng.random() < 0.8
        stem = "%05d" % rng.randrange(10**5) if own_stem else rng.choice(STEMS)
        ext = rng.choice([".xml"] * 5 + [".XML", ".txt", ""]) if not many else ".xml"
        entry = stem + ext
        if entry in case.entries or (ext == ".xml" and stem in case.documents):
            continue
        features = case.entries[entry] = set()
        if ext != ".xml":
            # A stray entry: the run reads <stem>.xml, which may be missing.
            features.add("entry-other-ext")
            if rng.random() < 0.05:
                case.op("dir", "in/Annotations/" + entry)
                features.add("doc-dir")
            else:
                case.op("file", "in/Annotations/" + entry, b"<stray/>")
            if stem in case.documents or (rng.random() < 0.3 and not clean):
                continue
        if rng.random() < 0.03 and not clean:
            case.op("dir", "in/Annotations/%s.xml" % stem)
            case.documents[stem] = {"doc-dir"}
            continue
        # A profile function sees every call of 2.7's parser, and the plain program's
        # trace function (fuzz_observers.TRACE) reads the tree at every line: no large
        # trees there.
        if many and rng.random() < 0.8:
            data, doc = plain_document(rng, vocabulary)
        else:
            small = bool(case.features & ({"profile-hook"} | fuzz_observers.TIMED))
            data, doc = document(rng, vocabulary, case.limit, clean, small=small)
        uris.update(doc.uris)
        case.depths[stem] = doc.depth
        case.documents[stem] = doc.features
        source_document(rng, case, "in/Annotations/%s.xml" % stem, data, doc.features, regular,
                        clean)
        case.images[stem] = set()
        source_image(rng, case, "in/JPEGImages/%s.jpg" % stem, case.images[stem], clean)
    if watched:
        watched_entry(rng, case, vocabulary)
    # The arguments
    from_labels = label_argument(rng, vocabulary if rng.random() < 0.8 else VOCABULARY)
    to_labels = label_argument(rng, VOCABULARY + REPLACEMENTS)
    if rng.random() < 0.85:
        # Mostly a replacement for every label
        to_labels += b"|" + b"|".join(rng.choice(REPLACEMENTS).encode("utf-8")
                                      for _ in range(from_labels.count(b"|") + 1))
    if any(r.encode("utf-8") in to_labels for r in ["<&>", "\t", "\r", "\x01"]):
        case.mark("to-special")
    if rng.random() < 0.03:
        to_labels += b"|\xff"
        case.mark("to-invalid-utf8")
    # The output side: the destinations of the entries, or a variant of the whole.
    out, destinations = out_side(rng, case, machine,
                                 rng.random() < (0.15 if many else 0.45) and case.documents)
    at = len(case.ops)
    taken = set()  # the destinations laid out here
    if destinations:
        for stem in list(case.documents):
            if stem == WATCHED_STEM:
                continue  # the thread waits for the run's copy to make it grow
            features = case.destinations.setdefault(stem, set())
            if rng.random() < 0.5:
                taken.add("out/Annotations/%s.xml" % stem)
                destination(rng, case, machine, "out/Annotations/%s.xml" % stem,
                            "in/Annotations/%s.xml" % stem, stem + ".xml", features)
            if rng.random() < 0.4:
                taken.add("out/JPEGImages/%s.jpg" % stem)
                destination(rng, case, machine, "out/JPEGImages/%s.jpg" % stem,
                            "in/JPEGImages/%s.jpg" % stem, stem + ".jpg", features)
    if destinations and (side or rng).random() < RERUN:
        # OUT as an earlier run of the dataset left it, then altered here and there.
        rerun(side or rng, case, machine, at, from_labels, to_labels, taken)
    if watched and not case.features & {"out-is-in", "out-img-link-in"}:
        # (Where OUT/JPEGImages is IN's, the image is there from the start.)
        grown = os.path.join(out, "JPEGImages", WATCHED_STEM + ".jpg")
        case.before += "\n".join(fuzz_library.rebinding_thread(rng, case, grown)) + "\n"
    in_dir = "in"
    if rng.random() < 0.08:
        in_dir = rng.choice(["./in", "in/"])
        case.mark("in-spelled")
    case.arguments = [in_dir.encode(), out.encode(), from_labels, to_labels]
    if rng.random() < 0.03:
        case.arguments = case.arguments[:rng.randrange(4)]
        case.mark("args-missing")
    if uris and rng.random() < 0.25:
        # First in the host code: an import there of the writer's module is harmless.
        case.before = ("from xml.etree import ElementTree as _ET\n"
                       "_ET.register_namespace(%r, %r)\n"
                       % (rng.choice(["voc", "a_b", "dc"]), rng.choice(sorted(uris)))
                       + case.before)
        case.mark("patch-register-namespace")
    return case


# The share of the cases of a limit, or of a thread that appears, whose OUT is as an
# earlier run of the same dataset left it.
LIMITS_RERUN = 0.5


def limits_case(rng, machine, side=None):
    """A case of a user's limit or of a thread that appears (fuzz_limits.py): plain
    documents of stems of one length and images mostly small, enough of them for the
    work ahead, OUT not there before the run (or a tmpfs of its own), or now and then as
    an earlier run of the same dataset left it (drawn from `side`, so that the other
    cases stay what they were; a full disk's tmpfs then sized by what it left there)."""
    case = Case()
    kinds = [k for k in sorted(fuzz_limits.FEATURES) if k not in machine.unreachable()]
    # The thread's four doings count as one kind among the limits.
    weights = [4 if k.startswith("thread-appears-") else 3 for k in kinds]
    kind = rng.choices(kinds, weights)[0]
    vocabulary = case.vocabulary = rng.sample(VOCABULARY, rng.randrange(2, 6))
    case.op("dir", "in/Annotations")
    case.op("dir", "in/JPEGImages")
    count = rng.randrange(40, 121)
    while len(case.documents) < count:
        stem = "%05d" % rng.randrange(10**5)
        if stem in case.documents:
            continue
        case.entries[stem + ".xml"] = set()
        # Little memory: now and then a document of a few hundred KB, whose buffers the
        # work ahead holds for a while.
        large = kind == "limit-as" and rng.random() < 0.15
        data, doc = plain_document(rng, vocabulary, rng.randrange(1000, 6000) if large else None)
        case.depths[stem] = doc.depth
        case.documents[stem] = doc.features
        case.op("file", "in/Annotations/%s.xml" % stem, data)
        case.images[stem] = set()
        way = rng.random()
        if way < 0.05:
            picture = b""
        elif way < 0.12 and kind == "limit-enospc-bytes":
            # Images of several pages, so that a copy may stop in the middle.
            picture = rng.randbytes(rng.choice([16384, 65536, rng.randrange(20000, 200000)]))
        else:
            picture = rng.randbytes(rng.randrange(1, 300))
        case.op("file", "in/JPEGImages/%s.jpg" % stem, picture)
    lines = ["import os", "os.umask(0o022)"]
    if kind.startswith("thread-appears-"):
        names = [n for n in RUN_STATE if n not in ("tree", "root", "name")]
        lines += fuzz_limits.appears(rng, case, kind, names, vocabulary, count)
    else:
        lines += fuzz_limits.limit(rng, case, kind, machine, count)
    case.before = "\n".join(lines) + "\n"
    # Replacements that XML allows, so that the runs go on to the limit.
    allowed = [r for r in VOCABULARY + REPLACEMENTS if r != "\x01"]
    from_labels = label_argument(rng, vocabulary)
    to_labels = label_argument(rng, allowed)
    to_labels += b"|" + b"|".join(rng.choice(allowed).encode("utf-8")
                                  for _ in range(from_labels.count(b"|") + 1))
    case.arguments = [b"in", b"out", from_labels, to_labels]
    if side and side.random() < LIMITS_RERUN:
        case.op("dir", "out/Annotations")
        case.op("dir", "out/JPEGImages")
        if case.tmpfs:
            case.tmpfs_cut = side.random()
        rerun(side, case, machine, len(case.ops), from_labels, to_labels, set())
    return case
