#pragma once
// What the two parameter dialogs share: the strict reading of the numbers
// typed into their entries, and the hand-back of their record.
#include <functional>
#include <optional>
#include <string>

#include "util/json.h"

namespace vantorel::form_utils {

// A decimal number: an optional sign, digits with an optional point (".5"
// and "5." too) and an optional exponent. White space around it is ignored;
// nothing else may stand there. White space includes the Unicode spaces
// (the full-width space U+3000, say). Infinity, not-a-number and values beyond
// the range of a double are refused.
std::optional<double> parse_decimal(const std::string& text);

// A whole number in decimal notation: an optional sign and digits only
// ("5.0" and "5e0" are refused), white space around it ignored. Nothing when
// it does not fit 64 bits.
std::optional<long long> parse_whole(const std::string& text);

// What a parameter dialog calls on its way out: hands `result` to `done` on
// the event loop's next turn, so `done` never runs inside the dialog's
// destructor. Without an application object `done` runs at once.
void hand_back(std::function<void(std::optional<Json>)> done, std::optional<Json> result);

}  // namespace vantorel::form_utils
