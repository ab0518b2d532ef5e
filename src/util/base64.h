#pragma once
#include <string>

namespace vantorel {

// Standard Base64 with padding: how files travel into a page script.
std::string base64_encode(const std::string& bytes);

}  // namespace vantorel
