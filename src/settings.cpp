#include "settings.h"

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

}  // namespace vantorel
