#pragma once
// Progress lines. Everything the program reports goes through println, which
// writes one whole line to std::cout in a single write; the window routes
// std::cout per thread, so a task thread's lines land in its shop's log.
#include <string>
#include <string_view>

namespace vantorel {

void println(std::string_view line);

// First `n` characters (code points, not bytes) of a UTF-8 text.
std::string utf8_prefix(std::string_view text, size_t n);

}  // namespace vantorel
