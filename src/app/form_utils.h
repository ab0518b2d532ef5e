#pragma once
// What the two parameter dialogs share: the strict reading of the numbers
// typed into their entries, and the hand-back of their record.
#include <functional>
#include <optional>
#include <string>

#include "util/json.h"

class QDialog;
class QObject;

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

// Hands a parameter dialog's record to `done` once, when the dialog
// finishes: what `record` gives when it was accepted, nothing when it was
// rejected (取消, Esc, the close box). The connection goes with `context`
// (the dialog itself when null): a context destroyed first never hears of it.
void hand_back_on_finish(QDialog* dialog, QObject* context, std::function<std::optional<Json>()> record,
                         std::function<void(std::optional<Json>)> done);

}  // namespace vantorel::form_utils
