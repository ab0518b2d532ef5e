/*
 * Builds each progress line with its newline before a single write and flush, and cuts text by
 * stepping over whole code points, so no character is split.
 */
#include "util/console.h"

#include "util/utf8.h"

#include <iostream>
#include <string>

namespace vantorel {

void println(std::string_view line) {
  std::string s;
  s.reserve(line.size() + 1);
  s.append(line);
  s.push_back('\n');
  std::cout.write(s.data(), static_cast<std::streamsize>(s.size()));
  std::cout.flush();
}

std::string utf8_prefix(std::string_view text, size_t n) {
  size_t i = 0, len = 0;
  for (size_t count = 0; i < text.size() && count < n; ++count) {
    utf8_at(text, i, len);
    i += len;
  }
  return std::string(text.substr(0, i));
}

}  // namespace vantorel
