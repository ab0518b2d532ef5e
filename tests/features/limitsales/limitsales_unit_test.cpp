// The pure parts of the price cut: discounts, batches, reply reading,
// script filling and the import sheet (read back by openpyxl).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "features/limitsales/limitsales.h"
#include "features/limitsales/params.h"
#include "platform/platform.h"
#include "support/xlsx_testkit.h"
#include "xlsx/xlsx.h"
#include "util/errors.h"

namespace fs = std::filesystem;
using namespace vantorel;
using namespace vantorel::limitsales;

namespace {

std::vector<AvailableProduct> products(std::initializer_list<const char*> ids) {
  std::vector<AvailableProduct> out;
  for (const char* id : ids) out.push_back({id, "", 0});
  return out;
}

// A discarded price leaves the origin_price key out altogether, while nullptr stores a JSON null
// under it, so a missing and a null price are two different inputs.
Json sku(Json id, Json price) {
  Json s = {{"sku_id", id}};
  if (!price.is_discarded()) s["origin_price"] = price;
  return s;
}
const Json NO_PRICE = Json(Json::value_t::discarded);

}  // namespace

// ---- assign_discounts ----

struct DiscountCase {
  const char* what;
  std::vector<SkuRecord> skus;
  std::vector<std::pair<std::string, double>> expected;  // sku id, discount
};

// The lowest counting price gets the first rate and the rest the second, in the SKUs' own order:
// 300, 100, 200 gives .95, .9, .95. Prices that do not count produce no row, so expected may be
// shorter than skus.
TEST(AssignDiscounts, CheapestFirstGetsHookOthersDefault) {
  const std::vector<DiscountCase> cases = {
      {"cheapest in the middle", {sku(1, 300), sku(2, 100), sku(3, 200)}, {{"1", .95}, {"2", .9}, {"3", .95}}},
      {"tie: only the first", {sku("a", 100), sku("b", 100.0), sku("c", 150)}, {{"a", .9}, {"b", .95}, {"c", .95}}},
      {"single SKU", {sku("x", 42)}, {{"x", .9}}},
      {"prices of 0, missing, null, empty text, negative do not count",
       {sku("z", 0), sku("m", NO_PRICE), sku("n", nullptr), sku("e", ""), sku("neg", -5), sku("ok", 7), sku("ok2", 9)},
       {{"ok", .9}, {"ok2", .95}}},
      {"zero-priced SKU is not the cheapest", {sku("z", 0), sku("p", 50), sku("q", 40)}, {{"p", .95}, {"q", .9}}},
      {"all prices zero: no rows", {sku("z", 0), sku("n", nullptr)}, {}},
      {"long numeric ids keep their digits", {sku(Json(18446744073709551615ull), 10)}, {{"18446744073709551615", .9}}},
  };
  for (const auto& c : cases) {
    SkuMap map{{"P", c.skus}};
    auto rows = assign_discounts(products({"P"}), map, 0.9, 0.95);
    ASSERT_EQ(rows.size(), c.expected.size()) << c.what;
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].spu_id, "P") << c.what;
      EXPECT_EQ(rows[i].sku_id, c.expected[i].first) << c.what;
      EXPECT_EQ(rows[i].discount, c.expected[i].second) << c.what;
    }
  }
}

// Output follows the product list, not the map: B comes before A, and the map's unused entry gives
// no row. The cheapest is picked per product, so b2 at 4 and a1 at 1 both get 0.8.
TEST(AssignDiscounts, ProductsInInputOrderAndMissingOnesSkipped) {
  SkuMap map{{"B", {sku("b1", 5), sku("b2", 4)}}, {"A", {sku("a1", 1)}}, {"unused", {sku("u", 1)}}};
  auto rows = assign_discounts(products({"B", "missing", "A"}), map, 0.8, 0.9);
  std::vector<DiscountRow> expected = {{"B", "b1", 0.9}, {"B", "b2", 0.8}, {"A", "a1", 0.8}};
  EXPECT_EQ(rows, expected);
  EXPECT_TRUE(assign_discounts({}, map, 0.9, 0.95).empty());
  EXPECT_TRUE(assign_discounts(products({"A"}), {}, 0.9, 0.95).empty());
}

