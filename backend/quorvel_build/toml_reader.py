"""Reads pyproject.toml on every host, 2.7 included, which have no TOML reader of their
own before 3.11: the part of TOML that the project's file uses, and nothing more.

    read(text) -> {"build-system": {...}, "project": {"scripts": {...}, ...}}

Tables ([name], [name.sub]), bare or quoted keys, and values that are strings (basic
and literal, on one line), arrays of values over any number of lines, inline tables,
true and false. Anything else stops the reading with its line, so that a value the
backend can't read is never taken for another; so does what TOML forbids of these: a
key or a table given twice, a table that dotted keys made given again by its header
(or the other way round), a key added to an inline table after it, and an escape
that is no Unicode scalar value.
"""

import re

BARE_KEY = re.compile(r"[A-Za-z0-9_-]+")
HEADER, DOTTED, INLINE = "header", "dotted", "inline"
ESCAPES = {"b": "\b", "t": "\t", "n": "\n", "f": "\f", "r": "\r", '"': '"', "\\": "\\"}


class TomlError(ValueError):
    pass


class Reader(object):
    def __init__(self, text):
        self.text, self.at = text, 0
        # How each table was made, by its id (the tables live as long as the reader):
        # HEADER by its [header], DOTTED by dotted keys, INLINE in its { }, whole there.
        self.made = {}

    def fail(self, what):
        line = self.text.count("\n", 0, self.at) + 1
        raise TomlError("pyproject.toml, line %d: %s" % (line, what))

    def peek(self):
        return self.text[self.at:self.at + 1]

    def skip_blanks(self, newlines=False):
        """Skips spaces and tabs, and with `newlines` line ends and comments too."""
        while self.at < len(self.text):
            char = self.text[self.at]
            if char in " \t" or (newlines and char in "\r\n"):
                self.at += 1
            elif newlines and char == "#":
                end = self.text.find("\n", self.at)
                self.at = len(self.text) if end < 0 else end
            else:
                break

    def expect(self, char):
        if self.peek() != char:
            self.fail("%r expected" % char)
        self.at += 1

    def end_of_line(self):
        self.skip_blanks()
        if self.peek() == "#":
            end = self.text.find("\n", self.at)
            self.at = len(self.text) if end < 0 else end
        if self.peek() not in ("", "\n", "\r"):
            self.fail("the line goes on after its value")

    def key(self):
        if self.peek() in ('"', "'"):
            return self.string()
        match = BARE_KEY.match(self.text, self.at)
        if not match:
            self.fail("a key expected")
        self.at = match.end()
        return match.group()

    def dotted_key(self):
        parts = [self.key()]
        self.skip_blanks()
        while self.peek() == ".":
            self.at += 1
            self.skip_blanks()
            parts.append(self.key())
            self.skip_blanks()
        return parts

    def string(self):
        quote = self.peek()
        if self.text.startswith(quote * 3, self.at):
            self.fail("multi-line strings are not read here")
        self.at += 1
        chars = []
        while True:
            char = self.peek()
            if char in ("", "\n", "\r"):
                self.fail("the string is not closed on its line")
            self.at += 1
            if char == quote:
                return "".join(chars)
            if char == "\\" and quote == '"':
                chars.append(self.escape())
            else:
                chars.append(char)

    def escape(self):
        char = self.peek()
        self.at += 1
        if char in ESCAPES:
            return ESCAPES[char]
        if char in ("u", "U"):
            digits = self.text[self.at:self.at + (4 if char == "u" else 8)]
            if not re.match(r"[0-9A-Fa-f]+$", digits) or len(digits) not in (4, 8):
                self.fail("a \\%s escape takes hexadecimal digits" % char)
            code = int(digits, 16)
            if code > 0x10FFFF or 0xD800 <= code <= 0xDFFF:
                self.fail("\\%s%s is no Unicode scalar value" % (char, digits))
            self.at += len(digits)
            return ("\\U%08x" % code).encode("ascii").decode("unicode-escape")
        self.fail("unknown escape \\%s" % char)

    def value(self):
        char = self.peek()
        if char in ('"', "'"):
            return self.string()
        if char == "[":
            return self.array()
        if char == "{":
            return self.inline_table()
        for word, value in (("true", True), ("false", False)):
            if self.text.startswith(word, self.at):
                self.at += len(word)
                return value
        self.fail("a value of a kind not read here (strings, arrays, inline tables, "
                  "true and false are)")

    def array(self):
        self.expect("[")
        items = []
        while True:
            self.skip_blanks(newlines=True)
            if self.peek() == "]":
                self.at += 1
                return items
            items.append(self.value())
            self.skip_blanks(newlines=True)
            if self.peek() == ",":
                self.at += 1
            elif self.peek() != "]":
                self.fail("',' or ']' expected in the array")

    def inline_table(self):
        self.expect("{")
        table = {}
        self.skip_blanks()
        if self.peek() == "}":
            self.at += 1
            self.made[id(table)] = INLINE
            return table
        while True:
            self.skip_blanks()
            self.assign(table)
            self.skip_blanks()
            if self.peek() == "}":
                self.at += 1
                self.made[id(table)] = INLINE
                return table
            self.expect(",")

    def assign(self, table):
        """key = value, into `table`."""
        keys = self.dotted_key()
        self.expect("=")
        self.skip_blanks()
        value = self.value()
        self.place(table, keys, value)

    def place(self, table, keys, value):
        for key in keys[:-1]:
            table = self.within(table, key)
            made = self.made.setdefault(id(table), DOTTED)
            if made == HEADER:
                self.fail("%s is a table of its own [header]: its keys go there" % key)
        if keys[-1] in table:
            self.fail("%s is given twice" % keys[-1])
        table[keys[-1]] = value

    def within(self, table, key):
        """The table `key` of `table`, made where there is none yet."""
        table = table.setdefault(key, {})
        if not isinstance(table, dict):
            self.fail("%s is not a table" % key)
        if self.made.get(id(table)) == INLINE:
            self.fail("%s is an inline table, whole where it is written" % key)
        return table

    def document(self):
        root = table = {}
        while True:
            self.skip_blanks(newlines=True)
            if self.at >= len(self.text):
                return root
            if self.peek() == "[":
                self.at += 1
                if self.peek() == "[":
                    self.fail("arrays of tables are not read here")
                self.skip_blanks()
                keys = self.dotted_key()
                self.expect("]")
                table = root
                for key in keys:
                    table = self.within(table, key)
                made = self.made.get(id(table))
                if made == HEADER:
                    self.fail("the table [%s] is declared twice" % ".".join(keys))
                if made == DOTTED:
                    self.fail("the table [%s] is made by dotted keys already" % ".".join(keys))
                self.made[id(table)] = HEADER
            else:
                self.assign(table)
            self.end_of_line()


def read(text):
    """The document `text` (unicode) as dictionaries, lists, strings and booleans."""
    return Reader(text).document()
