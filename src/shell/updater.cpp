#include "shell/updater.h"

#include <cctype>
#include <charconv>
#include <exception>

#include "net/http.h"
#include "util/text_form.h"
#include "version.h"

namespace vantorel::updater {

namespace {

bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Decimal digits with an optional sign, blanks around allowed.
std::optional<long long> parse_piece(const std::string& piece) {
  size_t b = 0, e = piece.size();
  while (b < e && is_blank(piece[b])) ++b;
  while (e > b && is_blank(piece[e - 1])) --e;
  if (b == e) return std::nullopt;
  size_t digits = b;
  if (piece[digits] == '+' || piece[digits] == '-') ++digits;
  if (digits == e) return std::nullopt;
  for (size_t i = digits; i < e; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(piece[i]))) return std::nullopt;
  }
  long long value = 0;
  // from_chars takes no "+"; a number too large to hold counts as no number.
  const char* first = piece.data() + (piece[b] == '+' ? b + 1 : b);
  auto [ptr, ec] = std::from_chars(first, piece.data() + e, value);
  if (ec != std::errc() || ptr != piece.data() + e) return std::nullopt;
  return value;
}

bool starts_with_nocase(const std::string& s, const std::string& prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

namespace detail {

std::vector<long long> _tuple(const Json& v) {
  const std::string text = text_form(v);
  std::vector<long long> out;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    auto n = parse_piece(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (!n) return {0};
    out.push_back(*n);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return out;
}

}  // namespace detail

bool is_newer(const Json& published, const std::string& running) {
  // Lexicographic: the first differing piece decides, else the longer wins.
  return detail::_tuple(published) > detail::_tuple(Json(running));
}

std::string download_url(const Json& url) {
  if (url.is_string()) {
    const std::string u = url.get<std::string>();
    // Only web addresses: anything else handed to the shell could name a
    // program or a local file.
    if (starts_with_nocase(u, "http://") || starts_with_nocase(u, "https://")) {
      if (u.find_first_of(" \t\r\n") == std::string::npos) return u;
    }
  }
  return SITE_URL() + "/download/";
}

std::optional<Json> check(double timeout) {
  // No site configured: nothing to ask.
  if (SITE_URL().empty()) return std::nullopt;
  Json doc;
  try {
    const http::Response res = http::get(SITE_URL() + "/version.json", timeout, USER_AGENT);
    doc = parse_json(res.body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // A document that is not an object says nothing about a newer version.
  if (!doc.is_object()) return std::nullopt;
  const Json version = doc.contains("version") ? doc["version"] : Json();
  if (!is_newer(version, VERSION)) return std::nullopt;
  Json rec = Json::object();
  rec["version"] = version;
  rec["url"] = download_url(doc.contains("url") ? doc["url"] : Json());
  rec["notes"] = doc.contains("notes") ? doc["notes"] : Json("");
  return rec;
}

}  // namespace vantorel::updater