// Text that is no number stops the whole call, unlike the empty text above, which only drops its
// SKU. An id is demanded once a price counts, hence KeyError at 10 but not at 0.
TEST(AssignDiscounts, BadPriceOrMissingSkuIdFails) {
  SkuMap text_price{{"P", {sku("a", 10), sku("b", "12元")}}};
  EXPECT_THROW(assign_discounts(products({"P"}), text_price, 0.9, 0.95), ValueError);
  SkuMap no_id{{"P", {Json{{"origin_price", 10}}}}};
  EXPECT_THROW(assign_discounts(products({"P"}), no_id, 0.9, 0.95), KeyError);
  // A SKU that does not count needs no id.
  SkuMap no_id_free{{"P", {Json{{"origin_price", 0}}, sku("a", 3)}}};
  EXPECT_EQ(assign_discounts(products({"P"}), no_id_free, 0.9, 0.95).size(), 1u);
}

// ---- chunk_by_spu ----

namespace {
// Rows from a compact form: "A3" = product A with 3 rows.
std::vector<DiscountRow> rows_of(std::initializer_list<std::pair<const char*, int>> counts) {
  std::vector<DiscountRow> rows;
  for (auto [spu, k] : counts)
    for (int i = 0; i < k; ++i) rows.push_back({spu, std::string(spu) + std::to_string(i), 0.95});
  return rows;
}
// The products of each batch, as "AB|C".
std::string shape(const std::vector<Batch>& batches) {
  std::string out;
  for (const auto& b : batches) {
    if (!out.empty()) out += "|";
    // Starts afresh for each batch, so a product split over two batches shows as A|A, and one
    // whose rows lie apart within a batch shows as ABA.
    std::string last;
    for (const auto& r : b)
      if (r.spu_id != last) out += (last = r.spu_id);
  }
  return out;
}
}  // namespace

// The bounds are the most products and the most rows per batch; a new batch starts when the next
// whole product would exceed either. With 3 and 100, A, B and C fill the product bound and D goes
// alone.
TEST(ChunkBySpu, BoundsInclusiveAndProductsNeverSplit) {
  struct Case {
    std::vector<DiscountRow> rows;
    long long spus, skus;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {rows_of({{"A", 3}, {"B", 3}, {"C", 3}}), 2, 10, "AB|C"},
      {rows_of({{"A", 3}, {"B", 3}, {"C", 3}}), 2, 6, "AB|C"},  // 3 + 3 does not exceed 6
      {rows_of({{"A", 3}, {"B", 3}, {"C", 3}}), 2, 5, "A|B|C"},
      {rows_of({{"X", 2}, {"Y", 12}, {"Z", 2}}), 500, 10, "X|Y|Z"},  // Y alone, although over the bound
      {rows_of({{"A", 1}, {"B", 1}, {"C", 1}, {"D", 1}}), 3, 100, "ABC|D"},
      {rows_of({{"A", 1}}), 1, 1, "A"},
      {{}, 2, 10, ""},
  };
  for (const auto& c : cases) {
    auto batches = chunk_by_spu(c.rows, c.spus, c.skus);
    EXPECT_EQ(shape(batches), c.expected) << c.spus << "/" << c.skus;
    size_t total = 0;
    for (const auto& b : batches) {
      // shape() gives the same empty text for no batches and for one empty batch; this check tells
      // them apart. The total then shows that no row was lost or repeated, which shape() cannot
      // see.
      EXPECT_FALSE(b.empty());
      total += b.size();
    }
    EXPECT_EQ(total, c.rows.size());
  }
}

