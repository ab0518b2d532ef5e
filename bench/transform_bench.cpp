// Benchmark of the application sheet transform.
//
//   transform_bench gen <rows> <dir>   writes <dir>/export.xlsx and <dir>/template.xlsx
//   transform_bench run <dir> [split]  transforms them, prints time, rows/s, peak memory
//   transform_bench floor <dir>        times the floor: raw zlib inflate of every part of
//                                      the inputs and deflate (level 1, with CRC) of every
//                                      part of the outputs in out/, one thread, into
//                                      buffers made before the clock
//
// Generating and transforming are separate processes so that the peak memory
// printed is the transform's alone. Paths are UTF-8 on every side.
#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#include <shellapi.h>
#else
#include <sys/resource.h>
#endif
#include <zip.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "features/activity_apply/transform.h"
#include "platform/platform.h"
#include "xlsx/xlsx.h"

using namespace vantorel;
namespace fs = std::filesystem;
using platform::path_from_utf8;
using platform::path_to_utf8;

namespace {

#ifdef _WIN32
constexpr const char* kPeakLabel = "peak working set";
double peak_memory_mb() {
  PROCESS_MEMORY_COUNTERS pmc{};
  pmc.cb = sizeof pmc;
  GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc);
  return static_cast<double>(pmc.PeakWorkingSetSize) / (1024.0 * 1024.0);
}
#else
constexpr const char* kPeakLabel = "peak RSS";
double peak_memory_mb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}
#endif

const char* kAdj[] = {"夏季", "新款", "加厚", "透气", "纯棉", "韩版", "宽松", "修身", "防水", "轻薄", "高端", "家用"};
const char* kNoun[] = {"短袖T恤", "连衣裙", "保温杯", "运动鞋", "双肩包", "蓝牙耳机", "收纳盒", "床上四件套",
                       "牛仔裤", "羽绒服", "电动牙刷", "不粘锅"};
const char* kColor[] = {"黑色", "白色", "雾霾蓝", "樱花粉", "卡其色", "军绿色", "酒红色", "浅灰色"};
const char* kSize[] = {"S", "M", "L", "XL", "2XL", "均码", "500ml", "750ml"};

int gen(long long rows, const fs::path& dir) {
  fs::create_directories(dir);
  std::mt19937_64 rng(42);
  auto pick = [&](auto& arr) { return arr[rng() % (sizeof(arr) / sizeof(arr[0]))]; };
  auto wb = xlsx::Workbook::create({"可报名商品", "不可报名商品"});
  auto& ws = wb.sheet("可报名商品");
  const std::vector<std::string> headers = {"商品ID", "商品名称", "SKU ID", "SKU规格", "原价", "可报名库存",
                                            "建议价(元)", "活动校验价(元)", "商品类目", "品牌", "商品状态",
                                            "创建时间", "店铺名称", "备注"};
  for (size_t c = 0; c < headers.size(); ++c) ws.set(1, static_cast<int>(c + 1), headers[c]);
  long long r = 2, product = 0, sku_no = 0;
  while (r < rows + 2) {
    ++product;
    std::string spu = std::to_string(3600000000000000000LL + product * 7919);
    std::string name = std::string(pick(kAdj)) + pick(kAdj) + pick(kNoun) + " " + pick(kAdj) + "百搭 官方正品 包邮";
    int skus = 1 + static_cast<int>(rng() % 7);
    double base = 10 + static_cast<double>(rng() % 50000) / 100.0;
    for (int s = 0; s < skus && r < rows + 2; ++s, ++r) {
      ++sku_no;
      int rr = static_cast<int>(r);
      ws.set(rr, 1, spu);
      ws.set(rr, 2, name);
      ws.set(rr, 3, std::to_string(1700000000000000000LL + sku_no * 104729));
      ws.set(rr, 4, std::string("颜色:") + pick(kColor) + ";尺码:" + pick(kSize));
      double price = base + s * 5;
      if (rng() % 10 == 0) ws.set(rr, 5, std::to_string(price));  // number stored as text
      else ws.set(rr, 5, price);
      ws.set(rr, 6, static_cast<long long>(rng() % 1000));
      ws.set(rr, 7, std::string("-"));
      if (rng() % 50 == 0) ws.set(rr, 8, std::string("-"));
      else ws.set(rr, 8, price * (0.62 + static_cast<double>(rng() % 38) / 100.0));
      ws.set(rr, 9, std::string("服饰内衣>女装>T恤"));
      ws.set(rr, 10, std::string("自有品牌"));
      ws.set(rr, 11, std::string("在售"));
      ws.set(rr, 12, std::string("2025-06-01 12:00:00"));
      ws.set(rr, 13, std::string("测试旗舰店"));
    }
  }
  wb.save(dir / "export.xlsx");

  auto tpl = xlsx::Workbook::create({"填写说明", "报名模板"});
  tpl.sheet("填写说明").set(1, 1, std::string("提报价不得高于校验价"));
  auto& t = tpl.sheet("报名模板");
  const std::vector<std::string> th = {"商品ID", "商品名称", "SKUID", "SKU规格", "校验价", "原价", "提报价",
                                       "每人限购", "商家自定义让利比例(%)", "是否接受全资券", "备注"};
  for (size_t c = 0; c < th.size(); ++c) t.set(1, static_cast<int>(c + 1), th[c]);
  t.set(2, 1, std::string("示例"));
  tpl.save(dir / "template.xlsx");
  std::printf("generated %lld SKU rows of %lld products in %s\n", rows, product, path_to_utf8(dir).c_str());
  return 0;
}

