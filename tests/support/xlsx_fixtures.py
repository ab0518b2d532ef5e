"""Workbook fixtures for tests, built independently of our own XLSX layer.

Usage: /usr/bin/python3 xlsx_fixtures.py <fixture> <out.xlsx>

Fixtures written as raw parts (the way Excel writes: shared strings, rich
text, shared formulas) and with openpyxl (inline strings, styles, a data
validation, a defined name), plus damaged packages for the bad-input table.
"""
import sys
import zipfile

NS = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" ' \
     'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"'


def esc(s):
    return s.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")


def raw_workbook(path, sheets, shared=None, active=0, compression=zipfile.ZIP_DEFLATED):
    """sheets: list of (name, sheetData inner XML); shared: list of <si> inner XML."""
    ct = ['<?xml version="1.0" encoding="UTF-8" standalone="yes"?>',
          '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">',
          '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>',
          '<Default Extension="xml" ContentType="application/xml"/>',
          '<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>']
    rels = ['<?xml version="1.0" encoding="UTF-8" standalone="yes"?>',
            '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">']
    sheet_tags = []
    with zipfile.ZipFile(path, "w", compression) as z:
        for i, (name, data) in enumerate(sheets, 1):
            ct.append('<Override PartName="/xl/worksheets/sheet%d.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>' % i)
            rels.append('<Relationship Id="rId%d" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet%d.xml"/>' % (i, i))
            sheet_tags.append('<sheet name="%s" sheetId="%d" r:id="rId%d"/>' % (esc(name), i, i))
            z.writestr("xl/worksheets/sheet%d.xml" % i,
                       '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<worksheet %s><dimension ref="A1"/>'
                       '<sheetData>%s</sheetData></worksheet>' % (NS, data))
        if shared is not None:
            ct.append('<Override PartName="/xl/sharedStrings.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/>')
            rels.append('<Relationship Id="rId100" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/>')
            z.writestr("xl/sharedStrings.xml",
                       '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<sst %s count="%d" uniqueCount="%d">%s</sst>'
                       % (NS, len(shared), len(shared), "".join("<si>%s</si>" % s for s in shared)))
        ct.append("</Types>")
        rels.append("</Relationships>")
        z.writestr("[Content_Types].xml", "".join(ct))
        z.writestr("_rels/.rels",
                   '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
                   '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
                   '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/>'
                   '</Relationships>')
        z.writestr("xl/workbook.xml",
                   '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<workbook %s>'
                   '<bookViews><workbookView activeTab="%d"/></bookViews><sheets>%s</sheets></workbook>'
                   % (NS, active, "".join(sheet_tags)))
        z.writestr("xl/_rels/workbook.xml.rels", "".join(rels))


def excel_export(path):
    """An export the way Excel writes it: shared strings (one rich, one with
    a phonetic run), an inline string, numbers stored as text, a shared
    formula, booleans, an error cell and empty cells."""
    shared = ["<t>商品ID</t>", "<t>商品名称</t>", "<t>原价</t>", "<t>校验价</t>",
              "<r><rPr><b/></rPr><t>夏季</t></r><r><t xml:space=\"preserve\"> 新款 T恤</t></r>",
              "<t>颜色:红;尺码:XL</t><rPh sb=\"0\" eb=\"1\"><t>ヨミ</t></rPh>",
              "<t>3600000000000000001</t>", "<t>12.50</t>", "<t>-</t>", "<t>&lt;a&amp;b&gt;</t>"]
    rows = [
        '<row r="1" spans="1:6"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c>'
        '<c r="C1" t="s"><v>2</v></c><c r="D1" t="s"><v>3</v></c><c r="E1" t="inlineStr"><is><t>备注</t></is></c>'
        '<c r="F1" t="inlineStr"><is><r><t>合</t></r><r><t>计</t></r></is></c></row>',
        '<row r="2"><c r="A2" t="s"><v>6</v></c><c r="B2" t="s"><v>4</v></c><c r="C2" t="s"><v>7</v></c>'
        '<c r="D2"><v>9.9</v></c><c r="E2" t="b"><v>1</v></c><c r="F2"><f t="shared" ref="F2:F4" si="0">C2*2</f><v>25</v></c></row>',
        '<row r="3"><c r="A3"><v>3600000000000000002</v></c><c r="B3" t="s"><v>5</v></c><c r="C3"><v>100</v></c>'
        '<c r="D3" t="s"><v>8</v></c><c r="E3" t="e"><v>#N/A</v></c><c r="F3"><f t="shared" si="0"/><v>200</v></c></row>',
        '<row r="5" ht="20" customHeight="1"><c r="B5" s="0"/><c r="C5"><v>1.5E-3</v></c><c r="D5" t="s"><v>9</v></c>'
        '<c r="E5" t="b"><v>0</v></c><c r="F5" t="str"><f>"x"&amp;"y"</f><v>xy</v></c></row>',
    ]
    raw_workbook(path, [("说明", '<row r="1"><c r="A1" t="inlineStr"><is><t>读我</t></is></c></row>'),
                        ("可报名商品", "".join(rows)),
                        ("不可报名商品", '<row r="1"><c r="A1" t="s"><v>0</v></c></row>')],
                 shared=shared)


