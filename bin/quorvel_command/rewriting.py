"""What rewriting a document changes besides its labels.

The run writes a changed document anew with the host's serialiser (`tree.write(path,
encoding="utf-8")`), which writes the tree that the parser made: what the parser didn't
keep (the declaration, comments, the byte order mark, CRLF line ends, how a character
or an attribute was written) is written the serialiser's way. `written` makes those
bytes in memory, from the same host's ElementTree and the tree as read, its labels
left as they are: they differ from the run's document only in the labels. `changes`
then compares them with the document's own bytes and names each kind of difference
found; anything it can't name is OTHER. The comparison is cheap: the whole document
first, then markup by markup where they differ.
"""

import codecs
import struct

from quorvel_command import compat

BOM, ENCODING, DECLARATION, DOCTYPE = "bom", "encoding", "declaration", "doctype"
COMMENTS, INSTRUCTIONS, OUTSIDE, LINE_ENDS = "comments", "instructions", "outside", "line_ends"
REFERENCES, CDATA, QUOTES, ORDER = "references", "cdata", "quotes", "order"
ATTRIBUTE_BLANKS, EMPTY, TAG_BLANKS = "attribute_blanks", "empty", "tag_blanks"
NAMESPACES, OTHER = "namespaces", "other"

# Each kind of change as it is reported, in the order reported.
SAID = [
    (DECLARATION, u"the XML declaration dropped"),
    (BOM, u"the byte order mark dropped"),
    (ENCODING, u"written in UTF-8 instead of the document's own encoding"),
    (LINE_ENDS, u"CRLF (or CR) line ends become LF"),
    (OUTSIDE, u"blanks and line ends outside the root element dropped (the file ends at "
              u"its last tag)"),
    (DOCTYPE, u"the DOCTYPE dropped"),
    (COMMENTS, u"comments dropped"),
    (INSTRUCTIONS, u"processing instructions dropped"),
    (REFERENCES, u"character references or entities written differently (&#233; as \u00e9, "
                 u"> as &gt;, ...)"),
    (CDATA, u"CDATA sections written as escaped text"),
    (QUOTES, u"attribute values in single quotes written in double quotes"),
    (ORDER, u"attributes in another order"),
    (ATTRIBUTE_BLANKS, u"tabs and line ends in attribute values become blanks"),
    (EMPTY, u"empty elements written as <tag />"),
    (TAG_BLANKS, u"blanks inside tags changed"),
    (NAMESPACES, u"namespace prefixes and declarations rewritten"),
    (OTHER, u"other changes"),
]


class _Pattern(object):
    """A regular expression compiled at its first use: a check whose documents the
    native reader compares doesn't import re."""

    def __init__(self, pattern, dotall=False):
        self.pattern, self.dotall, self.compiled = pattern, dotall, None

    def __getattr__(self, name):
        if self.compiled is None:
            import re
            self.compiled = re.compile(self.pattern, re.S if self.dotall else 0)
        return getattr(self.compiled, name)


_DECLARATION = _Pattern(br"<\?xml[ \t\r\n][^>]*?\?>")
_ENCODING = _Pattern(br"""encoding[ \t\r\n]*=[ \t\r\n]*["']([^"']*)["']""")
_UTF8 = ("utf-8", "utf8", "us-ascii", "ascii")
_BLANKS = b" \t\r\n"
_DOCTYPE = _Pattern(br"<!DOCTYPE(?:[^\[>]|\[.*?\])*>", dotall=True)
_TOKEN = _Pattern(br"""<!--.*?-->|<!\[CDATA\[.*?\]\]>|<\?.*?\?>|<(?:[^>"']|"[^"]*"|'[^']*')*>"""
                  br"|[^<]+", dotall=True)
_TAG = _Pattern(br"</?([^\s/>]+)")
_ATTRIBUTE = _Pattern(br"""([^\s=/>]+)\s*=\s*(?:"([^"]*)"|'([^']*)')""")
_REFERENCE = _Pattern(br"&(#[0-9]+|#x[0-9a-fA-F]+|[^\s&;]+);")
_NAMED = {b"lt": b"<", b"gt": b">", b"amp": b"&", b"quot": b'"', b"apos": b"'"}


def written(tree):
    """The bytes that tree.write(path, encoding="utf-8") writes, made in memory."""
    return compat.tree_bytes(tree)


