// What a sheet holds follows what it stores: small crafted workbooks that
// would take gigabytes if each cell held its own copy of a shared string or
// formula, or if rows were stored up to their last column, open within a
// stated budget; a sheet too large for its limit is refused. References
// beyond the sheet's range never overflow.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <fstream>
#include <functional>

#include "support/xlsx_testkit.h"
#include "xlsx/xlsx.h"

namespace vantorel::xlsx {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAsan = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAsan = true;
#else
constexpr bool kAsan = false;
#endif
#else
constexpr bool kAsan = false;
#endif

// The budget: what the reader may report that a sheet holds, and how far the
// address space of the reading process may grow (generous; a copying reader
// needs gigabytes for each of these workbooks).
constexpr std::uint64_t kHeldBudget = 8u << 20;
constexpr std::uint64_t kAddressBudget = 256u << 20;

#ifdef _WIN32
// Windows has no fork: `fn` runs in this process, without the address-space
// bound (the held-bytes budget still holds).
int in_child_within(std::uint64_t, const std::function<bool()>& fn) {
  try {
    return fn() ? 0 : 2;
  } catch (const std::bad_alloc&) {
    return 4;
  } catch (...) {
    return 5;
  }
}
#else
std::uint64_t address_space() {
  std::ifstream f("/proc/self/statm");
  std::uint64_t pages = 0;
  f >> pages;
  return pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// Runs `fn` in a child process whose address space may grow by `budget` at
// most (not under AddressSanitizer, which reserves terabytes up front).
// Returns what the child ended with: 0 when fn returned true, 2 when false,
// 4 for bad_alloc, 5 for another error, 100 + signal when it was killed.
int in_child_within(std::uint64_t budget, const std::function<bool()>& fn) {
  pid_t pid = fork();
  if (pid == 0) {
    if (!kAsan) {
      rlimit rl{};
      rl.rlim_cur = rl.rlim_max = address_space() + budget;
      setrlimit(RLIMIT_AS, &rl);
    }
    int code = 5;
    try {
      code = fn() ? 0 : 2;
    } catch (const std::bad_alloc&) {
      code = 4;
    } catch (...) {
      code = 5;
    }
    _exit(code);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}
#endif

struct Shape {
  const char* fixture;
  int last_col;                                   // max_column of the sheet
  std::function<bool(const Value&)> last_value;   // the value of the last row's last cell
};

void PrintTo(const Shape& s, std::ostream* os) { *os << s.fixture; }

class XlsxMemory : public ::testing::TestWithParam<Shape> {};

TEST_P(XlsxMemory, OpensWithinTheBudget) {
  testkit::TempDir dir;
  auto f = dir / (std::string(GetParam().fixture) + ".xlsx");
  testkit::build_fixture(GetParam().fixture, f);
  ASSERT_LT(std::filesystem::file_size(f), 64u << 10);  // small files, all of them
  const Shape& shape = GetParam();
  int rc = in_child_within(kAddressBudget, [&] {
    auto wb = Workbook::open(f);
    Sheet& ws = wb.sheet("可报名商品");
    if (ws.held_bytes() > kHeldBudget) return false;
    if (ws.max_row() != 5000 || ws.max_column() != shape.last_col) return false;
    for (int r = 1; r <= 5000; r += 97)
      if (!has_value(ws.cell(r, shape.last_col))) return false;
    (void)ws.row(5000);
    return shape.last_value(ws.cell(5000, shape.last_col));
  });
  EXPECT_EQ(rc, 0) << "0 = read within " << kHeldBudget << " bytes held, 2 = held more or read wrong, 4 = out of "
                   << "memory within " << kAddressBudget << " bytes of address space";
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, XlsxMemory,
    ::testing::Values(
        Shape{"shared_string_fanout", 4,
              [](const Value& v) { return std::holds_alternative<std::string>(v) && std::get<std::string>(v).size() == 9u * 7282; }},
        Shape{"shared_formula_fanout", 4,
              [](const Value& v) {
                return std::holds_alternative<std::string>(v) && std::get<std::string>(v).starts_with("=$B$1+$B$2+") &&
                       std::get<std::string>(v).size() == 8190u;
              }},
        Shape{"last_column_rows", 16384, [](const Value& v) { return v == Value(0LL); }}),
    [](const auto& p) { return std::string(p.param.fixture); });

TEST(XlsxMemory, SheetBeyondItsLimitIsRefusedNamingTheFile) {
  testkit::TempDir dir;
  auto f = dir.path() / std::filesystem::path(u8"导出_大表.xlsx");
  testkit::build_fixture("last_column_rows", f);
  Limits limits;
  limits.max_sheet_bytes = 64u << 10;
  auto wb = Workbook::open(f, limits);
  try {
    wb.sheet("可报名商品");
    FAIL() << "no error";
  } catch (const XlsxError& e) {
    std::string msg = e.what();
    EXPECT_NE(msg.find("导出_大表.xlsx"), std::string::npos) << msg;
    EXPECT_NE(msg.find("beyond the limit of a sheet"), std::string::npos) << msg;
  }
  // The same sheet within the default limits.
  auto again = Workbook::open(f);
  EXPECT_EQ(again.sheet("可报名商品").max_column(), 16384);
}

// A shared formula moved to the cells below it: what looks like a reference
// beyond the sheet's range is a name and stays; a reference moved off the
// sheet becomes #REF!; nothing overflows (the sanitizer build checks).
TEST(XlsxReferences, SharedFormulasNearTheEdges) {
  testkit::TempDir dir;
  auto f = dir / "refs.xlsx";
  testkit::build_fixture("formula_refs", f);
  auto wb = Workbook::open(f);
  Sheet& ws = wb.sheet("可报名商品");
  EXPECT_EQ(ws.cell(1, 1), Value(std::string("=A2147483648+B1+XFD1048576+$A$1048576")));
  EXPECT_EQ(ws.cell(2, 1), Value(std::string("=A2147483648+B2+#REF!+$A$1048576")));
  EXPECT_EQ(ws.cell(3, 1), Value(std::string("=A2147483648+B3+#REF!+$A$1048576")));
  EXPECT_EQ(ws.cell(1, 3), Value(std::string("=ZZZ1+B1")));
  // Saved and read back: the same formulas.
  ws.set(4, 1, 1LL);
  wb.save(dir / "out.xlsx");
  auto back = Workbook::open(dir / "out.xlsx");
  for (int r = 1; r <= 3; ++r) EXPECT_EQ(back.sheet("可报名商品").cell(r, 1), ws.cell(r, 1)) << r;
  // Moving rows keeps each formula as it was read.
  ws.delete_rows(1);
  EXPECT_EQ(ws.cell(1, 1), Value(std::string("=A2147483648+B2+#REF!+$A$1048576")));
}

TEST(XlsxReferences, WritesOutsideTheSheetAreRefused) {
  auto wb = Workbook::create({"S"});
  Sheet& ws = wb.first();
  EXPECT_THROW(ws.set(1048577, 1, 1LL), std::out_of_range);
  EXPECT_THROW(ws.set(1, 16385, 1LL), std::out_of_range);
  EXPECT_THROW(ws.set(0, 1, 1LL), std::out_of_range);
  ws.set(1048576, 16384, 1LL);
  EXPECT_EQ(ws.max_row(), 1048576);
  EXPECT_EQ(ws.max_column(), 16384);
}

}  // namespace
}  // namespace vantorel::xlsx