def openpyxl_export(path):
    """The same kind of export written by openpyxl (inline strings)."""
    import openpyxl
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "可报名商品"
    ws.append(["商品ID", "商品名称", "原价", "校验价", "备注"])
    ws.append(["3600000000000000001", "夏季 新款", "12.50", 9.9, True])
    ws.append([3600000000000000002, "  前后空格  ", 100, "-", None])
    ws.append([None, None, None, None, None])
    ws.append(["x", "多行\n文本", 0.1, "=C2*2", False])
    ws["F7"] = 7
    wb.save(path)


def template(path):
    """An application template: an instructions sheet, then the active sheet
    with styled headers, sample rows, a data validation, a defined name and
    column widths."""
    import openpyxl
    from openpyxl.styles import Font, PatternFill
    from openpyxl.worksheet.datavalidation import DataValidation
    from openpyxl.workbook.defined_name import DefinedName
    wb = openpyxl.Workbook()
    info = wb.active
    info.title = "填写说明"
    info["A1"] = "请按模板填写"
    info["A2"] = 42
    ws = wb.create_sheet("报名模板")
    headers = ["商品ID", "商品名称", "SKU ID", "SKU规格", "提报价", "每人限购", "是否接受全资券"]
    ws.append(headers)
    for c in range(1, len(headers) + 1):
        cell = ws.cell(row=1, column=c)
        cell.font = Font(bold=True, color="FF0000")
        cell.fill = PatternFill("solid", fgColor="FFFF00")
    ws.append(["样例1", "示例商品", "1", "红", 9.9, 5, "是"])
    ws.append(["样例2", "示例商品", "2", "蓝", 8.8, 5, "否"])
    ws.column_dimensions["B"].width = 40
    ws.column_dimensions["E"].width = 12.5
    dv = DataValidation(type="list", formula1='"是,否"', allow_blank=True)
    ws.add_data_validation(dv)
    dv.add("G2:G1000")
    wb.defined_names.append(DefinedName("报名区域", attr_text="'报名模板'!$A$1:$G$1000"))
    wb.active = 1
    wb.save(path)


APPLY_HEADERS = ["商品ID", "商品名称", "SKUID", "SKU规格", "校验价", "原价", "提报价", "每人限购",
                 "商家自定义让利比例(%)", "是否接受全资券", "备注"]


def apply_template(path):
    """The back office's application template: instructions first, then the
    application sheet with styled headers, sample rows, a validation, a
    defined name and column widths; the instructions sheet is active."""
    import openpyxl
    from openpyxl.styles import Font
    from openpyxl.worksheet.datavalidation import DataValidation
    from openpyxl.workbook.defined_name import DefinedName
    wb = openpyxl.Workbook()
    info = wb.active
    info.title = "填写说明"
    info["A1"] = "提报价必须低于校验价"
    ws = wb.create_sheet("报名模板")
    ws.append(APPLY_HEADERS)
    for c in range(1, len(APPLY_HEADERS) + 1):
        ws.cell(row=1, column=c).font = Font(bold=True)
    ws.append(["示例", "示例商品", "1", "红", 10, 20, 9, 5, 20, "否", "样例行"])
    ws.column_dimensions["B"].width = 36
    dv = DataValidation(type="list", formula1='"是,否"', allow_blank=True)
    ws.add_data_validation(dv)
    dv.add("J2:J5000")
    wb.defined_names.append(DefinedName("提报区", attr_text="'报名模板'!$A$1:$K$5000"))
    wb.save(path)


def replace_part(src, dst, part, data):
    with zipfile.ZipFile(src) as zin, zipfile.ZipFile(dst, "w", zipfile.ZIP_DEFLATED) as zout:
        for item in zin.infolist():
            zout.writestr(item, data if item.filename == part else zin.read(item.filename))


def replace_part_bom(path):
    with zipfile.ZipFile(path) as z:
        parts = [(i, z.read(i.filename)) for i in z.infolist()]
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for info, data in parts:
            z.writestr(info, (b"\xef\xbb\xbf" + data) if info.filename.endswith(".xml") else data)


def sheet_with(path, sheet_data, shared=None):
    raw_workbook(path, [("可报名商品", sheet_data)], shared=shared)


# Small packages whose sheets would take gigabytes if every cell held its own
# copy of what it refers to, or if rows were stored up to their last column.
CRAFTED_ROWS = 5000


def shared_string_fanout(path):
    """One 64 KiB shared string named by four cells a row: 1.3 GB as copies."""
    rows = "".join('<row r="%d">%s</row>' % (r, "".join('<c r="%s%d" t="s"><v>0</v></c>' % (c, r) for c in "ABCD"))
                   for r in range(1, CRAFTED_ROWS + 1))
    sheet_with(path, rows, shared=["<t>%s</t>" % ("长文本" * 7282)])


