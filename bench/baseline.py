import os
import sys
import shutil
from xml import etree
from xml.etree import ElementTree
def utf8(text): return text.encode('utf-8') if isinstance(text, unicode) else text
in_dir = sys.argv[1]
out_dir = sys.argv[2]
from_labels = sys.argv[3].split('|')
to_labels = sys.argv[4].split('|')
def as_text(label): text = label.decode('utf-8') if isinstance(label, str) and any(c >= '\x80' for c in label) else label; [refuse(label, c) for c in text if not xml_allows(c)]; return text
if not os.path.exists(out_dir):
    os.makedirs(out_dir)
def xml_allows(c): return c >= u' ' and not u'\ud800' <= c <= u'\udfff' and c not in u'\ufffe\uffff' or c in u'\t\n\r'
jpg_in_dir = os.path.join(in_dir, 'JPEGImages')
xml_in_dir = os.path.join(in_dir, 'Annotations')
jpg_out_dir = os.path.join(out_dir, 'JPEGImages')
xml_out_dir = os.path.join(out_dir, 'Annotations')
def refuse(label, c): raise ValueError('the replacement %r holds U+%04X, which XML does not allow' % (label, ord(c)))
if not os.path.exists(jpg_out_dir):
    os.makedirs(jpg_out_dir)
if not os.path.exists(xml_out_dir):
    os.makedirs(xml_out_dir)
# Used as the benchmark's baseline and as the fuzzer's reference.
names = os.listdir(xml_in_dir)
num = len(names)
count = 0
# The relabeling run as a plain interpreted program, each step on the line of its failure line.
for i in range(num):
    basename, ext = os.path.splitext(names[i])
    xml_in_file = os.path.join(xml_in_dir, basename + '.xml')
    tree = ElementTree.parse(xml_in_file)
    root = tree.getroot()
    found = False

    for name in root.iter('name'):
        if name.text is not None and utf8(name.text) in from_labels:
            name.text = as_text(to_labels[from_labels.index(utf8(name.text))])
            found = True

    if found == True:
        count += 1

        xml_out_file = os.path.join(xml_out_dir, basename + '.xml')
        tree.write(xml_out_file, encoding='utf-8')
        print '{}/{} {} renamed'.format(i + 1, num, basename)
    else:
        xml_out_file = os.path.join(xml_out_dir, basename + '.xml')
        shutil.copy(xml_in_file, xml_out_file)
        print '{}/{} {} ignore'.format(i + 1, num, basename)

    jpg_in_file = os.path.join(jpg_in_dir, basename + '.jpg')
    jpg_out_file = os.path.join(jpg_out_dir, basename + '.jpg')
    shutil.copy(jpg_in_file, jpg_out_file)

print ''
print 'total {} files renamed'.format(count)