TEST(ChunkBySpu, GathersAProductsRowsInFirstSeenOrder) {
  std::vector<DiscountRow> rows = {{"A", "a1", 0.9}, {"B", "b1", 0.9}, {"A", "a2", 0.95}, {"C", "c1", 0.9}};
  auto batches = chunk_by_spu(rows, 500, 10000);
  ASSERT_EQ(batches.size(), 1u);
  std::vector<DiscountRow> expected = {{"A", "a1", 0.9}, {"A", "a2", 0.95}, {"B", "b1", 0.9}, {"C", "c1", 0.9}};
  EXPECT_EQ(batches[0], expected);
  // With room for two products, A's scattered rows still travel together.
  auto two = chunk_by_spu(rows, 2, 10000);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(shape(two), "AB|C");
  EXPECT_EQ(two[0].size(), 3u);
  EXPECT_EQ(spu_count(two[0]), 2);
}

// ---- replies ----

TEST(Replies, IntegersOfAnyLengthKeepEveryDigit) {
  auto j = parse_json_exact(
      R"({"a":1234567890123456789012345,"b":-99999999999999999999,"c":18446744073709551615,"d":1.5,"e":"0","f":0})");
  ASSERT_TRUE(j);
  EXPECT_EQ(text_form((*j)["a"]), "1234567890123456789012345");
  EXPECT_EQ(text_form((*j)["b"]), "-99999999999999999999");
  EXPECT_EQ(text_form((*j)["c"]), "18446744073709551615");
  EXPECT_EQ(text_form((*j)["d"]), "1.5");
  EXPECT_EQ(text_form((*j)["e"]), "0");
  EXPECT_EQ(text_form((*j)["f"]), "0");
  // Nesting and key order survive.
  auto n = parse_json_exact(R"({"z":[{"id":99999999999999999999999,"k":[1,{"x":null}]}],"a":true})");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->dump(), R"({"z":[{"id":"99999999999999999999999","k":[1,{"x":null}]}],"a":true})");
  EXPECT_FALSE(parse_json_exact("<html>busy</html>"));
  std::string why;
  EXPECT_FALSE(parse_json_exact("<html>busy</html>", &why));
  EXPECT_EQ(why.rfind("[json.exception.parse_error.101] parse error at line 1, column 1", 0), 0u) << why;
  EXPECT_FALSE(parse_json_exact(""));
  EXPECT_FALSE(parse_json_exact(R"({"a":1} trailing)"));
}

TEST(Replies, CodeAsTextAndShapes) {
  // Each body comes with status 500, so the results below show that the body decides the outcome
  // and not the HTTP status.
  auto reply = [](const std::string& body) { return read_reply(PageReply::from_json({{"status", 500}, {"body", body}})); };
  EXPECT_TRUE(reply(R"({"code":0})")->ok());
  EXPECT_TRUE(reply(R"({"code":"0"})")->ok());
  EXPECT_EQ(reply(R"({"msg":"x"})")->code(), "None");
  EXPECT_FALSE(reply(R"({"msg":"x"})")->ok());
  EXPECT_EQ(reply(R"({"code":-100004})")->msg(), "None");
  EXPECT_EQ(reply(R"({"code":"10001010A","msg":"风控"})")->code(), "10001010A");
  // Text that is no JSON gives an empty result, whereas valid JSON that is not an object, such as
  // [1,2] or null, throws ValueError.
  EXPECT_FALSE(reply("not json"));
  EXPECT_FALSE(read_reply(PageReply::from_json({{"status", 200}})));  // no body
  EXPECT_FALSE(read_reply(PageReply::from_json("text")));             // not a record
  EXPECT_THROW(reply("[1,2]"), ValueError);
  EXPECT_THROW(reply("null"), ValueError);
}

// Numbers are cut towards zero, so 0.7 gives 0 and -1.5 gives -1. Text must be a whole integer,
// with blanks around it allowed, which is why "1.0" throws although the number 0.7 does not.
TEST(Replies, InCampaignReadsLikeAnInteger) {
  EXPECT_EQ(in_campaign_int(0), 0);
  EXPECT_EQ(in_campaign_int(2), 2);
  EXPECT_EQ(in_campaign_int(0.7), 0);
  EXPECT_EQ(in_campaign_int(-1.5), -1);
  EXPECT_EQ(in_campaign_int(true), 1);
  EXPECT_EQ(in_campaign_int(false), 0);
  EXPECT_EQ(in_campaign_int(" 0 "), 0);
  EXPECT_EQ(in_campaign_int("1"), 1);
  EXPECT_THROW(in_campaign_int("1.0"), ValueError);
  EXPECT_THROW(in_campaign_int("yes"), ValueError);
  EXPECT_THROW(in_campaign_int(nullptr), ValueError);
  EXPECT_THROW(in_campaign_int(Json::array()), ValueError);
}

