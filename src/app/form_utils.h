#pragma once
// What the two parameter dialogs share: the strict reading of the numbers
// typed into their entries, and the wait of their class-level ask.
#include <optional>
#include <string>

#include "util/json.h"

class QWidget;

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

// Runs the event loop until `dialog` is destroyed (no input grab: the other
// windows keep working) and returns what the dialog's destructor wrote
// through `slot`. When the loop ends first (the application quits), `slot`
// is cleared, so the dialog never writes into a result nobody holds.
std::optional<Json> wait_result(QWidget* dialog, std::optional<Json>*& slot);

}  // namespace vantorel::form_utils
