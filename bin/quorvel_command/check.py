"""`quorvel check IN OUT FROM TO`: prints the prediction of the run (prediction.py):
where the run would stop, with the line that the run would report, and what it would
change. Besides, what the labels given may not mean: variants of a FROM label that the
run leaves as they are (a label never seen gets "did you mean"), labels mapped to
themselves, and what rewriting a document changes besides its labels."""

from quorvel_command import compat, filesystem, mapping, rewriting, variants
from quorvel_command.labels import declare_entities, shown
from quorvel_command.output import count, show, write_line
from quorvel_command.prediction import predict


def check(in_dir, out_dir, labels, strict=False):
    """Prints the prediction of the run; the status: 0 when it would go through, 1 when
    it would stop (`strict`: or when a label of FROM is never seen, or has a variant
    that the mapping leaves)."""
    p = predict(in_dir, out_dir, labels)
    status = print_prediction(p, out_dir)
    if strict and p.num is not None and any(
            not mapped.seen or p.variants_of(mapped) for mapped in p.mapped):
        return 1
    return status


def print_prediction(p, out_dir):
    """Writes the prediction: where the run would stop, what it would change, what it
    would do unasked; returns the status."""
    # Where the output side fails as a whole, every entry would: the run stops at
    # the first, and only the entries with problems of their own follow.
    stops = p.stops
    if p.before:
        write_line(u"the run would stop before the first entry, line %d: %s" % p.before)
    elif stops:
        k, stem, line, cause, _ = stops[0]
        write_line(u"the run would stop at entry %d/%d (%s), line %d: %s"
                   % (k, p.num, stem, line, cause))
        stops = stops[1:]
    for k, stem, line, cause, shared in stops:
        if not shared:
            write_line(u"entry %d/%d (%s), line %d: %s" % (k, p.num, stem, line, cause))
    if p.num is None:
        return 1
    # A run that stops before the first entry changes nothing: no counts then.
    if not p.before:
        entries = count(p.num, "entry", "entries")
        write_line(u"%s: %d rewritten, %d copied" % (entries, p.rewritten, p.copied))
        for mapped in p.mapped:
            if mapped.elements:
                write_line(u"%s -> %s: %s in %s" % (
                    show(mapped.label), show(mapped.replacement),
                    count(mapped.elements, "element"), count(mapped.documents, "document")))
    for mapped in p.mapped:
        if not mapped.seen:
            write_line(u"never seen: %s%s" % (show(mapped.label), did_you_mean(p, mapped)))
    if not p.before:
        for mapped in p.mapped:
            if mapped.documents and mapped.identity():
                write_line(identity_note(mapped))
        print_rewrites(p)
    print_warnings(p)
    print_replacements(p)
    if not p.before and not p.stops:
        lacking = filesystem.lack_of_room(out_dir, p.sizes, p.new_files)
        if lacking:
            write_line(u"warning: " + lacking)
    return 1 if p.before or p.stops else 0


def counted(p, label):
    elements, documents_ = p.tally[label]
    return u"%s in %s" % (count(elements, "element"), count(documents_, "document"))


def did_you_mean(p, mapped):
    """"; did you mean ...? To map it: ..." for a FROM label never seen, or nothing."""
    label = mapped.label
    near = p.variants_of(mapped)
    if near:
        meant = u" or ".join(u"%s (differs only in %s; %s)" % (
            show(other), variants.shown(variants.differences(label, other)), counted(p, other))
            for other in near)
    else:
        other = variants.nearest(label, [o for o in p.ranked() if o not in p.first])
        if other is None:
            return u""
        near = [other]
        meant = u"%s (%s)" % (show(other), counted(p, other))
    return u"; did you mean %s? To map %s: %s" % (
        meant, u"it" if len(near) == 1 else u"them", mapping.suggestion(
            p.labels, label, [(other, trimmed(mapped.replacement)) for other in near],
            replacing=True))


def trimmed(label):
    """A replacement without blanks at either end, as a suggestion carries it."""
    return compat.text(label).strip() or label


def identity_note(mapped):
    """What a label replaced by itself makes the run do: rewrite the documents in which
    no other label changes."""
    held, unchanged, same = mapped.documents, mapped.unchanged_labels, mapped.unchanged_bytes
    holding = u"%s that %s it" % (count(held, "document"), plural(held, u"holds", u"hold"))
    rewritten = u"rewritten with no label changed" + (u" (%d of them byte for byte as %s)" % (
        same, plural(same, u"it was", u"they were")) if same and unchanged > 1 else
        u" (byte for byte as it was)" if same else u"")
    if unchanged == held:
        said = u"%s %s %s" % (u"the " + holding if held == 1 else u"all " + holding,
                              plural(held, u"is", u"are"), rewritten)
    elif not unchanged:
        said = u"the %s %s other labels replaced too" % (holding, plural(held, u"has", u"have"))
    else:
        said = u"of the %s, %d %s %s, and %d %s other labels replaced too" % (
            holding, unchanged, plural(unchanged, u"is", u"are"), rewritten, held - unchanged,
            plural(held - unchanged, u"has", u"have"))
    return u"note: %s -> %s replaces the label by itself; %s" % (
        show(mapped.label), show(mapped.replacement), said)


