"""Writes the seed corpus of the XLSX fuzz target into corpus/.

Usage: /usr/bin/python3 tests/fuzz/make_corpus.py

A few small workbooks, valid and damaged, built with the test fixtures'
independent writer (openpyxl and raw parts). The outputs are committed;
run this again only to change the seeds.
"""
import os
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import xlsx_fixtures as fx  # noqa: E402

OUT = os.path.join(HERE, "corpus")


def duplicate_entry(path):
    """The sheet part stored twice under one name."""
    fx.sheet_with(path, '<row r="1"><c r="A1"><v>1</v></c></row>')
    with zipfile.ZipFile(path) as z:
        data = z.read("xl/worksheets/sheet1.xml")
    with zipfile.ZipFile(path, "a") as z:
        z.writestr("xl/worksheets/sheet1.xml", data.replace(b"<v>1</v>", b"<v>2</v>"))


def rels_outside(path):
    """A relationship that points out of the package."""
    fx.excel_export(path)
    with zipfile.ZipFile(path) as z:
        rels = z.read("xl/_rels/workbook.xml.rels").decode()
    broken = path + ".tmp"
    fx.replace_part(path, broken, "xl/_rels/workbook.xml.rels",
                    rels.replace("worksheets/sheet2.xml", "../../../etc/passwd"))
    os.replace(broken, path)


SEEDS = {
    # valid
    "excel_export.xlsx": fx.excel_export,
    "openpyxl_export.xlsx": fx.openpyxl_export,
    "template.xlsx": fx.template,
    "apply_template.xlsx": fx.apply_template,
    "far_cells.xlsx": lambda p: fx.sheet_with(
        p, '<row r="1"><c r="XFD1"><v>1</v></c></row><row r="1048576"><c r="A1048576" t="b"><v>1</v></c></row>'),
    "shared_formula.xlsx": lambda p: fx.sheet_with(
        p, '<row r="1"><c r="A1"><f t="shared" ref="A1:C3" si="0">A2+$B$1</f><v>1</v></c>'
           '<c r="B1"><f t="shared" si="0"/></c></row><row r="3"><c r="C3"><f t="shared" si="0"/></c></row>'),
    # damaged
    "truncated.xlsx": fx.truncated,
    "not_zip.xlsx": fx.BAD["not_zip"],
    "no_workbook.xlsx": fx.BAD["no_workbook"],
    "malformed.xlsx": fx.BAD["malformed"],
    "cell_order.xlsx": fx.BAD["cell_order"],
    "sst_range.xlsx": fx.BAD["sst_range"],
    "bad_entity.xlsx": fx.BAD["bad_entity"],
    "bom.xlsx": fx.BAD["bom"],
    "ref_overflow.xlsx": lambda p: fx.sheet_with(p, '<row r="2147483648"><c r="XFE2147483648"><v>1</v></c></row>'),
    "duplicate_entry.xlsx": duplicate_entry,
    "rels_outside.xlsx": rels_outside,
}


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, build in sorted(SEEDS.items()):
        path = os.path.join(OUT, name)
        if os.path.exists(path):
            os.remove(path)
        build(path)
        print("%-24s %6d bytes" % (name, os.path.getsize(path)))


if __name__ == "__main__":
    main()