// One entry of a zip as stored (raw deflate) and the size it inflates to.
struct Stored {
  std::string raw;
  size_t size = 0;
};

std::vector<Stored> stored_entries(const fs::path& file, zip_flags_t flags) {
  int err = 0;
  zip_t* za = zip_open(path_to_utf8(file).c_str(), ZIP_RDONLY, &err);
  if (!za) throw std::runtime_error("cannot open " + path_to_utf8(file));
  std::vector<Stored> out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    Stored e;
    e.size = st.size;
    e.raw.assign((flags & ZIP_FL_COMPRESSED) ? st.comp_size : st.size, '\0');
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), flags);
    if (!f || zip_fread(f, e.raw.data(), e.raw.size()) != static_cast<zip_int64_t>(e.raw.size()))
      throw std::runtime_error("cannot read " + path_to_utf8(file));
    zip_fclose(f);
    out.push_back(std::move(e));
  }
  zip_discard(za);
  return out;
}

// Raw inflate of `in` into `out` (made to the inflated size beforehand), and
// its CRC, as a reader checks it.
size_t inflate_into(const std::string& in, std::string& out) {
  z_stream zs{};
  inflateInit2(&zs, -15);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  inflate(&zs, Z_FINISH);
  size_t n = zs.total_out;
  inflateEnd(&zs);
  return n + crc32_z(0, reinterpret_cast<const Bytef*>(out.data()), n) % 2;
}

