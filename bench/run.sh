#!/bin/sh
# Usage: bench/run.sh <build dir> <rows> [work dir]
# Generates an export of <rows> SKU rows (inline strings, as openpyxl writes)
# and a template, then times the C++ transform and the same reading and
# writing in python3-openpyxl; then both again on the export rewritten with
# shared strings, as Excel writes.
set -e
build=$1
rows=$2
dir=${3:-/tmp/vt_bench_$rows}
here=$(dirname "$0")
"$build/bin/transform_bench" gen "$rows" "$dir"
"$build/bin/transform_bench" run "$dir"
/usr/bin/python3 "$here/openpyxl_transform.py" "$dir"
mkdir -p "$dir/sst"
/usr/bin/python3 "$here/to_shared_strings.py" "$dir/export.xlsx" "$dir/sst/export.xlsx"
cp "$dir/template.xlsx" "$dir/sst/"
echo "with shared strings:"
"$build/bin/transform_bench" run "$dir/sst"
/usr/bin/python3 "$here/openpyxl_transform.py" "$dir/sst"