def changes(source, rewritten):
    """The kinds of change (a set) between a document's bytes and the bytes that the
    serialiser writes of its tree."""
    found = set()
    if source == rewritten:
        return found
    data = _decoded(source, found)
    if data is None:
        return found
    body = _root_element(data, found)
    if b"\r" in body:
        found.add(LINE_ENDS)
        body = body.replace(b"\r\n", b"\n").replace(b"\r", b"\n")
    if body != rewritten:
        _compare_markup(body, rewritten, found)
    return found


def _decoded(source, found):
    """The document's bytes in UTF-8, without a byte order mark or declaration; None
    (with OTHER found) where its encoding can't be told."""
    data = source
    encoding = None
    if data.startswith(codecs.BOM_UTF8):
        found.add(BOM)
        data = data[len(codecs.BOM_UTF8):]
    elif data[:2] in (codecs.BOM_UTF16_LE, codecs.BOM_UTF16_BE):
        found.add(BOM)
        encoding = "utf-16-le" if data[:2] == codecs.BOM_UTF16_LE else "utf-16-be"
        data = data[2:]
    elif data[:2] in (b"<\0", b"\0<"):
        encoding = "utf-16-le" if data[:2] == b"<\0" else "utf-16-be"
    if encoding:
        data = _transcoded(data, encoding, found)
    declaration = _DECLARATION.match(data) if data is not None else None
    if declaration:
        found.add(DECLARATION)
        declared = _ENCODING.search(declaration.group(0))
        data = data[declaration.end():]
        name = declared.group(1).decode("ascii", "replace").lower() if declared else ""
        if not encoding and name and name not in _UTF8:
            data = _transcoded(data, name, found)
    return data


def _transcoded(data, encoding, found):
    try:
        utf8 = data.decode(encoding).encode("utf-8")
    except (LookupError, UnicodeError):
        found.add(OTHER)
        return None
    if utf8 != data:
        found.add(ENCODING)
    return utf8


def _root_element(data, found):
    """The root element's bytes, what stands before and after it (which the serialiser
    doesn't write) named in found."""
    start = 0
    while True:
        rest = data[start:]
        stripped = rest.lstrip(_BLANKS)
        if len(stripped) != len(rest):
            if start == 0 and DECLARATION not in found:  # else they go with what went before
                found.add(OUTSIDE)
            start += len(rest) - len(stripped)
        if data.startswith(b"<!--", start):
            found.add(COMMENTS)
            start = _past(data, b"-->", start)
        elif data.startswith(b"<?", start):
            found.add(INSTRUCTIONS)
            start = _past(data, b"?>", start)
        elif data.startswith(b"<!DOCTYPE", start):
            found.add(DOCTYPE)
            match = _DOCTYPE.match(data, start)
            start = match.end() if match else len(data)
        else:
            break
    end = len(data)
    while True:
        kept = data[start:end].rstrip(_BLANKS)
        if start + len(kept) != end:
            found.add(OUTSIDE)
            end = start + len(kept)
        if kept.endswith(b"-->") and b"<!--" in kept:
            found.add(COMMENTS)
            end = data.rindex(b"<!--", start, end)
        elif kept.endswith(b"?>") and b"<?" in kept:
            found.add(INSTRUCTIONS)
            end = data.rindex(b"<?", start, end)
        else:
            break
    return data[start:end]


def _past(data, mark, start):
    at = data.find(mark, start)
    return len(data) if at < 0 else at + len(mark)


def _compare_markup(body, rewritten, found):
    """The differences of the root element as the document and the serialiser write it,
    token by token (a tag, or the text between two tags)."""
    ours, theirs = _TOKEN.findall(body), _TOKEN.findall(rewritten)
    if b"<!" in body or b"<?" in body:
        ours = _without_comments(ours, found)
    i = j = 0
    while i < len(ours) and j < len(theirs):
        a, b = ours[i], theirs[j]
        i, j = i + 1, j + 1
        if a == b:
            continue
        tags = a.startswith(b"<"), b.startswith(b"<")
        if tags == (False, False):
            _compare_text(a, b, found)
        elif tags != (True, True):
            break
        elif b.endswith(b"/>") and not a.endswith(b"/>") and i < len(ours) \
                and ours[i].startswith(b"</"):
            # <tag></tag>, which the serialiser writes as <tag />
            found.add(EMPTY)
            _compare_tags(a, b, found)
            _compare_tags(ours[i], b"</%s>" % _name(b), found)
            i += 1
        else:
            _compare_tags(a, b, found)
    if i != len(ours) or j != len(theirs):
        found.add(OTHER)


