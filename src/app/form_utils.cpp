/*
 * Each parser walks one index over the whole text to check its spelling and only then lets
 * std::from_chars convert it, so from_chars never decides which forms are allowed. Refused text
 * gives an empty optional, which the caller tests. The hand-back ties a dialog's finished signal
 * to a callback and asks for the record only when that signal comes.
 */
#include "app/form_utils.h"
#include "app/ui_gate.h"
#include "util/utf8.h"

#include <QDialog>
#include <charconv>
#include <cmath>
#include <string_view>

namespace vantorel::form_utils {

namespace {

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
  const std::string_view t = strip_unicode_space(text);
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  // Digits on both sides of the point are counted together, so "5." and ".5" pass with one digit
  // each, while "." and "+" end with none.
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
  // Anything left over refuses the text: for "1.5x" the index stops at 3 of 4.
  if (i != t.size()) return std::nullopt;
  const std::string_view num = drop_plus(t);
  double v = 0;
  const auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  // The walk above checks spelling, not size: "1e999" gets this far and is refused by the range
  // error.
  if (ec != std::errc() || end != num.data() + num.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<long long> parse_whole(const std::string& text) {
  const std::string_view t = strip_unicode_space(text);
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  if (skip_digits(t, i) == 0 || i != t.size()) return std::nullopt;
  const std::string_view num = drop_plus(t);
  long long v = 0;
  const auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  if (ec != std::errc() || end != num.data() + num.size()) return std::nullopt;
  return v;
}

void hand_back_on_finish(QDialog* dialog, QObject* context, std::function<std::optional<Json>()> record,
                         std::function<void(std::optional<Json>)> done) {
  if (!done) return;
  QObject::connect(dialog, &QDialog::finished, context ? context : dialog,
                   [record = std::move(record), done = std::move(done)](int code) {
                     run_guarded("parameter dialog", [&] { done(code == QDialog::Accepted ? record() : std::nullopt); });
                   });
}

}  // namespace vantorel::form_utils
