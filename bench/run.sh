#!/bin/sh
# Usage: bench/run.sh <build dir> <rows> [work dir]
# Generates an export of <rows> SKU rows (inline strings, as openpyxl writes)
# and a template, then times the C++ transform, the floor (inflating the
# inputs and deflating the outputs, one thread) and the same reading and
# writing in python3-openpyxl (read_only for the export), and compares both
# outputs cell for cell; then all of it again on the export rewritten with
# shared strings, as Excel writes. A second run of ours with split_size 0
# (one part) shows its peak memory beside the split.
set -e
build=$1
rows=$2
dir=${3:-/tmp/vt_bench_$rows}
here=$(dirname "$0")
round() {
  "$build/bin/transform_bench" run "$1" 0
  "$build/bin/transform_bench" run "$1"
  "$build/bin/transform_bench" floor "$1"
  rm -rf "$1/out_py"
  /usr/bin/python3 "$here/openpyxl_transform.py" "$1"
  /usr/bin/python3 "$here/compare_outputs.py" "$1"
}
"$build/bin/transform_bench" gen "$rows" "$dir"
round "$dir"
mkdir -p "$dir/sst"
/usr/bin/python3 "$here/to_shared_strings.py" "$dir/export.xlsx" "$dir/sst/export.xlsx"
cp "$dir/template.xlsx" "$dir/sst/"
echo "with shared strings:"
round "$dir/sst"