def shared_formula_fanout(path):
    """A shared formula of Excel's longest (8 K characters) inherited by four cells a row: 160 MB as copies."""
    formula = "+".join("$B$%d" % (i % 9 + 1) for i in range(1638))
    rows = []
    for r in range(1, CRAFTED_ROWS + 1):
        cells = "".join('<c r="%s%d"><f t="shared" si="0"/></c>' % (c, r) for c in "ABCD")
        if r == 1:
            cells = ('<c r="A1"><f t="shared" ref="A1:D%d" si="0">%s</f></c>' % (CRAFTED_ROWS, formula)
                     + cells[cells.index("</c>") + 4:])
        rows.append('<row r="%d">%s</row>' % (r, cells))
    sheet_with(path, "".join(rows))


def last_column_rows(path):
    """One cell in the last column (XFD) of every row: 3.3 GB stored densely."""
    rows = "".join('<row r="%d"><c r="XFD%d"><v>%d</v></c></row>' % (r, r, r % 10) for r in range(1, CRAFTED_ROWS + 1))
    sheet_with(path, rows)


def duplicate_entry(path):
    """The sheet's part twice in the zip: two readers may take different ones."""
    import warnings
    raw_workbook(path, [("可报名商品", '<row r="1"><c r="A1"><v>1</v></c></row>')])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with zipfile.ZipFile(path, "a") as z:
            z.writestr("xl/worksheets/sheet1.xml",
                       '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<worksheet %s><sheetData>'
                       '<row r="1"><c r="A1"><v>2</v></c></row></sheetData></worksheet>' % NS)


def formula_refs(path):
    """Shared formulas near the sheet's edges and with references too large
    for an integer."""
    rows = ('<row r="1"><c r="A1"><f t="shared" ref="A1:A3" si="0">A2147483648+B1+XFD1048576+$A$1048576</f></c>'
            '<c r="B1"><f t="shared" ref="B1:C1" si="1">ZZZ1+A1</f></c><c r="C1"><f t="shared" si="1"/></c></row>'
            '<row r="2"><c r="A2"><f t="shared" si="0"/></c></row>'
            '<row r="3"><c r="A3"><f t="shared" si="0"/></c></row>')
    sheet_with(path, rows)


BAD = {
    "not_zip": lambda p: open(p, "w").write("商品ID,原价\n1,2\n"),
    "no_workbook": lambda p: zipfile.ZipFile(p, "w").writestr("hello.txt", "hi"),
    "malformed": lambda p: sheet_with(p, '<row r="1"><c r="A1"><v>1</v></row>'),
    "cell_order": lambda p: sheet_with(p, '<row r="1"><c r="B1"><v>1</v></c><c r="A1"><v>2</v></c></row>'),
    "row_order": lambda p: sheet_with(p, '<row r="2"><c r="A2"><v>1</v></c></row><row r="1"><c r="A1"><v>2</v></c></row>'),
    "no_ref": lambda p: sheet_with(p, '<row r="1"><c><v>1</v></c></row>'),
    "no_row_ref": lambda p: sheet_with(p, '<row><c r="A1"><v>1</v></c></row>'),
    "sst_range": lambda p: sheet_with(p, '<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>5</v></c></row>',
                                      shared=["<t>a</t>"]),
    "bad_entity": lambda p: sheet_with(p, '<row r="1"><c r="A1" t="inlineStr"><is><t>&nbsp;</t></is></c></row>'),
    "huge_text": lambda p: sheet_with(p, '<row r="1"><c r="A1" t="inlineStr"><is><t>' + "x" * (12 << 20) + "</t></is></c></row>"),
    "bom": lambda p: raw_workbook(p, [("可报名商品", '<row r="1"><c r="A1"><v>1</v></c></row>')]) or replace_part_bom(p),
    # 64 MiB of zeros: a few tens of KB compressed.
    "row_beyond_sheet": lambda p: sheet_with(p, '<row r="1048577"><c r="A1048577"><v>1</v></c></row>'),
    "row_overflow": lambda p: sheet_with(p, '<row r="2147483648"><c r="A2147483648"><v>1</v></c></row>'),
    "cell_beyond_sheet": lambda p: sheet_with(p, '<row r="1"><c r="XFE1"><v>1</v></c></row>'),
    "duplicate_entry": duplicate_entry,
    "bomb": lambda p: sheet_with(p, '<row r="1"><c r="A1" t="inlineStr"><is><t>' + " " * (64 << 20) + "</t></is></c></row>"),
}


def truncated(path):
    excel_export(path)
    data = open(path, "rb").read()
    open(path, "wb").write(data[: len(data) // 2])


CRAFTED = {"shared_string_fanout": shared_string_fanout, "shared_formula_fanout": shared_formula_fanout,
           "last_column_rows": last_column_rows, "formula_refs": formula_refs}


def main():
    name, out = sys.argv[1], sys.argv[2]
    if name == "excel_export":
        excel_export(out)
    elif name == "openpyxl_export":
        openpyxl_export(out)
    elif name == "template":
        template(out)
    elif name == "apply_template":
        apply_template(out)
    elif name == "truncated":
        truncated(out)
    elif name in CRAFTED:
        CRAFTED[name](out)
    elif name in BAD:
        BAD[name](out)
    else:
        raise SystemExit("unknown fixture " + name)


if __name__ == "__main__":
    main()
