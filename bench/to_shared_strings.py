"""Rewrites the inline strings of a workbook's sheets as shared strings, the
way Excel stores text, so the benchmark can time both forms.

Usage: /usr/bin/python3 bench/to_shared_strings.py <in.xlsx> <out.xlsx>
"""
import re
import sys
import zipfile

SST_CT = ('<Override PartName="/xl/sharedStrings.xml" '
          'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/>')
SST_REL = ('<Relationship Id="rIdSst" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/'
           'sharedStrings" Target="sharedStrings.xml"/>')


def main(src, dst):
    table, index = [], {}

    def shared(m):
        text = m.group(2)
        if text not in index:
            index[text] = len(table)
            table.append(text)
        return '<c r="%s" t="s"><v>%d</v></c>' % (m.group(1), index[text])

    cell = re.compile(r'<c r="([A-Z]+[0-9]+)" t="inlineStr"><is><t[^>]*>(.*?)</t></is></c>', re.S)
    with zipfile.ZipFile(src) as zin, zipfile.ZipFile(dst, "w", zipfile.ZIP_DEFLATED) as zout:
        for item in zin.infolist():
            data = zin.read(item.filename)
            if item.filename.startswith("xl/worksheets/"):
                data = cell.sub(shared, data.decode()).encode()
            elif item.filename == "[Content_Types].xml":
                data = data.replace(b"</Types>", SST_CT.encode() + b"</Types>")
            elif item.filename == "xl/_rels/workbook.xml.rels":
                data = data.replace(b"</Relationships>", SST_REL.encode() + b"</Relationships>")
            zout.writestr(item, data)
        sst = "".join("<si><t>%s</t></si>" % t for t in table)
        zout.writestr("xl/sharedStrings.xml",
                      '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
                      '<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" count="%d" '
                      'uniqueCount="%d">%s</sst>' % (len(table), len(table), sst))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
