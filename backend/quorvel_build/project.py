"""The project as its packages describe it: the metadata of pyproject.toml's [project]
table, the version of the file VERSION, and where the parts of a wheel are in the tree.
The wheel's METADATA and the sdist's PKG-INFO are both made here, from these alone.
"""

import io
import os
import re

from quorvel_build import toml_reader

# The [project] keys this backend writes into the metadata; another one stops the build
# rather than being left out of the packages without a word.
KNOWN_KEYS = ("name", "description", "readme", "requires-python", "license", "dynamic",
              "scripts")
README_TYPES = {".md": "text/markdown", ".rst": "text/x-rst", ".txt": "text/plain"}


class ProjectError(ValueError):
    pass


def read_text(path):
    with io.open(path, encoding="utf-8") as f:
        return f.read()


class Project(object):
    """The project in the tree at `root`."""

    def __init__(self, root):
        self.root = os.path.abspath(root)
        table = toml_reader.read(read_text(self.path("pyproject.toml"))).get("project")
        if not table or "name" not in table:
            raise ProjectError("pyproject.toml has no [project] table with a name")
        if "version" in table or table.get("dynamic") != ["version"]:
            raise ProjectError('pyproject.toml: the version is the file VERSION\'s: '
                               'dynamic = ["version"], and nothing else dynamic')
        unknown = sorted(set(table) - set(KNOWN_KEYS))
        if unknown:
            raise ProjectError("pyproject.toml: [project] %s not written by the project's "
                               "backend (backend/quorvel_build)" % ", ".join(unknown))
        self.name = table["name"]
        self.summary = table.get("description")
        self.requires_python = table.get("requires-python")
        self.readme, self.readme_type = self.read_readme(table.get("readme"))
        self.license = self.read_license(table.get("license"))
        self.scripts = table.get("scripts", {})
        self.version = read_text(self.path("VERSION")).strip()
        # What the module is built of and with, and the wheel's other part, the
        # command's package (paths as native strings, on 2.7 too).
        self.sources = self.read_sources("src", "sources.txt")
        # The command's reader of documents, a module of its own (src/documents/).
        self.documents_sources = self.read_sources("src", "documents", "sources.txt")
        self.flags = self.read_flags()
        self.include = self.path("src")
        self.command_package = self.path("bin", "quorvel_command")

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def read_sources(self, *parts):
        return [str(line.strip()) for line in read_text(self.path(*parts)).splitlines()
                if line.strip()]

    def read_flags(self):
        """The flags of each part of the module's build, from src/flags.txt (read as the
        CMake build reads it): {"compile": ["-std=c++17", ...], ...}."""
        flags = {}
        for line in read_text(self.path("src", "flags.txt")).splitlines():
            if not re.match(r"[a-z]", line):
                continue
            match = re.match(r"([a-z-]+) +(.+)$", line)
            if not match:
                raise ProjectError("src/flags.txt: not a part and its flags: %s" % line)
            part, given = match.groups()
            flags.setdefault(part, []).extend(str(flag) for flag in given.split())
        return flags

    def read_readme(self, readme):
        if readme is None:
            return None, None
        if isinstance(readme, dict):
            path, kind = readme.get("file"), readme.get("content-type")
        else:
            path = readme
            kind = README_TYPES.get(os.path.splitext(readme)[1].lower())
        if not path or not kind:
            raise ProjectError("pyproject.toml: readme is a file ending in .md, .rst or "
                               ".txt, or a table of its file and content-type")
        return read_text(self.path(path)), kind

    def read_license(self, license):
        if license is None:
            return None
        if isinstance(license, dict) and "text" in license:
            return license["text"]
        if isinstance(license, dict) and "file" in license:
            return read_text(self.path(license["file"]))
        raise ProjectError("pyproject.toml: license is a table of its text or its file")

    @property
    def dist_name(self):
        """The distribution's name in file names: quorvel-1.1.0."""
        return "%s-%s" % (re.sub(r"[-_.]+", "_", self.name).lower(), self.version)

    def metadata(self):
        """The text of the wheel's METADATA and the sdist's PKG-INFO (core metadata 2.1)."""
        fields = [("Metadata-Version", "2.1"), ("Name", self.name),
                  ("Version", self.version), ("Summary", self.summary),
                  ("License", self.license), ("Requires-Python", self.requires_python),
                  ("Description-Content-Type", self.readme_type)]
        lines = []
        for name, value in fields:
            if value is not None:
                # A value of several lines goes on with indented lines.
                lines.append("%s: %s\n" % (name, "\n       ".join(value.splitlines())))
        if self.readme is not None:
            lines.append("\n" + self.readme)
        return "".join(lines)

    def entry_points(self):
        """The text of the wheel's entry_points.txt: the console scripts."""
        lines = ["[console_scripts]\n"] + ["%s = %s\n" % (name, self.scripts[name])
                                           for name in sorted(self.scripts)]
        return "".join(lines)
