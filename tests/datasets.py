"""Dataset fixtures: a dataset root made from documents, a small annotation document,
and what a folder holds afterwards."""

import os
import xml.etree.ElementTree as ET
from pathlib import Path


def write_dataset(root, documents, images=None, image=lambda stem: b"JPEG:" + stem.encode()):
    """Makes a dataset root: documents {entry name: bytes} under Annotations, and an
    image for each document's stem under JPEGImages (or exactly `images`, when given).
    Returns the root as a Path."""
    root = Path(root)
    (root / "Annotations").mkdir(parents=True, exist_ok=True)
    (root / "JPEGImages").mkdir(parents=True, exist_ok=True)
    for name, data in documents.items():
        (root / "Annotations" / name).write_bytes(data)
    if images is None:
        images = {os.path.splitext(name)[0] + ".jpg": image(os.path.splitext(name)[0])
                  for name in documents}
    for name, data in images.items():
        (root / "JPEGImages" / name).write_bytes(data)
    return root


def snapshot(root):
    """Every file under root, {relative path: bytes}, and every directory (as None)."""
    root = Path(root)
    tree = {}
    if not root.exists():
        return tree
    for path in sorted(root.rglob("*")):
        rel = path.relative_to(root).as_posix()
        tree[rel] = None if path.is_dir() else path.read_bytes()
    return tree


def doc(*labels, declaration=False):
    """A small annotation document with one object per label (None: an empty <name/>)."""
    objects = "".join("<object><name/></object>" if label is None
                      else "<object><name>%s</name></object>" % label for label in labels)
    head = '<?xml version="1.0" encoding="utf-8"?>\n' if declaration else ""
    return (head + "<annotation><folder>VOC</folder>%s</annotation>" % objects).encode("utf-8")


def names_in(data):
    """The texts of every element tagged name, in document order."""
    return [element.text for element in ET.fromstring(data).iter("name")]