// Deflate (level 1) of `in` into `out` (made to its bound beforehand), with
// the CRC a writer needs.
size_t deflate_into(const std::string& in, std::string& out) {
  z_stream zs{};
  deflateInit2(&zs, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  size_t n = zs.total_out;
  deflateEnd(&zs);
  return n + crc32_z(0, reinterpret_cast<const Bytef*>(in.data()), in.size()) % 2;
}

// The floor: raw zlib, one thread, every buffer made before the clock.
int floor_of(const fs::path& dir) {
  using clock = std::chrono::steady_clock;
  std::vector<Stored> inputs;  // every part of the inputs, compressed
  for (const auto* name : {"export.xlsx", "template.xlsx"})
    for (auto& e : stored_entries(dir / name, ZIP_FL_COMPRESSED)) inputs.push_back(std::move(e));
  std::vector<std::string> inflated;
  for (const auto& e : inputs) inflated.emplace_back(e.size, '\0');
  std::vector<std::string> outputs, deflated;  // the XML of every output part, and room for it deflated
  for (const auto& e : fs::directory_iterator(dir / "out"))
    for (auto& part : stored_entries(e.path(), 0)) outputs.push_back(std::move(part.raw));
  for (const auto& part : outputs) deflated.emplace_back(compressBound(static_cast<uLong>(part.size())) + 64, '\0');
  auto t0 = clock::now();
  size_t in_bytes = 0;
  for (size_t i = 0; i < inputs.size(); ++i) in_bytes += inflate_into(inputs[i].raw, inflated[i]);
  auto t1 = clock::now();
  size_t out_bytes = 0, out_xml = 0;
  for (size_t i = 0; i < outputs.size(); ++i) {
    out_bytes += deflate_into(outputs[i], deflated[i]);
    out_xml += outputs[i].size();
  }
  auto t2 = clock::now();
  auto secs = [](auto a, auto b) { return std::chrono::duration<double>(b - a).count(); };
  std::printf("floor: inflate %.1f MB in %.3f s + deflate %.1f MB to %.1f MB in %.3f s = %.3f s\n", in_bytes / 1e6,
              secs(t0, t1), out_xml / 1e6, out_bytes / 1e6, secs(t1, t2), secs(t0, t2));
  return 0;
}

// Only reading the export's sheet: where the time of reading goes.
int read_only(const fs::path& dir) {
  auto t0 = std::chrono::steady_clock::now();
  auto wb = xlsx::Workbook::open(dir / "export.xlsx");
  auto& ws = wb.sheet("可报名商品");
  // The clock stops after the sheet lookup, so parsing is counted whether it happens on opening or
  // on first access to the sheet.
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("read %d rows in %.3f s, the sheet holds %.1f MB\n", ws.max_row(), secs, ws.held_bytes() / 1e6);
  return 0;
}

int run(const fs::path& dir, long long split) {
  auto t0 = std::chrono::steady_clock::now();
  RunParams o;
  o.price_strategy = "discount";
  o.discount_ratio = 0.95;
  o.skip_outlier = true;
  o.split_size = split;
  fs::remove_all(dir / "out");
  auto res = transform::transform(dir / "export.xlsx", dir / "template.xlsx",
                                  dir / "out" / path_from_utf8("报名表.xlsx"), o);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("C++ transform: %lld rows (%lld products, %lld written, %lld parts) in %.2f s = %.0f rows/s, "
              "%s %.1f MB\n",
              res.total_sku, res.spu_count, res.written, res.split_count, secs,
              static_cast<double>(res.total_sku) / secs, kPeakLabel, peak_memory_mb());
  return 0;
}

// The arguments as UTF-8 (Windows hands main() its ANSI code page).
std::vector<std::string> utf8_args(int argc, char** argv) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  int n = 0;
  wchar_t** w = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> out;
  for (int i = 0; w && i < n; ++i) {
    const int len = WideCharToMultiByte(CP_UTF8, 0, w[i], -1, nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(len > 0 ? len - 1 : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w[i], -1, s.data(), len, nullptr, nullptr);
    out.push_back(std::move(s));
  }
  LocalFree(w);
  return out;
#else
  return std::vector<std::string>(argv, argv + argc);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = utf8_args(argc, argv);
  argc = static_cast<int>(args.size());
  const std::string cmd = argc > 1 ? args[1] : "";
  // A workbook the reader refuses (a sheet past its limits, say) ends the
  // run with the reader's message.
  try {
    if (cmd == "gen" && argc == 4) return gen(std::stoll(args[2]), path_from_utf8(args[3]));
    if (cmd == "run" && (argc == 3 || argc == 4))
      return run(path_from_utf8(args[2]), argc == 4 ? std::stoll(args[3]) : 4000);
    if (cmd == "floor" && argc == 3) return floor_of(path_from_utf8(args[2]));
    if (cmd == "read" && argc == 3) return read_only(path_from_utf8(args[2]));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "transform_bench %s: %s\n", cmd.c_str(), e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: transform_bench gen <rows> <dir> | run <dir> [split_size] | floor <dir> | read <dir>\n");
  return 2;
}
