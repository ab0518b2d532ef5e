#!/usr/bin/python3
"""Builds templates/打折_单品直降-打折.xlsx, the import sheet of the price cut.

The active sheet (the second, so a reader that takes the first is caught) has
the header in row 1 and one SKU per row from row 2: product id, SKU id,
discount factor, activity stock (optional), purchase limit per person and a
note. Row 2 is a sample that the run clears. The first sheet explains the
columns. Rebuild with:  /usr/bin/python3 scripts/make_limitsales_template.py
"""
import os
import sys

from openpyxl import Workbook
from openpyxl.styles import Alignment, Font, PatternFill

HEADER = ["商品ID", "SKU ID", "折扣", "活动库存(选填)", "每人限购", "备注"]
SAMPLE = ["3600000000000000001", "1700000000000000001", 0.9, 100, 5, "示例行, 导入前请删除"]
NOTES = [
    ["填写说明"],
    ["1. 在「商品折扣」表第 2 行起每行填一个规格 (SKU)"],
    ["2. 商品ID、SKU ID 填文本; 折扣填 0.1 ~ 0.95 之间的小数, 0.9 即 9 折"],
    ["3. 活动库存可不填; 每人限购填 1 ~ 999 的整数"],
    ["4. 同一商品的规格请放在同一个文件里"],
]


def build(out_path):
    wb = Workbook()
    notes = wb.active
    notes.title = "填写说明"
    for row in NOTES:
        notes.append(row)
    notes["A1"].font = Font(bold=True, size=14)
    notes.column_dimensions["A"].width = 70

    sheet = wb.create_sheet("商品折扣")
    sheet.append(HEADER)
    sheet.append(SAMPLE)
    fill = PatternFill("solid", fgColor="FFD966")
    for cell in sheet[1]:
        cell.font = Font(bold=True)
        cell.fill = fill
        cell.alignment = Alignment(horizontal="center")
    for col, width in zip("ABCDEF", (24, 24, 10, 16, 12, 24)):
        sheet.column_dimensions[col].width = width
    sheet.freeze_panes = "A2"

    wb.active = wb.index(sheet)
    wb.save(out_path)


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "templates", "打折_单品直降-打折.xlsx")
    os.makedirs(os.path.dirname(out), exist_ok=True)
    build(out)
    print(out)


if __name__ == "__main__":
    main()
