#!/usr/bin/python3
"""The whole-program benchmark, run by hand (never as a timed test).

For each size (10,000 and 100,000 items by default; 1,000,000 with
--million) it makes a fresh directory, generates a schema there
(gen_schema.py) and measures, in paired runs (every measurement once per
round, the rounds repeated --repeat times, the median of each kept):

  -parse   "trellis -PARSE BENCH" in a directory without TMP: it creates the
           dictionary (four tables, six indexes) and records every item;
  floor    the bytes of the TMP it left, written in one go: one open and one
           write per file, then one syncfs (bench_floor);
  peers    the same dictionary rows written without any index and without a
           sync by the Perl XBase module (xbase_rows.pl) and by shapelib's
           C API (bench_shp, when libshp-dev was found at build time);
  -create  "trellis -CREATE BENCH" over that dictionary: one table and two
           index files per datafile;
  floor    the files that -create added, written in one go, one sync;
  peers    the same tables, empty and without indexes (xbase_tables.pl,
           bench_shp tables).

Each trellis and peer run is a child of bench_child, which gives its wall
time (spawn to wait), its processor time (user and system: "cpu s", which
leaves out waits for the disk and moves less with the load of a shared
machine) and its peak resident memory (ru_maxrss); the floor
times itself from its first mkdir to the end of its sync. Before each timed
run all file systems are synced, so that no run pays for the one before.
Printed per size: seconds, microseconds per item, peak MiB, and for trellis
the floor and trellis's ratio to it; then the per-item ratio of the largest
size to the one before it, the peak at the largest size, and (unless
--no-fixed) the fixed cost: trellis on the example schema against a
program that does nothing (/bin/true), medians of --fixed-runs runs.

Targets (issue 14): -parse within 3x of its floor at 100,000 items,
-create within 1.5x of its floor, the per-item ratio 1,000,000/100,000 at
most 1.1, peak memory under 64 MiB at 1,000,000 items, the fixed cost of
the example within 1 ms of /bin/true.

Needs: the build's bench_child and bench_floor (built with trellis), perl
with libdbd-xbase-perl; bench_shp needs libshp-dev at build time.

Both trellis and the floor end in a syncfs, which writes out whatever any
process has left unwritten on that file system: on a shared machine give
--dir a directory on a file system of its own (a loop-mounted image will
do), or the syncs measure the neighbours.

With --baseline PATH another trellis binary (an earlier build) runs in the
same rounds, after this one in even rounds and before it in odd ones, so
that a change is judged by figures taken under the same load; its rows say
"baseline".

Usage: run_bench.py [--build DIR] [--trellis PATH] [--baseline PATH]
                    [--repeat N] [--million] [--no-peers] [--no-fixed]
                    [--fixed-runs N] [--dir DIR] [--keep] [SIZE ...]
"""
import argparse
import collections
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
DICTIONARY = ("__FDEF", "__DFILE", "__IFILE", "__DF")


class Bench:
    def __init__(self, args):
        self.build = os.path.abspath(args.build)
        self.trellis = os.path.abspath(args.trellis or
                                       os.path.join(self.build, "src", "driver", "trellis"))
        helpers = os.path.join(self.build, "bench", "program")
        self.child = os.path.join(helpers, "bench_child")
        self.floor = os.path.join(helpers, "bench_floor")
        self.shp = os.path.join(helpers, "bench_shp")
        for path in (self.trellis, self.child, self.floor):
            if not os.access(path, os.X_OK):
                sys.exit("no executable %s (build the project, or give --build/--trellis)" % path)
        self.baseline = os.path.abspath(args.baseline) if args.baseline else None
        if self.baseline and not os.access(self.baseline, os.X_OK):
            sys.exit("no executable %s" % self.baseline)
        self.dir = args.dir
        self.peers = not args.no_peers
        if self.peers and not os.access(self.shp, os.X_OK):
            print("note: no %s (libshp-dev missing at build time): no shapelib peer" % self.shp)
            self.shp = None

    def run(self, argv, cwd):
        """Runs argv in cwd under bench_child: a Run."""
        os.sync()
        with tempfile.NamedTemporaryFile(mode="r") as result, tempfile.TemporaryFile() as out:
            launcher = subprocess.call([self.child, result.name] + argv, cwd=cwd, stdout=out,
                                       stderr=subprocess.STDOUT)
            out.seek(0)
            output = out.read().decode("latin-1")
            fields = result.read().split()
        if launcher != 0 or len(fields) != 4:
            fail("bench_child %s" % " ".join(argv), output)
        return Run(float(fields[0]), int(fields[1]), int(fields[2]), output, float(fields[3]))

    def run_floor(self, files, dest):
        """The floor for writing `files` into the new directory dest: seconds."""
        shutil.rmtree(dest, ignore_errors=True)
        os.sync()
        p = subprocess.run([self.floor, dest], input="\n".join(files) + "\n",
                           capture_output=True, text=True)
        if p.returncode != 0:
            fail("bench_floor", p.stderr)
        seconds, count, _ = p.stdout.split()
        if int(count) != len(files):
            fail("bench_floor", p.stdout)
        shutil.rmtree(dest)
        return float(seconds)


