"""The command line of `quorvel`: subcommands, a wrong invocation (its usage, one line
saying what is wrong, status 2, nothing created), --version and the help texts."""

import unittest

import harness
from case import RunCase
from command import quorvel
from harness import doc

RUN_USAGE = ["usage: quorvel [run] IN OUT FROM TO [--lines] [--traceback] [--jobs N]",
             "                     [--force] [--quiet] [--report FILE]",
             "       quorvel [run] IN OUT (-m OLD=NEW | --map FILE)... [the same options]"]
CHECK_USAGE = ["usage: quorvel check IN OUT FROM TO [--strict]",
               "       quorvel check IN OUT (-m OLD=NEW | --map FILE)... [--strict]"]
LABELS_USAGE = ["usage: quorvel labels IN [--json]"]
HELP_USAGE = ["usage: quorvel help [run | labels | check]"]
USAGE = ["usage: quorvel [run] IN OUT FROM TO [--lines] [--traceback] [--jobs N]"]


class WrongInvocations(RunCase):
    def test_each_prints_its_usage_and_what_is_wrong_and_creates_nothing(self):
        harness.write_dataset(self.tmp / "clean", {"a.xml": doc("dog")})
        # (arguments, the subcommand's usage, the line that says what is wrong)
        cases = [
            ([], USAGE, "quorvel: no arguments given"),
            (["check", "clean", "../out", "dog"], CHECK_USAGE,
             "quorvel check: TO is missing (given: IN OUT FROM)"),
            (["labels", "clean", "x", "y"], LABELS_USAGE,
             "quorvel labels: 2 arguments too many: 'x' 'y' (IN wanted)"),
            (["labels"], LABELS_USAGE, "quorvel labels: IN is missing (no arguments given)"),
            (["clean"], RUN_USAGE, "quorvel: OUT, FROM and TO are missing (given: IN)"),
            (["clean", "out", "dog", "canine", "extra"], RUN_USAGE,
             "quorvel: one argument too many: 'extra' (IN OUT FROM TO wanted)"),
            (["run", "clean", "out", "dog"], RUN_USAGE,
             "quorvel: TO is missing (given: IN OUT FROM)"),
            (["--lines"], RUN_USAGE,
             "quorvel: IN, OUT, FROM and TO are missing (no arguments given)"),
            (["clean", "out", "dog", "canine", "--frobnicate"], RUN_USAGE,
             "quorvel: unknown option --frobnicate"),
            (["clean", "out", "dog", "-x"], RUN_USAGE, "quorvel: unknown option -x"),
            (["check", "clean", "out", "dog", "canine", "--lines"], CHECK_USAGE,
             "quorvel check: unknown option --lines"),
            (["labels", "clean", "--map", "m.json"], LABELS_USAGE,
             "quorvel labels: unknown option --map"),
            (["clean", "out", "-m"], RUN_USAGE, "quorvel: -m needs a value, OLD=NEW"),
            (["clean", "out", "dog", "canine", "-m", "dog=canine"], RUN_USAGE,
             "quorvel: FROM TO and a mapping (-m, --map) can't be given together: "
             "4 arguments given, IN OUT wanted"),
            (["check", "clean", "--map", "m.json"], CHECK_USAGE,
             "quorvel check: OUT is missing (given: IN)"),
            (["clean", "out", "dog", "canine", "--lines=yes"], RUN_USAGE,
             "quorvel: --lines takes no value"),
            (["clean", "out", "dog", "canine", "--jobs", "0"], RUN_USAGE,
             "quorvel: --jobs needs a number of workers, 1 or more, not 0"),
            (["clean", "out", "dog", "canine", "--jobs"], RUN_USAGE,
             "quorvel: --jobs needs a value, N"),
            (["help", "frobnicate"], HELP_USAGE,
             "quorvel help: help takes one of run, labels, check, or nothing"),
            (["--version", "clean"], USAGE, "quorvel: --version takes no arguments"),
            (["chekc", "clean", "out", "dog", "canine"], RUN_USAGE,
             "quorvel: one argument too many: 'canine' (IN OUT FROM TO wanted); did you mean "
             "the subcommand check?"),
            (["lables", "clean"], RUN_USAGE,
             "quorvel: FROM and TO are missing (given: IN OUT); did you mean the subcommand "
             "labels?"),
            (["rnu", "clean", "out", "--frobnicate"], RUN_USAGE,
             "quorvel: unknown option --frobnicate; did you mean the subcommand run?"),
            # What a user who goes wrong meant.
            (["clean", "out", "dog", "canine", "--dry-run"], RUN_USAGE,
             "quorvel: unknown option --dry-run; the dry run is the subcommand check: "
             "quorvel check IN OUT ..."),
            (["check", "clean", "out", "dog=canine"], CHECK_USAGE,
             "quorvel check: TO is missing (given: IN OUT FROM); to map dog to canine: "
             "-m dog=canine"),
            (["clean", "out", "dog=canine"], RUN_USAGE,
             "quorvel: TO is missing (given: IN OUT FROM); to map dog to canine: -m dog=canine"),
            (["clean", "out", "dog", "canine", "-V"], RUN_USAGE,
             "quorvel: unknown option -V; -V stands alone: quorvel -V"),
            (["check", "clean", "out", "dog", "canine", "--force"], CHECK_USAGE,
             "quorvel check: unknown option --force; --force is the run's"),
            (["clean", "out", "dog", "canine", "--report"], RUN_USAGE,
             "quorvel: --report needs a value, FILE"),
        ]
        for arguments, usage, what in cases:
            with self.subTest(arguments=arguments):
                before = harness.snapshot(self.tmp)
                done = quorvel(*arguments, cwd=str(self.tmp))
                self.assertEqual(done.status, 2)
                self.assertEqual(done.out, [])
                self.assertEqual(done.err[:len(usage)], usage)
                self.assertEqual(done.err[-1], what)
                self.assertEqual(harness.snapshot(self.tmp), before, "something was created")


