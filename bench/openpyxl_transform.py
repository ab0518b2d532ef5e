"""The same reading and writing as the C++ transform, done with openpyxl the
fast way: the export read in read_only mode, grouped by product, the guards
and the price applied, one copy of the template filled per part of 4000
products and saved.

Usage: /usr/bin/python3 bench/openpyxl_transform.py <dir>  (files of transform_bench gen)
"""
import os
import resource
import sys
import time

import openpyxl


def num(v):
    if isinstance(v, bool) or v is None:
        return None
    try:
        return float(v)
    except (TypeError, ValueError):
        return None


def main(d):
    t0 = time.monotonic()
    wb = openpyxl.load_workbook(os.path.join(d, "export.xlsx"), read_only=True)
    ws = wb["可报名商品"]
    rows = ws.iter_rows(values_only=True)
    headers = next(rows)
    idx = {h: i for i, h in enumerate(headers)}
    spu_rows = {}
    total = 0
    for row in rows:
        spu_rows.setdefault(row[idx["商品ID"]], []).append(row)
        total += 1
    wb.close()
    order = list(spu_rows)
    parts = [order[i:i + 4000] for i in range(0, len(order), 4000)] or [[]]
    os.makedirs(os.path.join(d, "out_py"), exist_ok=True)
    written = 0
    for n, part in enumerate(parts, 1):
        twb = openpyxl.load_workbook(os.path.join(d, "template.xlsx"))
        tws = twb["报名模板"]
        tws.delete_rows(2, tws.max_row)
        r = 2
        for spu in part:
            rows = spu_rows[spu]
            checks = sorted(c for c in (num(x[idx["活动校验价(元)"]]) for x in rows) if c is not None)
            med = 0
            if checks:
                m = len(checks)
                med = checks[m // 2] if m % 2 else (checks[m // 2 - 1] + checks[m // 2]) / 2
            ready, blocked = [], None
            for x in rows:
                price = float(x[idx["原价"]])
                check = num(x[idx["活动校验价(元)"]])
                if check is None or (med > 0 and check < med * 0.5) or (price > 0 and check < price * 0.6):
                    blocked = blocked or "x"
                    continue
                ready.append((x, check, round(check * 0.95, 2), price))
            if blocked:
                continue
            for x, check, submit, price in ready:
                for col, v in ((1, x[0]), (2, x[1]), (3, x[2]), (4, x[3]), (5, check), (6, price), (7, submit),
                               (8, 5), (10, "否")):
                    tws.cell(row=r, column=col, value=v)
                r += 1
                written += 1
        name = "报名表.xlsx" if len(parts) == 1 else "报名表_第%d份.xlsx" % n
        twb.save(os.path.join(d, "out_py", name))
    secs = time.monotonic() - t0
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print("openpyxl: %d rows (%d products, %d written, %d parts) in %.2f s = %.0f rows/s, peak RSS %.1f MB"
          % (total, len(order), written, len(parts), secs, total / secs, peak))


if __name__ == "__main__":
    main(sys.argv[1])
