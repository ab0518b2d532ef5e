#pragma once
#include <string>

namespace vantorel {

inline constexpr const char* APP_NAME = "Vantorel";
inline constexpr const char* VERSION = "0.1.0";

// Origin of the product's web site (scheme and host, no trailing slash).
// A setting: empty unless VANTOREL_SITE_URL is set (see settings.h).
std::string SITE_URL();

}  // namespace vantorel