# One child run: wall seconds, peak resident KiB, exit status, its output,
# and the processor seconds (user and system) it used.
Run = collections.namedtuple("Run", "seconds peak status output cpu")


def fail(what, output):
    sys.stderr.write("%s failed:\n%s\n" % (what, output[-2000:]))
    sys.exit(1)


def record_count(path):
    with open(path, "rb") as f:
        return struct.unpack("<I", f.read(8)[4:8])[0]


def files_of(directory):
    return sorted(os.path.join(directory, n) for n in os.listdir(directory))


def measure_size(bench, size, repeat, keep):
    """All measurements of one size: (items, datafiles, runs), where runs maps
    each measurement to its [(seconds, peak KiB or None, cpu seconds or None)]."""
    work = tempfile.mkdtemp(prefix="trellis_bench_%d_" % size, dir=bench.dir)
    try:
        result = measure_in(bench, work, size, repeat)
    except SystemExit:
        sys.stderr.write("the directory of that run is left in %s\n" % work)
        raise
    if keep:
        print("          kept %s" % work)
    else:
        shutil.rmtree(work)
    return result


def measure_in(bench, work, size, repeat):
    gen = subprocess.run([sys.executable, os.path.join(HERE, "gen_schema.py"), str(size),
                          os.path.join(work, "BENCH.SCH"), os.path.join(work, "rows.tsv"),
                          os.path.join(work, "tables.tsv")],
                         check=True, capture_output=True, text=True)
    items = int(gen.stdout.split()[0])
    datafiles = int(gen.stdout.split()[5])
    tmp = os.path.join(work, "TMP")
    runs = {}

    def note(name, seconds, peak=None, cpu=None):
        runs.setdefault(name, []).append((seconds, peak, cpu))

    def trellis(name, binary, task, cwd):
        r = bench.run([binary, task, "BENCH"], cwd)
        if r.status != 0:
            fail("%s %s at %d items" % (binary, task, items), r.output)
        note(name, r.seconds, r.peak, r.cpu)

    def peer(name, argv, expected):
        out_dir = os.path.join(work, "peer")
        shutil.rmtree(out_dir, ignore_errors=True)
        os.mkdir(out_dir)
        r = bench.run(argv + [out_dir], work)
        if r.status != 0 or r.output.strip() != str(expected):
            fail("%s at %d items" % (name, items), r.output)
        note(name, r.seconds, r.peak, r.cpu)
        shutil.rmtree(out_dir)

    base = os.path.join(work, "baseline")
    if bench.baseline:
        # The other binary's runs, in a directory of its own.
        os.mkdir(base)
        os.link(os.path.join(work, "BENCH.SCH"), os.path.join(base, "BENCH.SCH"))

    def baseline_round():
        # As for this binary's runs below: its last round's TMP removed just
        # before, since a run's sync waits longer right after a removal of
        # thousands of files (12% on -parse at 100,000 items, one binary
        # measured against itself, when only one of them followed one).
        shutil.rmtree(os.path.join(base, "TMP"), ignore_errors=True)
        for task in ("-PARSE", "-CREATE"):
            trellis("baseline " + task.lower(), bench.baseline, task, base)

    for round_number in range(repeat):
        # The baseline goes first in every other round, so that neither
        # binary keeps one place in the round.
        baseline_first = bench.baseline and round_number % 2 == 1
        if baseline_first:
            baseline_round()

        # Each round starts without TMP, so -PARSE creates the dictionary and
        # -CREATE every datafile anew.
        shutil.rmtree(tmp, ignore_errors=True)
        trellis("-parse", bench.trellis, "-PARSE", work)
        dictionary = files_of(tmp)
        note("-parse floor", bench.run_floor(dictionary, os.path.join(work, "floor")))

        trellis("-create", bench.trellis, "-CREATE", work)
        made = sorted(set(files_of(tmp)) - set(dictionary))
        if len(made) != 3 * datafiles:
            fail("-CREATE made %d files for %d datafiles" % (len(made), datafiles), "")
        note("-create floor", bench.run_floor(made, os.path.join(work, "floor")))

        if bench.baseline and not baseline_first:
            baseline_round()

        if bench.peers:
            rows = os.path.join(work, "rows.tsv")
            tables = os.path.join(work, "tables.tsv")
            peer("Perl XBase rows", ["perl", os.path.join(HERE, "xbase_rows.pl"), rows], items)
            peer("Perl XBase tables", ["perl", os.path.join(HERE, "xbase_tables.pl"), tables],
                 datafiles)
            if bench.shp:
                peer("shapelib rows", [bench.shp, "rows", rows], items)
                peer("shapelib tables", [bench.shp, "tables", tables], datafiles)

    recorded = sum(record_count(os.path.join(tmp, t + ".DBF")) for t in DICTIONARY)
    if recorded != items:
        fail("the dictionary holds %d of %d items" % (recorded, items), "")
    return items, datafiles, runs


