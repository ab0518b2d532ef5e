#pragma once
// The text form in which values are printed and written into sheets and
// messages: a text is itself, an integer its exact digits, a whole float
// "96.0", other floats their shortest round-trip form ("0.95", "1e-05",
// "1e+16"), flags "True"/"False", an absent or null value "None".
#include <string>

#include "util/json.h"

namespace vantorel {

std::string text_form(const Json& value);
std::string text_form(double value);
std::string text_form(long long value);
inline std::string text_form(int value) { return text_form(static_cast<long long>(value)); }
inline std::string text_form(const std::string& value) { return value; }
inline std::string text_form(const char* value) { return value; }
std::string text_form(bool value) = delete;  // say text_form_flag, to be explicit
std::string text_form_flag(bool value);

}  // namespace vantorel
