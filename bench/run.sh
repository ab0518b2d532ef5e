#!/bin/sh
# Usage: bench/run.sh <build dir> <rows> [work dir]
# Generates an export of <rows> SKU rows and a template, then times the C++
# transform and the same reading and writing in python3-openpyxl.
set -e
build=$1
rows=$2
dir=${3:-/tmp/vt_bench_$rows}
"$build/bin/transform_bench" gen "$rows" "$dir"
"$build/bin/transform_bench" run "$dir"
/usr/bin/python3 "$(dirname "$0")/openpyxl_transform.py" "$dir"
