#!/usr/bin/python3
"""Generates a benchmark schema of about N items, and the dictionary rows it
records, for the whole-program benchmark.

Items are what the recording pass writes to the dictionary: one per field
definition, and per datafile one for the datafile, one for each of its 10
fields and one for each of its 2 tags. Three fifths of the items are
field definitions, the rest datafiles, so that even at 1,000,000 items the
datafiles stay within the 32,767 that the recording pass numbers (their
PRIOR). Ten field definitions share a line (a datafile takes one), so that
no line number exceeds the 99,999 that the dictionary's five-digit LINE
field holds. The shape is the same at every size, so per-item costs
compare.

Usage: gen_schema.py ITEMS SCHEMA.SCH ROWS.TSV [TABLES.TSV]
The rows file holds one dictionary record per line, tab-separated, its
table's name first, as the recording pass writes them (the peers write the
same rows). The tables file holds one datafile per line: its name, then
each field as NAME:TYPE:WIDTH:DECIMALS, tab-separated, in position order:
the tables that "-CREATE" makes, for the peers to create.
"""
import sys

FIELD_TYPES = [("C", 20, 0), ("N", 8, 2), ("D", 8, 0), ("C", 10, 0)]
FIELDS_PER_LINE = 10
FIELDS_PER_DATAFILE = 10


def generate(items, schema_path, rows_path, tables_path=None):
    n_fields = max(16, (items * 3 // 5) // 4 * 4)
    n_datafiles = max(1, (items - n_fields) // (1 + FIELDS_PER_DATAFILE + 2))
    if n_datafiles * 12 + FIELDS_PER_DATAFILE > n_fields:
        n_datafiles = (n_fields - FIELDS_PER_DATAFILE) // 12
    lines = ["#SCHEMA BENCH", "#DEFINITION"]
    rows = []
    tables = []

    def line_no():
        # The recording pass records the line that the reader reports after
        # an item's last token; a token that ends its line reports the next.
        return len(lines) + 1

    for start in range(0, n_fields, FIELDS_PER_LINE):
        parts = []
        for i in range(start, min(start + FIELDS_PER_LINE, n_fields)):
            ftype, width, dec = FIELD_TYPES[i % 4]
            parts.append("F%06d %s %d %d" % (i, ftype, width, dec))
            rows.append(["__FDEF", "F%06d" % i, ftype, str(width), str(dec), "",
                         str(line_no())])
        lines.append(" ".join(parts))
    lines.append("#END DEFINITION")
    for d in range(n_datafiles):
        base = d * 12
        name = "D%05d" % d
        fields = ["F%06d" % (base + j) for j in range(FIELDS_PER_DATAFILE)]
        tags = [
            ("%sA" % name, "Y", fields[0]),
            ("%sB" % name, "N", "UPPER(%s)+STR(%s,8,2)" % (fields[3], fields[1])),
        ]
        text = "#DATAFILE %s #FIELDS %s #INDEXES %s #END DATAFILE" % (
            name, " ".join(fields), " ".join("%s %s %s" % t for t in tags))
        rows.append(["__DFILE", name, str(d + 1), str(line_no())])
        for pos, field in enumerate(fields, start=1):
            rows.append(["__DF", name, field, str(pos)])
        for pos, (tag, unique, key) in enumerate(tags, start=1):
            rows.append(["__IFILE", name, tag, "T" if unique == "Y" else "F", key, str(pos),
                         str(line_no())])
        lines.append(text)
        tables.append([name] + ["%s:%s:%d:%d" % ((f,) + FIELD_TYPES[(base + j) % 4])
                                for j, f in enumerate(fields)])
    lines.append("#END SCHEMA")
    if len(lines) > 99999:
        raise SystemExit("too many lines: %d" % len(lines))
    with open(schema_path, "w") as out:
        out.write("\n".join(lines) + "\n")
    with open(rows_path, "w") as out:
        for row in rows:
            out.write("\t".join(row) + "\n")
    if tables_path is not None:
        with open(tables_path, "w") as out:
            for table in tables:
                out.write("\t".join(table) + "\n")
    return len(rows), n_fields, n_datafiles, len(lines)


if __name__ == "__main__":
    if len(sys.argv) not in (4, 5):
        raise SystemExit(__doc__)
    count, n_fields, n_datafiles, n_lines = generate(int(sys.argv[1]), sys.argv[2], sys.argv[3],
                                                     sys.argv[4] if len(sys.argv) == 5 else None)
    print("%d items: %d field definitions, %d datafiles, %d lines"
          % (count, n_fields, n_datafiles, n_lines))
