#include "support/xlsx_testkit.h"

#include <array>
#include <cstdlib>
#include <sstream>
#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>
#include <sys/wait.h>

namespace vantorel::testkit {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    auto p = fs::temp_directory_path() / ("vt_xlsx_" + std::to_string(rd()));
    if (fs::create_directory(p)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("cannot create a temp dir");
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

namespace {
std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}
}  // namespace

std::string run_python(const std::string& script, const std::vector<std::string>& args) {
  TempDir dir;
  auto file = dir / "script.py";
  {
    std::ofstream f(file);
    f << script;
  }
  std::string cmd = "/usr/bin/python3 " + quote(file.string());
  for (const auto& a : args) cmd += " " + quote(a);
  cmd += " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("cannot run python3");
  std::string out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int rc = pclose(p);
  if (rc != 0) throw std::runtime_error("python3 failed (" + std::to_string(rc) + "):\n" + out);
  return out;
}

std::string openpyxl_dump(const fs::path& xlsx) {
  static const char* script = R"PY(
import json, sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
out = {"sheets": wb.sheetnames, "active": wb.active.title, "cells": {}}
for ws in wb.worksheets:
    rows = []
    for row in ws.iter_rows(min_row=1, min_col=1, max_row=ws.max_row, max_col=ws.max_column, values_only=True):
        rows.append([v if v is None or isinstance(v, (int, float, str, bool)) else str(v) for v in row])
    out["cells"][ws.title] = rows
sys.stdout.write(json.dumps(out, ensure_ascii=False))
)PY";
  return run_python(script, {xlsx.string()});
}

void build_fixture(const std::string& name, const fs::path& out) {
  const char* src = std::getenv("VT_SOURCE_DIR");
  fs::path script = fs::path(src ? src : ".") / "tests" / "support" / "xlsx_fixtures.py";
  std::ifstream f(script);
  if (!f) throw std::runtime_error("missing " + script.string());
  std::ostringstream ss;
  ss << f.rdbuf();
  std::string text = ss.str();
  run_python(text, {name, out.string()});
}

}  // namespace vantorel::testkit
