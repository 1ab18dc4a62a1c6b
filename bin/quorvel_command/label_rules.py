"""How labels meet the run: a document's text as the run compares it with FROM, a
mapping file's label as the module is given it, and what a replacement must be for the
run to write it (valid UTF-8, no character that XML does not allow)."""

from quorvel_command.compat import PY2, text_type


def label_of_text(value):
    """A document's text as it meets the labels: on 2.7 the parser gives ASCII as byte
    strings and other text as unicode, which the run meets by its UTF-8 encoding."""
    if PY2 and isinstance(value, text_type):
        return value.encode("utf-8")
    return value


def label_of_file(value):
    """A label read from a mapping file (text) as the module is given it."""
    return value.encode("utf-8") if PY2 else value


def xml_refusal(label):
    """The first character of a replacement that XML does not allow, which stops the
    run at the replacement, or None: the C0 controls but tab, LF and CR, surrogates,
    U+FFFE and U+FFFF (on 2.7, of the label decoded from UTF-8)."""
    if PY2 and isinstance(label, bytes):
        label = label.decode("utf-8")
    for c in label:
        if (c < u" " and c not in u"\t\n\r") or u"\ud800" <= c <= u"\udfff" \
                or c in u"\ufffe\uffff":
            return c
    return None


def is_utf8(label):
    """Whether a label can be written as UTF-8, as the run writes a replacement."""
    try:
        if PY2:
            label.decode("utf-8")
        else:
            label.encode("utf-8")
        return True
    except UnicodeError:
        return False
