#include "app/form_utils.h"

#include <QEventLoop>
#include <QPointer>
#include <QWidget>
#include <charconv>
#include <cmath>
#include <string_view>

namespace vantorel::form_utils {

namespace {

// Bytes of the white-space character that starts at `i` in UTF-8 text, 0
// when none: ASCII white space and the Unicode spaces (the full-width space
// of a Chinese input method, the no-break space, ...).
size_t space_at(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  const unsigned c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f)) return 1;
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;                     // U+0085, U+00A0
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;                       // U+1680
  if (c == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
    return 3;                                                                    // U+2000..200A, 2028, 2029, 202F
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;                       // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;                       // U+3000
  return 0;
}

std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    const size_t n = space_at(s, 0);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  for (bool cut = true; cut && !s.empty();) {
    cut = false;
    for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      if (space_at(s, s.size() - n) == n) {
        s.remove_suffix(n);
        cut = true;
        break;
      }
    }
  }
  return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Skips a run of digits from `i`; returns how many there were.
size_t skip_digits(std::string_view t, size_t& i) {
  const size_t from = i;
  while (i < t.size() && is_digit(t[i])) ++i;
  return i - from;
}

// from_chars takes a leading minus but no plus.
std::string_view drop_plus(std::string_view t) { return !t.empty() && t.front() == '+' ? t.substr(1) : t; }

}  // namespace

std::optional<double> parse_decimal(const std::string& text) {
  const std::string_view t = trim(text);
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  size_t digits = skip_digits(t, i);
  if (i < t.size() && t[i] == '.') {
    ++i;
    digits += skip_digits(t, i);
  }
  if (digits == 0) return std::nullopt;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (skip_digits(t, i) == 0) return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  const std::string_view num = drop_plus(t);
  double v = 0;
  const auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  if (ec != std::errc() || end != num.data() + num.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<long long> parse_whole(const std::string& text) {
  const std::string_view t = trim(text);
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  if (skip_digits(t, i) == 0 || i != t.size()) return std::nullopt;
  const std::string_view num = drop_plus(t);
  long long v = 0;
  const auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  if (ec != std::errc() || end != num.data() + num.size()) return std::nullopt;
  return v;
}

std::optional<Json> wait_result(QWidget* dialog, std::optional<Json>*& slot) {
  std::optional<Json> out;
  slot = &out;
  QPointer<QWidget> alive(dialog);
  QEventLoop loop;
  QObject::connect(dialog, &QObject::destroyed, &loop, &QEventLoop::quit);
  if (alive) loop.exec();
  if (alive) slot = nullptr;
  return out;
}

}  // namespace vantorel::form_utils
