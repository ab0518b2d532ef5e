/*
 * Gives the tests throwaway folders and a way to run python3 scripts, on which the workbook checks
 * rest. run_python writes the script into a fresh TempDir, runs it there with the given arguments,
 * and returns stdout and stderr as one text, or throws with that text when the exit code is not
 * zero. It has two bodies, one for Windows builds run under Wine and one using popen elsewhere.
 * openpyxl_dump and build_fixture are thin callers of it, so a Python failure reaches the test as
 * an exception.
 */
#include "support/xlsx_testkit.h"

#include <array>
#include <cstdlib>
#include <sstream>
#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>
#ifdef _WIN32
#include <chrono>
#include <thread>
#include <windows.h>
#else
#include <sys/wait.h>
#endif

namespace vantorel::testkit {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    auto p = fs::temp_directory_path() / ("vt_xlsx_" + std::to_string(rd()));
    // create_directory returns false when the name already exists, so a folder left by another run
    // is never adopted: the loop draws a new number instead. Other failures, such as a missing
    // parent, throw at once.
    if (fs::create_directory(p)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("cannot create a temp dir");
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor, which
  // would end the test program.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

#ifdef _WIN32
namespace {
// Under Wine a Linux program started from a Windows one is neither waited
// for nor connected to its streams: python3 gets its arguments, and hands
// back its output and exit code, through files.
std::string unix_path(const fs::path& p) {
  using Fn = char*(CDECL*)(LPCWSTR);
  // Looked up once and kept. Only Wine's kernel32 exports this function, so on real Windows the
  // pointer is null and each call throws.
  static Fn to_unix = reinterpret_cast<Fn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!to_unix) throw std::runtime_error("python3 checks need Wine (wine_get_unix_file_name)");
  fs::path abs = fs::absolute(p);
  char* u = to_unix(abs.c_str());
  if (!u) throw std::runtime_error("no Unix path for " + abs.string());
  std::string out(u);
  // The returned string comes from the process heap, so it is copied first and then released with
  // HeapFree, not free or delete.
  HeapFree(GetProcessHeap(), 0, u);
  return out;
}

// Escapes every byte, so quotes, backslashes and non-ASCII text cannot break the generated script:
// "é" becomes bytes('\xc3\xa9', 'latin-1').decode('utf-8').
std::string py_literal(const std::string& utf8) {
  std::string q = "'";
  for (unsigned char c : utf8) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02x", c);
    q += buf;
  }
  return "bytes(" + q + "', 'latin-1').decode('utf-8')";
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

std::string run_python(const std::string& script, const std::vector<std::string>& args) {
  TempDir dir;
  {
    std::ofstream f(dir / "script.py", std::ios::binary);
    f << script;
  }
  const fs::path out = dir / "out.txt", rc = dir / "rc.txt";
  std::string argv = "[" + py_literal(unix_path(dir / "script.py"));
  for (const auto& a : args) {
    // Paths among the arguments are Windows paths: python3 needs Unix ones.
    const bool is_path = a.size() > 2 && a[1] == ':' && (a[2] == '\\' || a[2] == '/');
    // A drive letter marks a path: "C:\t\a.xlsx" is converted, while "basic" or "C:" passes
    // through unchanged.
    argv += ", " + py_literal(is_path ? unix_path(fs::path(std::u8string(a.begin(), a.end()))) : a);
  }
  argv += "]";
  {
    std::ofstream f(dir / "run.py", std::ios::binary);
    // Mimics python3's own exit codes: sys.exit(3) gives 3, sys.exit() gives 0, and
    // sys.exit("text") or an uncaught exception gives 1. The code is written to a .tmp file and
    // renamed last, so once rc exists both it and the output are complete.
    f << "import contextlib, os, runpy, sys, traceback\n"
      << "sys.argv = " << argv << "\n"
      << "out, rc = " << py_literal(unix_path(out)) << ", " << py_literal(unix_path(rc)) << "\n"
      << "code = 0\n"
      << "with open(out, 'w', encoding='utf-8') as f, contextlib.redirect_stdout(f), contextlib.redirect_stderr(f):\n"
      << "    try:\n"
      << "        runpy.run_path(sys.argv[0], run_name='__main__')\n"
      << "    except SystemExit as e:\n"
      << "        code = e.code if isinstance(e.code, int) else (0 if e.code is None else 1)\n"
      << "    except BaseException:\n"
      << "        traceback.print_exc()\n"
      << "        code = 1\n"
      << "with open(rc + '.tmp', 'w') as f:\n"
      << "    f.write(str(code))\n"
      << "os.rename(rc + '.tmp', rc)\n";
  }
  std::wstring line = L"Z:\\usr\\bin\\python3 \"" + fs::path(std::u8string(
      reinterpret_cast<const char8_t*>(unix_path(dir / "run.py").c_str()))).wstring() + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write to its command line, hence the mutable line.data().
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    throw std::runtime_error("cannot run python3 (" + std::to_string(GetLastError()) + ")");
  }
  if (pi.hThread) CloseHandle(pi.hThread);
  if (pi.hProcess) CloseHandle(pi.hProcess);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!fs::exists(rc)) {
    if (std::chrono::steady_clock::now() > end) throw std::runtime_error("python3 did not finish");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string text = read_all(out);
  std::string code = read_all(rc);
  if (code != "0") throw std::runtime_error("python3 failed (" + code + "):\n" + text);
  return text;
}
#else
namespace {
// Inside single quotes the shell expands nothing; a quote itself closes, escapes and reopens them:
// it's becomes 'it'\''s'.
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
  // This is a wait status, not the bare exit code: a script that exits with 1 shows as 256 in the
  // message.
  int rc = pclose(p);
  if (rc != 0) throw std::runtime_error("python3 failed (" + std::to_string(rc) + "):\n" + out);
  return out;
}

#endif

// Formula cells come back as their formula text, since load_workbook is called without data_only.
// Values JSON cannot hold, such as dates, become strings.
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
  // The script runs from a temporary copy, so it cannot find neighbouring files through its own
  // location; it gets name as sys.argv[1] and the output path as sys.argv[2].
  run_python(text, {name, out.string()});
}

}  // namespace vantorel::testkit