def _without_comments(tokens, found):
    """The tokens with comments and processing instructions taken out, CDATA sections
    written as text is, and the texts that meet then joined."""
    kept = []
    for token in tokens:
        if token.startswith(b"<!--"):
            found.add(COMMENTS)
            continue
        if token.startswith(b"<?"):
            found.add(INSTRUCTIONS)
            continue
        if token.startswith(b"<![CDATA["):
            found.add(CDATA)
            token = token[9:-3].replace(b"&", b"&amp;").replace(b"<", b"&lt;") \
                .replace(b">", b"&gt;")
            if not token:
                continue
        if kept and not token.startswith(b"<") and not kept[-1].startswith(b"<"):
            kept[-1] += token
        else:
            kept.append(token)
    return kept


def _compare_text(a, b, found):
    ours = _resolved(a)  # None: it holds an entity that a DOCTYPE declares
    found.add(REFERENCES if ours is None or ours == _resolved(b) else OTHER)


def _compare_tags(a, b, found):
    name_a, name_b = _name(a), _name(b)
    if name_a != name_b:
        found.add(NAMESPACES if b":" in name_a + name_b else OTHER)
    ours, theirs = _attributes(a), _attributes(b)
    names_a, names_b = [n for n, _, _ in ours], [n for n, _, _ in theirs]
    if names_a != names_b:
        if sorted(names_a) != sorted(names_b):
            found.add(NAMESPACES if any(b":" in n or n == b"xmlns"
                                        for n in names_a + names_b) else OTHER)
            return
        found.add(ORDER)
    values = dict((n, value) for n, _, value in theirs)
    for n, quote, value in ours:
        if quote != b'"':
            found.add(QUOTES)
        if value != values[n]:
            _compare_values(value, values[n], found)
    if a.endswith(b"/>") and not a.endswith(b" />"):
        found.add(EMPTY)
        a = a[:-2] + b" />"
    if a != _laid_out(a, name_a, ours):
        found.add(TAG_BLANKS)


def _attributes(tag):
    """(name, quote, value as written) of each attribute of a tag, in its order."""
    return [(m.group(1), b'"' if m.group(2) is not None else b"'",
             m.group(2) if m.group(2) is not None else m.group(3))
            for m in _ATTRIBUTE.finditer(tag)]


def _laid_out(tag, name, attributes):
    """A tag with its own attributes and quotes, laid out as the serialiser lays out."""
    if tag.startswith(b"</"):
        return b"</" + name + b">"
    return b"<" + name + b"".join(b" " + n + b"=" + q + v + q for n, q, v in attributes) \
        + (b" />" if tag.endswith(b"/>") else b">")


def _compare_values(a, b, found):
    """An attribute's value as the document writes it, and as the serialiser does."""
    blanks = a.translate(_TO_BLANKS)  # as the parser reads literal tabs and line ends
    if blanks != a:
        found.add(ATTRIBUTE_BLANKS)
    if blanks != b:
        ours = _resolved(blanks)
        found.add(REFERENCES if ours is None or ours == _resolved(b) else OTHER)


_TO_BLANKS = bytes(bytearray(32 if c in (9, 10, 13) else c for c in range(256)))


def _name(tag):
    match = _TAG.match(tag)
    return match.group(1) if match else b""


def _resolved(text):
    """Text with its character references and the five predefined entities replaced by
    the characters they stand for (UTF-8); None where it holds another entity."""
    if b"&" not in text:
        return text
    unknown = []

    def character(match):
        name = match.group(1)
        if name.startswith(b"#"):
            code = int(name[2:], 16) if name[1:2] == b"x" else int(name[1:])
            return struct.pack("<I", code).decode("utf-32-le").encode("utf-8")
        if name in _NAMED:
            return _NAMED[name]
        unknown.append(name)
        return match.group(0)
    resolved = _REFERENCE.sub(character, text)
    return None if unknown else resolved
