#pragma once
// Window, font and log-box helpers shared by the main window and the dialogs.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QFont>
#include <QMargins>
#include <QString>
#include <QRect>
#include <QSize>
#include <QStringList>

#include "util/json.h"

class QLabel;
class QMessageBox;
class QPlainTextEdit;
class QPushButton;
class QWidget;

namespace vantorel::ui_utils {

// Our texts are UTF-8 throughout.
inline QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

inline constexpr const char* UI_FONT = "Microsoft YaHei";
// The log boxes use the UI family too (it reads better for Chinese than any
// fixed-pitch face).
inline constexpr const char* MONO_FONT_FAMILY = "Microsoft YaHei";
inline constexpr int LOG_SIZE = 12;
inline constexpr int LOG_MAX_LINES = 2000;
inline constexpr int PUMP_INTERVAL_MS = 100;

// Families tried after UI_FONT where that one is not installed (Linux, or a
// Windows without the Chinese fonts).
const QStringList& cjk_fallbacks();
// A font of the UI family at `pixel_size`, with the CJK fallbacks behind it.
QFont ui_font(int pixel_size, bool bold = false);
// The shop log boxes' font (MONO_FONT_FAMILY at LOG_SIZE).
QFont log_font();

// The colours of the blue theme's buttons.
inline constexpr const char* THEME_BLUE = "#3B8ED0";
inline constexpr const char* THEME_BLUE_HOVER = "#36719F";
// Gives a button a filled colour, a hover colour and white text (the
// theme's blue when none is named). A colour name is read as Qt reads it.
void set_button_colors(QPushButton* button, const QString& color = THEME_BLUE,
                       const QString& hover = THEME_BLUE_HOVER);
// A label's text colour, by name or "#rrggbb".
void set_text_color(QWidget* label, const QString& color);
// A label that shows `text` as plain text (never markup) in the UI font at
// `pixel_size`, in `color` when one is named.
QLabel* plain_label(const QString& text, int pixel_size, const QString& color = {}, bool bold = false);
// A dialog's row of buttons: `left` at its left end, `right` at its right
// end, 8 px apart.
QWidget* button_bar(const std::vector<QPushButton*>& left, const std::vector<QPushButton*>& right,
                    const QMargins& margins);

// ---- log boxes ----

// Lets only navigation keys, and Control with C or A, reach the box, so the
// operator cannot edit the log while the program keeps appending to it.
void make_log_readonly(QPlainTextEdit* textbox);
// The key filter's rule, for one key press.
bool log_key_passes(int qt_key, Qt::KeyboardModifiers mods);

// Drops the oldest lines beyond `max_lines` in one deletion and scrolls to
// the end. A text that ends with a line break keeps exactly `max_lines` lines.
void trim_and_see(QPlainTextEdit* textbox, int max_lines = LOG_MAX_LINES);

// ---- windows and fonts ----

// Gives the whole UI the family UI_FONT (sizes kept). Needs a QApplication.
void apply_global_fonts();

// The screen size the placement uses for `top` (overridable in tests).
QSize screen_size(const QWidget* top);
// The part of that screen a window may cover (the taskbar left out), in
// screen coordinates (overridable in tests; a screen-size override alone
// stands for a screen without a taskbar).
QRect free_area(const QWidget* top);

// Where center_toplevel puts a w x h window: over `master` (its inner area
// in screen coordinates) when given and larger than 100 both ways, else in
// the middle of the screen; never above y 20 nor lower than 100 px above the
// bottom of the screen. Halvings round toward negative infinity.
QRect toplevel_geometry(QSize screen, std::optional<QRect> master, int w, int h, int offset_y = -20);
// The same within `area` (a screen's free area, say) instead of a screen
// whose corner is at 0, 0.
QRect toplevel_geometry_in(QRect area, std::optional<QRect> master, int w, int h, int offset_y = -20);
// Sizes and places `top` over the window it belongs to (its parent's
// window), or on the screen when it has none.
void center_toplevel(QWidget* top, int w, int h, int offset_y = -20);
// The same within the screen's free area.
void center_in_free_area(QWidget* top, int w, int h);
// For a shown window of fixed size: its frame (title bar and borders, known
// once it is shown) moves into the free area, and a window whose frame is
// taller than the area is made lower, down to `min_h`.
void keep_frame_in_free_area(QWidget* top, int min_h);

// A warning box over `parent` with `title` and `text` (plain text), shown
// without waiting for an answer; it deletes itself when closed.
QMessageBox* show_error(QWidget* parent, const std::string& title, const std::string& text);

// A short explanation of a crash exit code ("" for any other code).
std::string rc_why(long long rc);
// The same for a value that may not be a number (a non-number gives "").
std::string rc_why(const Json& rc);

namespace testing {
// Makes screen_size answer `size` (nullopt: ask the toolkit again).
void set_screen_size(std::optional<QSize> size);
// Makes free_area answer `area` (nullopt: as without this override).
void set_free_area(std::optional<QRect> area);
}  // namespace testing

}  // namespace vantorel::ui_utils
