/*
 * Looks up each setting in the environment at the time of the call and falls back to a built-in
 * default when it is unset or empty.
 */
#include "settings.h"

#include <charconv>
#include <cstdlib>

namespace vantorel {

std::string settings::get(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return v;
}

std::string BACKOFFICE_ORIGIN() {
  return settings::get("VANTOREL_BACKOFFICE_ORIGIN", "https://fxg.jinritemai.com");
}

std::string BACKOFFICE_DOMAIN() {
  return settings::get("VANTOREL_BACKOFFICE_DOMAIN", "jinritemai.com");
}

std::string BACKOFFICE_KEYWORD() {
  return settings::get("VANTOREL_BACKOFFICE_KEYWORD", "fxg");
}

std::uint64_t DOWNLOAD_MAX_BYTES() {
  constexpr std::uint64_t fallback = std::uint64_t{1} << 30;
  const std::string text = settings::get("VANTOREL_DOWNLOAD_MAX_BYTES", "");
  std::uint64_t v = 0;
  // Parsing stops at the first non-digit, so "5MB" leaves end short of the text and gives the
  // default, as do empty and overflowing values.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v == 0) return fallback;
  return v;
}

}  // namespace vantorel
