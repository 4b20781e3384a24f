# Reads every .DBF table (with its .DBT memo file) in each directory given
# with python3-dbfread, an independent reader, and prints one block per
# directory:
#   === <directory>
#   --- <TABLE.DBF>
#   <name> <type> <length> <decimals>     one line per field descriptor
#   --
#   <field>|<field>|...                   one line per record, raw bytes
#   --- expect <INDEX.NDX>
#   <key>|<recno>                         the entries that index must hold
# The expected entries are computed for the dictionary's six indexes from
# their tables' records, in index order (key, then record number), with
# trailing blanks of the key dropped. A table that cannot be read prints
# "ERROR <cause>" in place of its descriptors.
import os
import sys

import dbfread

# The dictionary's indexes: file, table, fields joined into the key (a
# number is given as STR(n,5,0), which is its stored 5-character text).
DICTIONARY_INDEXES = [
    ("__FDEF.NDX", "__FDEF.DBF", ["FNAME"]),
    ("__DFILE.NDX", "__DFILE.DBF", ["DNAME"]),
    ("__IFILE.N1", "__IFILE.DBF", ["DNAME", "INAME"]),
    ("__IFILE.N2", "__IFILE.DBF", ["DNAME", "PRIOR"]),
    ("__DF.N1", "__DF.DBF", ["DNAME", "FNAME"]),
    ("__DF.N2", "__DF.DBF", ["DNAME", "PRIOR"]),
]


def read_table(path):
    """Field descriptors and raw records of a table (records as lists)."""
    probe = dbfread.DBF(path, raw=True, load=False)
    fields = [(f.name, f.type, f.length, f.decimal_count) for f in probe.fields]
    has_logical = any(f[1] == "L" for f in fields)
    has_memo = any(f[1] == "M" for f in fields)
    records = []
    if has_memo and not has_logical:
        # Read once more through the memo file, so that a damaged .DBT shows.
        for record in dbfread.DBF(path, raw=False, char_decode_errors="replace"):
            list(record.values())
    for record in dbfread.DBF(path, raw=True):
        records.append([bytes(v) for v in record.values()])
    return fields, records


def text(value):
    return value.decode("latin-1")


def main():
    for directory in sys.argv[1:]:
        print("=== " + directory)
        tables = {}
        names = sorted(n for n in os.listdir(directory) if n.upper().endswith(".DBF"))
        for name in names:
            print("--- " + name.upper())
            try:
                fields, records = read_table(os.path.join(directory, name))
            except Exception as error:  # any failure of the reader is reported
                print("ERROR %s %s" % (type(error).__name__, error))
                continue
            tables[name.upper()] = (fields, records)
            for f in fields:
                print("%s %s %d %d" % f)
            print("--")
            for r in records:
                print("|".join(repr(v) for v in r))
        for index, table, key_fields in DICTIONARY_INDEXES:
            if table not in tables:
                continue
            fields, records = tables[table]
            names = [f[0] for f in fields]
            entries = []
            for recno, r in enumerate(records, start=1):
                key = "".join(text(r[names.index(k)]) for k in key_fields)
                entries.append((key.rstrip(" "), recno))
            entries.sort()
            print("--- expect " + index)
            for key, recno in entries:
                print("%s|%d" % (key, recno))


main()
