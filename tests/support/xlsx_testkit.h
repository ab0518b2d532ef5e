#pragma once
// Helpers for tests that build or check workbooks with an independent
// reader and writer: Debian's python3-openpyxl.
#include <filesystem>
#include <string>
#include <vector>

namespace vantorel::testkit {

// A fresh folder under the system temp dir, removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Runs `script` with /usr/bin/python3 (openpyxl importable) and the given
// arguments; returns its standard output. Throws std::runtime_error with
// the script's output when it exits non-zero.
std::string run_python(const std::string& script, const std::vector<std::string>& args = {});

// Reads every sheet of a workbook with openpyxl and returns it as JSON text:
// {"sheets": [..names..], "active": name, "cells": {sheet: [[row values...]...]}}
// where each value is null, a number, a string or a boolean.
std::string openpyxl_dump(const std::filesystem::path& xlsx);

// Builds a named fixture of tests/support/xlsx_fixtures.py at `out`.
void build_fixture(const std::string& name, const std::filesystem::path& out);

}  // namespace vantorel::testkit