// ---- scripts ----

TEST(Scripts, ValuesGoInAsLiteralsOnly) {
  const std::string evil = "x\"); alert(1); (\"\\\n\u2028";
  std::string js = upload_excel_js("QUJD", evil + ".xlsx", evil, "2024-12-20 14:30:05", "2024-12-24 14:30:05");
  // The quote, backslash and line breaks are escaped inside one literal.
  EXPECT_NE(js.find(R"("x\"); alert(1); (\"\\\n\u2028")"), std::string::npos);
  EXPECT_EQ(js.find("\n\u2028"), std::string::npos);
  EXPECT_EQ(js.find("%("), std::string::npos);
  // start_time is used twice (pre_begin_time).
  size_t first = js.find("\"2024-12-20 14:30:05\"");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(js.find("\"2024-12-20 14:30:05\"", first + 1), std::string::npos);

  std::string sku = query_sku_js({"1\"2", "3"}, 10, 20);
  EXPECT_NE(sku.find(R"([{"product_id":"1\"2"},{"product_id":"3"}])"), std::string::npos);
  EXPECT_NE(query_available_js(1700000000, 1700003600, 7).find("page: 7,"), std::string::npos);
  EXPECT_NE(query_excel_info_js(Json(18446744073709551615ull)).find(R"("18446744073709551615")"), std::string::npos);

  EXPECT_THROW(page_call::fill_script("a %(x)s b", {}), std::invalid_argument);
  EXPECT_EQ(page_call::fill_script("a %(x)j b %(x)j", {{"x", Json::array({1, "2"})}}), R"(a [1,"2"] b [1,"2"])");
}

TEST(BatchResults, KeysInOrderWithOneOutcome) {
  BatchResult ok{1, 2, 5, Json("123"), std::nullopt};
  BatchResult bad{2, 1, 1, std::nullopt, std::string("解析超时")};
  EXPECT_EQ(ok.to_json().dump(), R"({"batch":1,"spu":2,"sku":5,"campaign_id":"123"})");
  EXPECT_EQ(bad.to_json().dump(-1, ' ', false), "{\"batch\":2,\"spu\":1,\"sku\":1,\"failed\":\"解析超时\"}");
}

// ---- write_excel, read back by openpyxl ----

namespace {
// Template and output pass through the same separate library, so the writer is not checked by the
// project's own XLSX code and the two dumps can be compared directly.
Json dump(const fs::path& p) { return Json::parse(testkit::openpyxl_dump(p)); }
}  // namespace

