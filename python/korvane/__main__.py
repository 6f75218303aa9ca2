"""python -m korvane: open the sealed data set and summarise what it holds."""

import argparse
import errno
import os
import signal
import sys

import korvane

AREA = "area_km2"
DENSITY = "density_per_km2"


def positive_integer(text):
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"not a positive integer: {text!r}")
    return value


class Parser(argparse.ArgumentParser):
    # The help is written with print(): argparse's own writer ignores a failed write in some
    # releases and not in others, and a closed pipe should end --help as it ends the summary.
    def print_help(self, file=None):
        print(self.format_help(), end="", file=file or sys.stdout)


class Version(argparse.Action):
    def __init__(self, option_strings, dest, **kwargs):
        super().__init__(option_strings, dest, nargs=0,
                         help="show the version of korvane and exit")

    def __call__(self, parser, namespace, values, option_string=None):
        print(f"korvane {korvane.__version__}")
        parser.exit()


def program_name():
    """The command as the user typed it: `python3 -m korvane` by the interpreter's own name, a
    script that calls run() by the script's."""
    main = sys.modules.get("__main__")
    if getattr(getattr(main, "__spec__", None), "name", None) == __spec__.name:
        return f"{os.path.basename(sys.executable) or 'python'} -m {__package__}"
    return os.path.basename(sys.argv[0]) or __package__


def parse_args(argv):
    parser = Parser(
        prog=program_name(),
        description="Open the population-density data set sealed in korvane and summarise it: "
                    "its extent, the totals of one year, and the densest and least dense places.",
        epilog="In Python: from korvane import get_population_density; "
               "df = get_population_density()")
    parser.add_argument("--version", action=Version)
    parser.add_argument("--year", type=int, help="the year to summarise (default: the latest)")
    parser.add_argument("--top", type=positive_integer, default=5, metavar="N",
                        help="how many of the densest and least dense places to list (default: 5)")
    return parser, parser.parse_args(argv)


def summary(df, year, top):
    """The lines that describe `df`, with the places of `year` ranked by density."""
    places = df.drop_duplicates("iso3")
    lines = [
        f"korvane {korvane.__version__}: population density of {len(places)} countries and "
        f"areas, {df.year.min()} to {df.year.max()} ({len(df):,} rows)",
        f"columns: {', '.join(map(str, df.columns))}",
    ]
    rows = df[df.year == year]
    population, area = rows.population.sum(), rows[AREA].sum()
    lines += [
        "",
        f"{year}: {len(rows)} places, {population:,} persons on {area:,.0f} km², "
        f"{population / area:,.1f} per km² overall, median place {rows[DENSITY].median():,.1f}",
    ]
    shown = ["iso3", "location", "population", AREA, DENSITY]
    for title, ranked in (("densest", rows.nlargest(top, DENSITY)),
                          ("least dense", rows.nsmallest(top, DENSITY))):
        lines += ["", f"{title} in {year}:", ranked[shown].to_string(index=False)]
    return lines


def main(argv=None):
    parser, args = parse_args(argv)
    df = korvane.get_population_density()
    year = df.year.max() if args.year is None else args.year
    if not (df.year == year).any():
        sys.exit(f"{parser.prog}: no figures for {year}; "
                 f"the data set covers {df.year.min()} to {df.year.max()}")
    # One write: a reader that takes the first line gets the whole summary in one piece.
    sys.stdout.write("\n".join(summary(df, year, args.top)) + "\n")


# The status of a process that SIGPIPE ended, as other Unix tools are; Windows has no SIGPIPE.
CLOSED_PIPE_STATUS = 128 + getattr(signal, "SIGPIPE", 13)


def closed_pipe(error):
    """Whether a failed write met a pipe whose reader has gone: EPIPE, or on Windows EINVAL,
    which its C runtime reports there instead."""
    return isinstance(error, BrokenPipeError) or (os.name == "nt" and error.errno == errno.EINVAL)


def run(argv=None):
    """main(), whose output never fails on its encoding: what the encoding of standard output
    cannot carry ("²" in ASCII) is written as a backslash escape. When the output cannot be
    written, one line on standard error and a non-zero status instead of a traceback; quietly,
    with the status of a closed pipe, when its reader has gone (`| true`)."""
    if hasattr(sys.stdout, "reconfigure"):
        sys.stdout.reconfigure(errors="backslashreplace")
    try:
        try:
            main(argv)
        finally:
            sys.stdout.flush()
    except OSError as error:
        if closed_pipe(error):
            status = CLOSED_PIPE_STATUS
        else:
            print(f"{program_name()}: cannot write the output: {error.strerror or error}",
                  file=sys.stderr)
            status = 1
    else:
        return
    # Nothing more can be written, and the interpreter's flush at exit must not complain.
    os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
    sys.exit(status)


if __name__ == "__main__":
    run()
