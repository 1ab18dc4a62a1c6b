"""The quorvel command, one concern a file:

- main: reads the command line, hands it to a subcommand
- arguments: subcommands, arguments, options, usage texts
- before_run: what is made sure of before `run` and `check` (refusals)
- mapping: the labels, as two lists or a mapping, made into the module's two lists
- look: the look at every entry before a run, as cheap as a listing and a stat
- run: one relabeling run, by loading the module in a child interpreter
- summary: what is said after a run (standard error, --report FILE)
- child: what runs in that child, and its answer about a failed run
- progress: what the command shows of the run's standard output (drawing on a terminal)
- failure: what is said after a failed run
- steps: the one table of the run's steps, by failure line
- documents: what a run reads, read without writing or blocking
- labels: `quorvel labels`
- variants: labels that differ only in case, blanks or Unicode form; the nearest label
- prediction: the prediction of a run, made without writing
- filesystem: what a file system says of a run's paths, asked without writing
- check: `quorvel check`, the prediction printed
- label_rules: how labels meet the run (a document's text, a replacement's rules)
- rewriting: what rewriting a document changes besides its labels
- output: how the command writes its own lines (and a closed standard output)
- compat: every difference between Python 2.7 and 3
"""

import io
import os

HERE = os.path.dirname(os.path.abspath(__file__))


def version():
    """The version of the command and the module: the source tree's file VERSION, which a
    wheel carries beside this package."""
    beside, in_tree = os.path.join(HERE, "VERSION"), os.path.join(HERE, "..", "..", "VERSION")
    for path in (beside, in_tree):
        if os.path.exists(path):
            with io.open(path, encoding="ascii") as f:
                return f.read().strip()
    return u"unknown"