TEST(WriteExcel, FillsTheActiveSheetAndLeavesTheRestAsTheTemplateHasIt) {
  testkit::TempDir dir;
  const Json tpl = dump(TEMPLATE_DISCOUNT());
  const std::string active = tpl["active"];
  // If the active sheet were the first, a writer that always fills sheet one would pass unnoticed.
  ASSERT_NE(active, tpl["sheets"][0]) << "the template's active sheet should not be its first";
  const Json& tpl_rows = tpl["cells"][active];
  ASSERT_GE(tpl_rows.size(), 2u);
  // Without a sixth column the closing check from index 5 onwards would have nothing left over
  // from the sample to catch.
  ASSERT_GE(tpl_rows[1].size(), 6u) << "the sample row should reach past column 5";

  fs::path out = dir / "out.xlsx";
  {
    std::ofstream old(out);
    old << "an older file";
  }
  // Nineteen-digit ids exceed the 2^53 up to which a double holds every integer, so they must be
  // stored as text; the string comparisons below would fail otherwise.
  std::vector<DiscountRow> rows = {
      {"3600000000000000001", "1700000000000000001", 0.9},
      {"3600000000000000001", "1700000000000000002", 0.95},
      {"3600000000000000009", "1700000000000000003", 0.9},
  };
  write_excel(rows, out, 19);
  const Json got = dump(out);
  EXPECT_EQ(got["sheets"], tpl["sheets"]);
  EXPECT_EQ(got["active"], tpl["active"]);
  for (const auto& name : tpl["sheets"]) {
    if (name == active) continue;
    EXPECT_EQ(got["cells"][name.get<std::string>()], tpl["cells"][name.get<std::string>()]);
  }
  const Json& sheet = got["cells"][active];
  EXPECT_EQ(sheet[0], tpl_rows[0]) << "header";
  ASSERT_EQ(sheet.size(), 4u);
  for (size_t i = 0; i < rows.size(); ++i) {
    const Json& r = sheet[i + 1];
    EXPECT_EQ(r[0], rows[i].spu_id);
    EXPECT_EQ(r[1], rows[i].sku_id);
    EXPECT_EQ(r[2], rows[i].discount);
    EXPECT_EQ(r[4], 19);
    // The comparison with 19 would accept 19.0 as well, so the cell's type is checked separately.
    EXPECT_TRUE(r[4].is_number_integer());
  }
  // Row 2's sample is gone outside the written columns too.
  for (size_t c = 5; c < sheet[1].size(); ++c) EXPECT_TRUE(sheet[1][c].is_null()) << c;
  EXPECT_TRUE(sheet[1][3].is_null());
}

TEST(WriteExcel, NoRowsGivesTheTemplateWithRowTwoEmptied) {
  testkit::TempDir dir;
  fs::path out = dir / "empty.xlsx";
  write_excel({}, out, 5);
  const Json got = dump(out);
  const Json tpl = dump(TEMPLATE_DISCOUNT());
  const std::string active = got["active"];
  EXPECT_EQ(got["cells"][active][0], tpl["cells"][active][0]);
  // Row 2 may be missing from the dump or present with nothing but nulls; both count as emptied.
  if (got["cells"][active].size() > 1) {
    for (const auto& v : got["cells"][active][1]) EXPECT_TRUE(v.is_null());
  }
}

TEST(WriteExcel, MissingFolderFails) {
  testkit::TempDir dir;
  EXPECT_THROW(write_excel({}, dir / "no" / "such" / "x.xlsx", 5), std::exception);
}

#ifdef _WIN32
// Windows takes a path of MAX_PATH or more only in its "\\?\" form. A folder
// whose name ends in a dot is reached in that form alone (the plain form
// drops the dot), so a sheet written past the form fails here even where the
// system enforces no MAX_PATH (Wine).
TEST(WriteExcel, ASheetInADeepFolderIsWrittenInTheSystemForm) {
  testkit::TempDir dir;
  fs::path deep = dir.path();
  for (char c : std::string("abcd"))
    deep /= platform::path_from_utf8("OneDrive - 某某科技有限公司 " + std::string(50, c));
  deep /= L"excel.";
  ASSERT_GE(deep.native().size(), 260u);
  fs::create_directories(platform::system_path(deep));
  const fs::path out = deep / L"upload_批01_1SPU_1SKU.xlsx";
  write_excel({{"3600000000000000001", "1700000000000000001", 0.9}}, out, 19);
  auto wb = xlsx::Workbook::open(out);
  EXPECT_EQ(wb.active().cell(2, 1), xlsx::Value(std::string("3600000000000000001")));
  EXPECT_TRUE(fs::is_regular_file(platform::system_path(out)));
}
#endif

// ---- run ----