def median(runs, name):
    """(median seconds, highest peak KiB or None) of a measurement."""
    values = runs[name]
    peaks = [p for _, p, _ in values if p is not None]
    return statistics.median(s for s, _, _ in values), (max(peaks) if peaks else None)


def median_cpu(runs, name):
    """The median processor seconds of a measurement of child runs."""
    return statistics.median(c for _, _, c in runs[name])


def print_task(title, task, peers, results):
    print(title)
    print("%9s  %-18s %9s %9s %9s %9s %9s %8s" %
          ("items", "run", "seconds", "us/item", "cpu s", "peak MiB", "floor s", "x floor"))
    for items, _, runs in results:
        floor, _ = median(runs, task + " floor")
        for name, label in ((task, "trellis " + task), ("baseline " + task, "baseline " + task)):
            if name not in runs:
                continue
            seconds, peak = median(runs, name)
            print("%9d  %-18s %9.3f %9.2f %9.3f %9.1f %9.4f %8.2f" %
                  (items, label, seconds, seconds / items * 1e6, median_cpu(runs, name),
                   peak / 1024.0, floor, seconds / floor))
        for name in peers:
            if name not in runs:
                continue
            s, p = median(runs, name)
            print("%9d  %-18s %9.3f %9.2f %9.3f %9.1f" %
                  (items, name, s, s / items * 1e6, median_cpu(runs, name), p / 1024.0))
    print()


