"""Compares the parts of both transforms cell for cell: every file in
<dir>/out (ours) against the file of the same name in <dir>/out_py
(openpyxl), every sheet, every value with its kind. openpyxl writes floats
with 16 significant digits where we write the shortest exact form, and a
whole float as an integer ("336" where we write "336.0"), so numbers are
compared as numbers at 16 digits.

Usage: /usr/bin/python3 bench/compare_outputs.py <dir>
"""
import os
import sys

import openpyxl


def same_form(v):
    if isinstance(v, (int, float)) and not isinstance(v, bool):
        return ("number", "%.16g" % v)
    return (type(v).__name__, v)


def cells(path):
    wb = openpyxl.load_workbook(path, read_only=True)
    out = {ws.title: [tuple(same_form(v) for v in row) for row in ws.iter_rows(values_only=True)]
           for ws in wb.worksheets}
    wb.close()
    return out


def main(d):
    ours = sorted(os.listdir(os.path.join(d, "out")))
    theirs = sorted(os.listdir(os.path.join(d, "out_py")))
    if ours != theirs:
        raise SystemExit("different parts: %s vs %s" % (ours, theirs))
    rows = 0
    for name in ours:
        a, b = cells(os.path.join(d, "out", name)), cells(os.path.join(d, "out_py", name))
        if a.keys() != b.keys():
            raise SystemExit("%s: different sheets %s vs %s" % (name, list(a), list(b)))
        for sheet in a:
            if len(a[sheet]) != len(b[sheet]):
                raise SystemExit("%s/%s: %d rows vs %d" % (name, sheet, len(a[sheet]), len(b[sheet])))
            for r, (x, y) in enumerate(zip(a[sheet], b[sheet]), 1):
                if x != y:
                    raise SystemExit("%s/%s row %d differs:\n ours     %s\n openpyxl %s" % (name, sheet, r, x, y))
            rows += len(a[sheet])
    print("identical cell for cell: %d parts, %d rows" % (len(ours), rows))


if __name__ == "__main__":
    main(sys.argv[1])