TEST(Run, HoursThatAreNoNumberStopTheRunOnceItsFoldersExist) {
  testkit::TempDir dir;
  CDPClient cdp(1);  // never reached
  std::ostringstream out;
  std::streambuf* old = std::cout.rdbuf(out.rdbuf());
  // EXPECT_THROW catches the exception, so the next line is reached and std::cout gets its own
  // buffer back before the local stream is destroyed. The folder checks show that both are made
  // before the bad hours value ends the run.
  EXPECT_THROW(run(cdp, Json{{"hours", "abc"}}, dir.path(), std::nullopt, true), std::exception);
  std::cout.rdbuf(old);
  EXPECT_TRUE(fs::is_directory(dir.path() / "excel"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "logs"));
  EXPECT_EQ(out.str(), "") << "nothing printed, no tab opened";
}

// ---- the parameter record ----

TEST(LimitsalesParamsRecord, KeysFallbacksAndTypes) {
  // Every key in its order, each fallback with its type.
  EXPECT_EQ(Json(LimitsalesParams{}).dump(),
            R"({"hook_discount":0.9,"default_discount":0.95,"hours":96,"limit_per_person":19,"dry_run":true,)"
            R"("spus_per_file":500,"skus_per_file":10000})");
  EXPECT_EQ(Json::object().get<LimitsalesParams>(), LimitsalesParams{});
  EXPECT_EQ(Json("not a record").get<LimitsalesParams>(), LimitsalesParams{});

  // The dialog's record over the defaults: every value as stored.
  const Json dialog = {{"hook_discount", 0.8}, {"default_discount", 0.9}, {"hours", 1.5},
                       {"limit_per_person", 3}, {"dry_run", false}, {"spus_per_file", 2}, {"skus_per_file", 40}};
  const auto p = dialog.get<LimitsalesParams>();
  EXPECT_EQ(p.hook_discount, 0.8);
  EXPECT_EQ(p.default_discount, 0.9);
  EXPECT_EQ(p.hours.real(), 1.5);
  EXPECT_EQ(p.limit_per_person, 3);
  EXPECT_FALSE(p.dry_run);
  EXPECT_EQ(p.spus_per_file.whole(), 2);
  EXPECT_EQ(p.skus_per_file.whole(), 40);
  EXPECT_EQ(Json(p).dump(), dialog.dump());

  // The lines print a number in the form the record held it; counts are whole.
  struct Shown {
    Json hours;
    std::string text;
  } shown[] = {{96, "96"}, {96.0, "96.0"}, {1.5, "1.5"}};
  for (const auto& c : shown) {
    const Json record = {{"hours", c.hours}};
    EXPECT_EQ(record.get<LimitsalesParams>().hours.text(), c.text);
  }
  const auto cut = Json{{"spus_per_file", 2.7}, {"limit_per_person", 5.9}}.get<LimitsalesParams>();
  EXPECT_EQ(cut.spus_per_file.whole(), 2);
  EXPECT_EQ(cut.spus_per_file.text(), "2.7");
  EXPECT_EQ(cut.limit_per_person, 5);
}

TEST(LimitsalesParamsRecord, OnlyASetFlagSubmitsAndAKeyWithoutANumberIsRefused) {
  const std::pair<Json, bool> flags[] = {{nullptr, true}, {true, true}, {false, false}, {0, false}, {1, true}, {"", false}};
  for (const auto& [v, dry] : flags) {
    const Json record = {{"dry_run", v}};
    EXPECT_EQ(record.get<LimitsalesParams>().dry_run, dry) << v.dump();
  }

  const std::pair<Json, std::string> refused[] = {
      {{{"hours", "abc"}}, "hours is not a number: abc"},
      {{{"hook_discount", nullptr}}, "hook_discount is not a number: None"},
      {{{"default_discount", true}}, "default_discount is not a number: True"},
      {{{"limit_per_person", "19"}}, "limit_per_person is not a whole number: 19"},
      {{{"spus_per_file", Json::array()}}, "spus_per_file is not a whole number: []"},
      {{{"skus_per_file", nullptr}}, "skus_per_file is not a whole number: None"},
  };
  for (const auto& [record, text] : refused) {
    try {
      (void)record.get<LimitsalesParams>();
      ADD_FAILURE() << record.dump();
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), text);
    }
  }
}
