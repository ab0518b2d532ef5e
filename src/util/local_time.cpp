#include "util/local_time.h"

#include <cmath>
#include <ctime>

namespace vantorel {

std::string local_time_text(double wall_seconds, const char* format) {
  auto t = static_cast<std::time_t>(std::floor(wall_seconds));
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  char buf[128];
  // The formats are the callers' literals, never outside input.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
#pragma GCC diagnostic pop
  return std::string(buf, n);
}

}  // namespace vantorel
