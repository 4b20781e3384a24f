#!/usr/bin/python3
"""The whole-program benchmark, run by hand (not in CI).

For each size (about 1,000, 10,000 and 100,000 items by default) it makes a
fresh directory, generates a schema there (gen_schema.py), and times
"trellis -PARSE BENCH" and then "trellis -CREATE BENCH", each as a child
process; then the Perl XBase module writing the same rows into the same
four table layouts without any index (xbase_rows.pl). It prints seconds,
microseconds per item and the peak resident memory of each child, the ratio
of trellis's per-item cost at the largest size to that at the one before,
and how many times faster per item trellis is than the Perl run.

Needs perl with libdbd-xbase-perl and GNU time (Debian packages).

Targets: ratio at most 1.3; peak memory under 64 MiB at 100,000 items;
trellis (-PARSE, which keeps six indexes) at least 5 times faster per item
than Perl.

Usage: run_bench.py [--trellis PATH] [--keep] [SIZE ...]
"""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def timed(argv, cwd):
    """Runs argv in cwd; returns (seconds, peak RSS in KiB, exit status, output).

    The peak comes from GNU time (Debian package "time"), which takes it
    from getrusage of its child: a child started by this script directly
    would count this Python process's memory too, since Linux keeps the
    peak of a process from before its exec."""
    out = tempfile.TemporaryFile()
    peak_file = tempfile.NamedTemporaryFile(mode="r")
    start = time.perf_counter()
    status = subprocess.call(["/usr/bin/time", "-q", "-f", "%M", "-o", peak_file.name] + argv,
                             cwd=cwd, stdout=out, stderr=subprocess.STDOUT)
    seconds = time.perf_counter() - start
    peak = int(peak_file.read().split()[-1])
    out.seek(0)
    return seconds, peak, status, out.read().decode("latin-1")


def record_count(path):
    with open(path, "rb") as f:
        return struct.unpack("<I", f.read(8)[4:8])[0]


def check(ok, what, output):
    if not ok:
        sys.stderr.write("%s failed:\n%s\n" % (what, output[-2000:]))
        sys.exit(1)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--trellis", default=os.path.join(ROOT, "build", "src", "driver", "trellis"))
    parser.add_argument("--keep", action="store_true", help="keep the directories")
    parser.add_argument("--repeat", type=int, default=3,
                        help="runs of each measurement; the fastest counts (default 3)")
    parser.add_argument("sizes", nargs="*", type=int, default=[1000, 10000, 100000])
    args = parser.parse_args()
    trellis = os.path.abspath(args.trellis)
    if not os.access(trellis, os.X_OK):
        sys.exit("no trellis executable at %s (build it, or give --trellis)" % trellis)

    results = []
    print("%8s  %-8s %9s %9s %10s" % ("items", "run", "seconds", "us/item", "peak KiB"))
    for size in args.sizes:
        work = tempfile.mkdtemp(prefix="trellis_bench_%d_" % size)
        gen = subprocess.run([sys.executable, os.path.join(HERE, "gen_schema.py"), str(size),
                              os.path.join(work, "BENCH.SCH"), os.path.join(work, "rows.tsv")],
                             check=True, capture_output=True, text=True)
        items = int(gen.stdout.split()[0])
        row = {"items": items, "-PARSE": (1e9, 0), "-CREATE": (1e9, 0), "perl": (1e9, 0)}

        def keep_best(key, seconds, rss):
            best, peak = row[key]
            row[key] = (min(best, seconds), max(peak, rss))

        # Each repetition starts from an empty directory, so -PARSE creates
        # the dictionary and -CREATE every datafile anew.
        for _ in range(args.repeat):
            shutil.rmtree(os.path.join(work, "TMP"), ignore_errors=True)
            for task in ("-PARSE", "-CREATE"):
                seconds, rss, status, output = timed([trellis, task, "BENCH"], work)
                check(status == 0, "trellis %s at %d items" % (task, items), output)
                keep_best(task, seconds, rss)
        recorded = sum(record_count(os.path.join(work, "TMP", t + ".DBF"))
                       for t in ("__FDEF", "__DFILE", "__IFILE", "__DF"))
        check(recorded == items, "the dictionary holds %d of %d items" % (recorded, items), "")
        perl_dir = os.path.join(work, "perl")
        for _ in range(args.repeat):
            shutil.rmtree(perl_dir, ignore_errors=True)
            os.mkdir(perl_dir)
            seconds, rss, status, output = timed(
                ["perl", os.path.join(HERE, "xbase_rows.pl"), os.path.join(work, "rows.tsv"),
                 perl_dir], work)
            check(status == 0 and output.strip() == str(items), "Perl XBase at %d items" % items,
                  output)
            keep_best("perl", seconds, rss)
        for name, key in (("-PARSE", "-PARSE"), ("-CREATE", "-CREATE"), ("Perl", "perl")):
            s, r = row[key]
            print("%8d  %-8s %9.3f %9.2f %10d" % (items, name, s, s / items * 1e6, r))
        sys.stdout.flush()
        results.append(row)
        if args.keep:
            print("          kept %s" % work)
        else:
            shutil.rmtree(work)

    print()
    if len(results) >= 2:
        a, b = results[-2], results[-1]
        for task in ("-PARSE", "-CREATE"):
            ratio = (b[task][0] / b["items"]) / (a[task][0] / a["items"])
            print("per-item ratio %d/%d %-8s %.2f  (target at most 1.3)"
                  % (b["items"], a["items"], task, ratio))
    last = results[-1]
    peak = max(last["-PARSE"][1], last["-CREATE"][1])
    print("peak resident memory at %d items: %.1f MiB  (target under 64 MiB)"
          % (last["items"], peak / 1024.0))
    for row in results:
        speedup = row["perl"][0] / row["-PARSE"][0]
        print("at %d items trellis -PARSE is %.1f times faster per item than Perl XBase"
              "  (target at least 5)" % (row["items"], speedup))


if __name__ == "__main__":
    main()