class Subcommands(RunCase):
    def test_a_first_argument_that_names_no_subcommand_begins_a_run(self):
        for name in ["labels", "check", "run", "help"]:
            harness.write_dataset(self.tmp / name, {"a.xml": doc("dog")})
        # (arguments, status, last line of standard output)
        cases = [(["./labels", "out1", "dog", "cat"], 0, "total 1 files renamed"),
                 (["run", "check", "out2", "dog", "cat"], 0, "total 1 files renamed"),
                 (["run", "run", "out3", "dog", "cat"], 0, "total 1 files renamed"),
                 (["./help", "out4", "--lines", "dog", "cat"], 0, "total 1 files renamed"),
                 (["labels", "out5", "dog", "cat"], 2, None)]
        for arguments, status, last in cases:
            with self.subTest(arguments=arguments):
                done = quorvel(*arguments, cwd=str(self.tmp))
                self.assertEqual(done.status, status, done.err)
                self.assertEqual(done.out[-1] if done.out else None, last)
        self.assertFalse((self.tmp / "out5").exists())

    def test_jobs_reach_the_run(self):
        # The command hands --jobs to the run as QUORVEL_JOBS: with one worker the run
        # goes one entry at a time, with four its entries after the second go ahead.
        src = self.dataset({"%02d.xml" % k: doc("dog") for k in range(40)})
        for jobs, ahead in [("1", False), ("4", True)]:
            with self.subTest(jobs=jobs):
                log = self.tmp / ("log-" + jobs)
                done = quorvel(str(src), str(self.tmp / ("out-" + jobs)), "dog", "canine",
                               "--jobs", jobs, env={"QUORVEL_NATIVE_LOG": str(log)})
                self.assertEqual((done.status, done.out[-1]), (0, "total 40 files renamed"))
                self.assertEqual("entry native ahead" in log.read_text(), ahead)

    def test_after_a_double_dash_an_argument_may_start_with_a_dash(self):
        src = self.dataset({"a.xml": doc("-dog")})
        done = quorvel(str(src), str(self.tmp / "out"), "--", "-dog", "canine")
        self.assertEqual((done.status, done.out[-1]), (0, "total 1 files renamed"), done.err)
        self.assertEqual(harness.names_in((self.tmp / "out" / "Annotations" / "a.xml")
                                          .read_bytes()), ["canine"])

    def test_version(self):
        version = (harness.REPO / "VERSION").read_text().strip()
        for option in ("--version", "-V"):
            with self.subTest(option=option):
                done = quorvel(option)
                self.assertEqual((done.status, done.out, done.err),
                                 (0, ["quorvel " + version], []))

    def test_help_of_every_subcommand(self):
        # (arguments, the first line of the help text)
        cases = [(["-h"], USAGE[0]), (["--help"], USAGE[0]), (["help"], USAGE[0]),
                 (["help", "run"], RUN_USAGE[0]), (["run", "-h"], RUN_USAGE[0]),
                 (["in", "out", "--help"], RUN_USAGE[0]), (["help", "labels"], LABELS_USAGE[0]),
                 (["labels", "--help"], LABELS_USAGE[0]), (["help", "check"], CHECK_USAGE[0]),
                 (["check", "a", "-h"], CHECK_USAGE[0]), (["help", "-h"], HELP_USAGE[0])]
        for arguments, first in cases:
            with self.subTest(arguments=arguments):
                done = quorvel(*arguments, cwd=str(self.tmp))
                self.assertEqual((done.status, done.err), (0, []))
                self.assertEqual(done.out[0], first)
                self.assertGreater(len(done.out), 5)
        self.assertEqual(list(self.tmp.iterdir()), [])


if __name__ == "__main__":
    unittest.main()