def plural(number, one, more):
    return one if number == 1 else more


def print_rewrites(p):
    """What rewriting the documents would change besides their labels."""
    if not p.rewritten:
        return
    of = u"of %d document%s" % (p.rewritten, u"" if p.rewritten == 1 else u"s")
    for kind, said in rewriting.SAID:
        if kind in p.rewrites:
            documents_, first = p.rewrites[kind]
            write_line(u"rewriting: %s: %d %s (such as %s)" % (said, documents_, of, first))
    if p.only_labels:
        write_line(u"rewriting: nothing but labels changes in %d %s" % (p.only_labels, of))


def print_warnings(p):
    """What the run would do that its arguments don't say."""
    for mapped in p.mapped:
        if not mapped.seen:
            continue  # its variants were offered in place of it
        for other in p.variants_of(mapped):
            write_line(u"warning: %s differs from %s only in %s and stays as it is (%s); to "
                       u"map it too: %s" % (
                           show(other), show(mapped.label),
                           variants.shown(variants.differences(other, mapped.label)),
                           counted(p, other), mapping.suggestion(
                               p.labels, mapped.label, [(other, trimmed(mapped.replacement))])))
    for mapped in p.mapped:
        if mapped.outside:
            write_line(u"warning: %s -> %s also changes %s outside <object> and <part> "
                       u"(under %s): the run changes every <name> that holds a label" % (
                           show(mapped.label), show(mapped.replacement),
                           count(sum(mapped.outside.values()), "element"),
                           shown(mapped.outside)))
    xml, jpg = p.stale
    if xml or jpg:
        held = [u"%s in Annotations" % count(len(xml), "file") if xml else None,
                u"%s in JPEGImages" % count(len(jpg), "file") if jpg else None]
        write_line(u"warning: OUT already holds %s that no entry of IN replaces (such as "
                   u"%s): OUT will hold more than the run writes" % (
                       u" and ".join(h for h in held if h), compat.text((xml or jpg)[0])))
    if p.entities:
        write_line(u"warning: %s: on Python 2.7 the run expands them without limit, and "
                   u"may exhaust memory" % declare_entities(p.entities))


def print_replacements(p):
    """Replacements that make a label that differs from another only in case, blanks or
    Unicode form: blanks at either end, a variant of a label that the dataset holds
    (and keeps), a variant of another replacement."""
    made, order = {}, []  # what the variants of a replacement have in common: them
    for mapped in p.mapped:
        new = compat.text(mapped.replacement)
        if mapped.identity():
            continue
        if new != new.strip():
            ends = [end for end, blank in [(u"start", new[:1].isspace()),
                                           (u"end", new[-1:].isspace())] if blank]
            write_line(u"warning: the replacement %s for %s has blanks at its %s: the run "
                       u"writes them, and they make it another label; without them: %s" % (
                           show(new), show(mapped.label), u" and ".join(ends),
                           mapping.suggestion(p.labels, mapped.label,
                                              [(mapped.label, trimmed(new))], replacing=True)))
        key = variants.key(new)
        if key is None:
            continue
        if key not in made:
            made[key] = []
            order.append(key)
        if new not in made[key]:
            made[key].append(new)
        # (A label that the replacement is without its end blanks is said above.)
        kept = [other for other in p.by_key().get(key, [])
                if compat.text(other) not in (new, new.strip())
                and (other not in p.first or p.first[other].identity())]
        for other in kept[:1]:
            write_line(u"warning: the replacement %s for %s differs from %s (%s), which the "
                       u"dataset holds, only in %s: the run makes them two labels; to map to "
                       u"it: %s" % (show(new), show(mapped.label), show(other),
                                    counted(p, other),
                                    variants.shown(variants.differences(new, other)),
                                    mapping.suggestion(p.labels, mapped.label,
                                                       [(mapped.label, other)], replacing=True)))
    for group in (made[key] for key in order):
        if len(group) > 1:
            write_line(u"warning: the replacements %s differ only in %s: the run makes them "
                       u"%d labels" % (u" and ".join(show(new) for new in group),
                                       variants.shown(set(d for other in group[1:] for d in
                                                          variants.differences(group[0],
                                                                               other))),
                                       len(group)))
