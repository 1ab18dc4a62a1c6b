"""The quorvel command: one relabeling run by loading the module, and the
subcommands that read a dataset and write nothing."""