def fixed_cost(bench, runs):
    """Medians, in seconds, of /bin/true, of trellis (and the baseline) on the
    example schema, and of the floor of what -PARSE leaves for it."""
    work = tempfile.mkdtemp(prefix="trellis_bench_fixed_", dir=bench.dir)
    try:
        shutil.copy(os.path.join(ROOT, "examples", "SHOP.SCH"), work)
        tmp = os.path.join(work, "TMP")
        saved = os.path.join(work, "parsed")
        binaries = [("trellis", bench.trellis)]
        if bench.baseline:
            binaries.append(("baseline", bench.baseline))
        times = {}

        def note(name, seconds):
            times.setdefault(name, []).append(seconds)

        def timed(name, argv):
            r = bench.run(argv, work)
            if r.status != 0:
                fail(" ".join(argv), r.output)
            note(name, r.seconds)
            note(name + " cpu", r.cpu)

        for _ in range(runs):
            timed("/bin/true", ["/bin/true"])
            for name, binary in binaries:
                shutil.rmtree(tmp, ignore_errors=True)
                timed(name + " -PARSE", [binary, "-PARSE", "SHOP"])
                if not os.path.isdir(saved):
                    shutil.copytree(tmp, saved)
                shutil.rmtree(tmp)
                shutil.copytree(saved, tmp)
                timed(name + " -CREATE", [binary, "-CREATE", "SHOP"])
            note("-PARSE floor", bench.run_floor(files_of(saved), os.path.join(work, "floor")))
        return {k: statistics.median(v) for k, v in times.items()}
    finally:
        shutil.rmtree(work)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"),
                        help="the build directory (default: build at the top)")
    parser.add_argument("--trellis", help="the trellis binary (default: BUILD/src/driver/trellis)")
    parser.add_argument("--repeat", type=int, default=3,
                        help="rounds of paired runs; medians are kept (default 3)")
    parser.add_argument("--baseline", help="another trellis binary, run in the same rounds"
                        " (before/after figures under the same load)")
    parser.add_argument("--million", action="store_true", help="add 1,000,000 items")
    parser.add_argument("--no-peers", action="store_true", help="leave out Perl and shapelib")
    parser.add_argument("--no-fixed", action="store_true", help="leave out the fixed cost")
    parser.add_argument("--fixed-runs", type=int, default=31,
                        help="runs of each program for the fixed cost (default 31)")
    parser.add_argument("--dir", help="where the work directories go (default: the temporary"
                        " directory); a file system of its own keeps other writers' data out"
                        " of the syncs")
    parser.add_argument("--keep", action="store_true", help="keep the directories")
    parser.add_argument("sizes", nargs="*", type=int, help="items (default 10000 100000)")
    args = parser.parse_args()
    bench = Bench(args)
    sizes = args.sizes or [10000, 100000]
    if args.million:
        sizes.append(1000000)

    print("trellis %s, medians of %d paired runs" % (bench.trellis, args.repeat))
    print()
    results = []
    for size in sizes:
        results.append(measure_size(bench, size, args.repeat, args.keep))
        sys.stdout.flush()

    print_task("-PARSE: record the schema in TMP (floor: its TMP, one open and one write a file,"
               " one syncfs)", "-parse", ("Perl XBase rows", "shapelib rows"), results)
    print_task("-CREATE: one table and two indexes per datafile (floor: the same files, one open"
               " and one write a file, one syncfs)", "-create",
               ("Perl XBase tables", "shapelib tables"), results)
    if bench.peers:
        print("peers: the same rows (for -CREATE the same tables, empty), no index, no sync")
        print()

    if len(results) >= 2:
        (a_items, _, a), (b_items, _, b) = results[-2], results[-1]
        for task in ("-parse", "-create"):
            ratio = (median(b, task)[0] / b_items) / (median(a, task)[0] / a_items)
            print("per-item ratio %d/%d %-8s %.2f  (target at most 1.1)" %
                  (b_items, a_items, task, ratio))
    items, _, last = results[-1]
    peak = max(median(last, "-parse")[1], median(last, "-create")[1])
    print("peak resident memory at %d items: %.1f MiB  (target under 64 MiB)" %
          (items, peak / 1024.0))
    for items, _, runs in results:
        for task, target in (("-parse", 3.0), ("-create", 1.5)):
            ratio = median(runs, task)[0] / median(runs, task + " floor")[0]
            print("at %d items trellis %-8s is %.2fx its floor  (target at most %.1fx)" %
                  (items, task, ratio, target))

    if not args.no_fixed:
        t = fixed_cost(bench, args.fixed_runs)
        true = t["/bin/true"]
        print()
        print("fixed cost, examples/SHOP.SCH, medians of %d runs (wall time; processor time,"
              " user and system, leaves out the waits for the disk); the floor of its"
              " -PARSE (TMP written in one go, one syncfs) %.2f ms" %
              (args.fixed_runs, t["-PARSE floor"] * 1e3))
        print("  %-17s %6.2f ms, processor %5.2f ms" % ("/bin/true", true * 1e3,
                                                       t["/bin/true cpu"] * 1e3))
        for name in ("trellis", "baseline"):
            for task in ("-PARSE", "-CREATE"):
                key = name + " " + task
                if key in t:
                    print("  %-17s %6.2f ms, processor %5.2f ms; %+6.2f ms over /bin/true,"
                          " processor %+5.2f ms  (target within 1 ms)" %
                          (key, t[key] * 1e3, t[key + " cpu"] * 1e3, (t[key] - true) * 1e3,
                           (t[key + " cpu"] - t["/bin/true cpu"]) * 1e3))


if __name__ == "__main__":
    main()
