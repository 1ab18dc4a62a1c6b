import os
import sys
import shutil
from xml import etree
from xml.etree import ElementTree
# The relabeling run as a plain interpreted Python 3 program, each step on the line of its failure line.
in_dir = sys.argv[1]
out_dir = sys.argv[2]
from_labels = sys.argv[3].split('|')
to_labels = sys.argv[4].split('|')
def as_text(label): label.encode('utf-8'); [refuse(label, c) for c in label if not xml_allows(c)]; return label
if not os.path.exists(out_dir):
    os.makedirs(out_dir)
def xml_allows(c): return c >= ' ' and c not in '\ufffe\uffff' or c in '\t\n\r'
jpg_in_dir = os.path.join(in_dir, 'JPEGImages')
xml_in_dir = os.path.join(in_dir, 'Annotations')
jpg_out_dir = os.path.join(out_dir, 'JPEGImages')
xml_out_dir = os.path.join(out_dir, 'Annotations')
def refuse(label, c): raise ValueError('the replacement %r holds U+%04X, which XML does not allow' % (label, ord(c)))
if not os.path.exists(jpg_out_dir):
    os.makedirs(jpg_out_dir)
if not os.path.exists(xml_out_dir):
    os.makedirs(xml_out_dir)
# Used as the benchmark's baseline and as the fuzzer's reference on Python 3 hosts.
names = os.listdir(xml_in_dir)
num = len(names)
count = 0
# A replacement must be valid UTF-8 and allowed in XML before it is assigned (as_text).
for i in range(num):
    basename, ext = os.path.splitext(names[i])
    xml_in_file = os.path.join(xml_in_dir, basename + '.xml')
    tree = ElementTree.parse(xml_in_file)
    root = tree.getroot()
    found = False

    for name in root.iter('name'):
        if name.text is not None and name.text in from_labels:
            name.text = as_text(to_labels[from_labels.index(name.text)])
            found = True

    if found == True:
        count += 1

        xml_out_file = os.path.join(xml_out_dir, basename + '.xml')
        tree.write(xml_out_file, encoding='utf-8')
        print('{}/{} {} renamed'.format(i + 1, num, basename))
    else:
        xml_out_file = os.path.join(xml_out_dir, basename + '.xml')
        shutil.copy(xml_in_file, xml_out_file)
        print('{}/{} {} ignore'.format(i + 1, num, basename))

    jpg_in_file = os.path.join(jpg_in_dir, basename + '.jpg')
    jpg_out_file = os.path.join(jpg_out_dir, basename + '.jpg')
    shutil.copy(jpg_in_file, jpg_out_file)

print('')
print('total {} files renamed'.format(count))
