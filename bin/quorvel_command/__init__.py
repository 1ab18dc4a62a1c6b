"""The quorvel command, one concern a file:

- main: reads the command line, hands it to a subcommand
- arguments: subcommands, arguments, options, usage texts
- before_run: what is made sure of before `run` and `check` (refusals)
- mapping: the labels, as two lists or a mapping, made into the module's two lists
- run: one relabeling run, by loading the module in a child interpreter
- child: what runs in that child, and its answer about a failed run
- progress: what the command shows of the run's standard output (drawing on a terminal)
- failure: what is said after a failed run
- steps: the one table of the run's steps, by failure line
- documents: what a run reads, read without writing or blocking
- labels: `quorvel labels`
- check: `quorvel check`, the prediction of a run
- output: how the command writes its own lines
- compat: every difference between Python 2.7 and 3
"""

# The version of the command and the module (the file VERSION of the source tree).
VERSION = "1.1.0"
