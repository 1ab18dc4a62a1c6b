"""Writes a deterministic detection dataset for the benchmark.

    python3 bench/generate.py DIR --entries 1000 --image-bytes 102400 --changed 0.3

Annotation documents are shaped like real detection datasets: about 1 KB, 1 to 10
objects, some with nested parts. A share of the documents (--changed) holds the label
"dog", which the benchmark maps to "canine"; the others hold only labels that it leaves
alone. Images are --image-bytes long (100 KB, like photos, by default; 0 for tiny ones).
"""

import argparse
import os
import random

LABELS = ["person", "car", "bicycle", "chair", "bottle", "bird", "horse", "sheep", "sofa"]
PARTS = ["head", "hand", "foot"]


def box(rng, indent):
    x, y = rng.randrange(400), rng.randrange(300)
    return ("%s<bndbox>\n%s\t<xmin>%d</xmin>\n%s\t<ymin>%d</ymin>\n%s\t<xmax>%d</xmax>\n"
            "%s\t<ymax>%d</ymax>\n%s</bndbox>\n"
            % (indent, indent, x, indent, y, indent, x + rng.randrange(1, 100), indent,
               y + rng.randrange(1, 100), indent))


def document(rng, stem, changed):
    count = 1 + min(9, int(rng.expovariate(0.5)))  # 1 to 10, mostly few
    labels = [rng.choice(LABELS) for _ in range(count)]
    if changed:
        labels[rng.randrange(count)] = "dog"
    objects = []
    for label in labels:
        parts = ""
        if label == "person" and rng.random() < 0.5:
            parts = "".join("\t\t<part>\n\t\t\t<name>%s</name>\n%s\t\t</part>\n"
                            % (part, box(rng, "\t\t\t")) for part in rng.sample(PARTS, 2))
        objects.append("\t<object>\n\t\t<name>%s</name>\n\t\t<pose>Unspecified</pose>\n"
                       "\t\t<truncated>0</truncated>\n\t\t<difficult>0</difficult>\n%s%s"
                       "\t</object>\n" % (label, box(rng, "\t\t"), parts))
    return ("<annotation>\n\t<folder>VOC2007</folder>\n\t<filename>%s.jpg</filename>\n"
            "\t<source>\n\t\t<database>The benchmark database</database>\n\t</source>\n"
            "\t<size>\n\t\t<width>500</width>\n\t\t<height>375</height>\n"
            "\t\t<depth>3</depth>\n\t</size>\n\t<segmented>0</segmented>\n%s</annotation>\n"
            % (stem, "".join(objects))).encode()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("root")
    parser.add_argument("--entries", type=int, default=1000)
    parser.add_argument("--image-bytes", type=int, default=100 * 1024)
    parser.add_argument("--changed", type=float, default=0.3)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    annotations = os.path.join(args.root, "Annotations")
    images = os.path.join(args.root, "JPEGImages")
    os.makedirs(annotations)
    os.makedirs(images)
    # One block of image bytes, made distinct per image by its header.
    body = rng.randbytes(max(0, args.image_bytes - 24))
    for k in range(args.entries):
        stem = "%06d" % (k + 1)
        with open(os.path.join(annotations, stem + ".xml"), "wb") as f:
            f.write(document(rng, stem, rng.random() < args.changed))
        with open(os.path.join(images, stem + ".jpg"), "wb") as f:
            f.write((b"\xff\xd8\xff\xe0" + stem.encode() + b"\0" * 14)[:min(24, args.image_bytes)]
                    + body)


if __name__ == "__main__":
    main()
