#include "app/ui_utils.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPalette>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QToolTip>
#include <QWidget>

namespace vantorel::ui_utils {

namespace {

std::mutex g_screen_mutex;
std::optional<QSize> g_screen_override;
std::optional<QRect> g_area_override;

// Floor division by two (-59 halves to -30).
int floor_half(int v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); }


// Sits in front of a log box and drops the key presses that log_key_passes refuses. Returning true
// ends the event's delivery; other event types go on to the box untouched.
class LogKeyFilter : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyPress) {
      auto* ke = static_cast<QKeyEvent*>(event);
      if (!log_key_passes(ke->key(), ke->modifiers())) return true;  // swallowed
    }
    return QObject::eventFilter(watched, event);
  }
};

}  // namespace

const QStringList& cjk_fallbacks() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. The order is the order of preference.
  static const QStringList list = {qs("Noto Sans CJK SC"), qs("Noto Sans SC"), qs("Source Han Sans SC"),
                                   qs("WenQuanYi Micro Hei"), qs("Microsoft JhengHei"), qs("SimHei")};
  return list;
}

QFont ui_font(int pixel_size, bool bold) {
  QFont f;
  QStringList fams{qs(UI_FONT)};
  fams += cjk_fallbacks();
  f.setFamilies(fams);
  f.setPixelSize(pixel_size);
  f.setBold(bold);
  return f;
}

QFont log_font() {
  QFont f = ui_font(LOG_SIZE);
  // setFamilies replaces the whole list that ui_font put in, so the fallbacks have to be appended
  // again behind the log family.
  QStringList fams{qs(MONO_FONT_FAMILY)};
  fams += cjk_fallbacks();
  f.setFamilies(fams);
  return f;
}

void set_button_colors(QPushButton* button, const QString& color, const QString& hover) {
  // Disabled: the colour washed halfway to white, so it reads as "off".
  const QColor c(color);
  // Each channel is averaged with 255. For #3B8ED0 that is (59+255)/2 = 157, (142+255)/2 = 198 and
  // (208+255)/2 = 231, giving #9dc6e7.
  const QColor off((c.red() + 255) / 2, (c.green() + 255) / 2, (c.blue() + 255) / 2);
  // setStyleSheet replaces any sheet the button already had, so the sheet carries the border,
  // radius and padding as well as the colours.
  button->setStyleSheet(QString("QPushButton { background-color: %1; color: white; border: none;"
                                " border-radius: 6px; padding: 0px 10px; }"
                                " QPushButton:hover { background-color: %2; }"
                                " QPushButton:disabled { background-color: %3; color: #f4f4f4; }")
                            .arg(color, hover, off.name()));
}

void set_text_color(QWidget* label, const QString& color) {
  // Starts from the widget's own palette so that its other roles survive. Both roles are set
  // because labels draw with WindowText while entry and text widgets draw with Text.
  QPalette p = label->palette();
  p.setColor(QPalette::WindowText, QColor(color));
  p.setColor(QPalette::Text, QColor(color));
  label->setPalette(p);
}

QLabel* plain_label(const QString& text, int pixel_size, const QString& color, bool bold) {
  auto* l = new QLabel(text);
  l->setTextFormat(Qt::PlainText);
  l->setFont(ui_font(pixel_size, bold));
  if (!color.isEmpty()) l->setStyleSheet(QStringLiteral("color: %1;").arg(color));
  return l;
}

QWidget* button_bar(const std::vector<QPushButton*>& left, const std::vector<QPushButton*>& right,
                    const QMargins& margins) {
  auto* bar = new QWidget;
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(margins);
  row->setSpacing(0);
  for (size_t i = 0; i < left.size(); ++i) {
    if (i > 0) row->addSpacing(8);
    row->addWidget(left[i]);
  }
  row->addStretch(1);
  for (size_t i = 0; i < right.size(); ++i) {
    if (i > 0) row->addSpacing(8);
    row->addWidget(right[i]);
  }
  return bar;
}

// ---- log boxes ----

bool log_key_passes(int key, Qt::KeyboardModifiers mods) {
  // Navigation is decided before the modifiers are looked at, so Shift with an arrow (extend the
  // selection) and Control with End pass too.
  switch (key) {
    case Qt::Key_Home:
    case Qt::Key_End:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_Left:
    case Qt::Key_Right:
      return true;  // with or without Control
    default:
      break;
  }
  // With Control held only copy and select-all remain, so Control+V, Control+X and even
  // Control+Tab are refused. Without it, the keys let through move the focus or dismiss a dialog
  // and type no text.
  if (mods & Qt::ControlModifier) return key == Qt::Key_C || key == Qt::Key_A;
  return key == Qt::Key_Tab || key == Qt::Key_Backtab || key == Qt::Key_Escape;
}

void make_log_readonly(QPlainTextEdit* textbox) {
  // The box is the filter's parent, so the filter is destroyed together with it.
  textbox->installEventFilter(new LogKeyFilter(textbox));
  // The key filter alone leaves paste by mouse, drops and input methods open;
  // read-only closes them while the program still appends freely.
  textbox->setReadOnly(true);
  // Must follow setReadOnly, which sets interaction flags of its own. Keyboard selection is named
  // explicitly so that the keys passed by the filter still move and select.
  textbox->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
}

void trim_and_see(QPlainTextEdit* textbox, int max_lines) {
  QTextDocument* doc = textbox->document();
  // Line number of the last character; a final line break opens an empty
  // last block, so "a\n" counts 2.
  const int n = doc->blockCount();
  if (n > max_lines) {
    // With max_lines 2000 and 2005 blocks this is 5, so the text before block index 4 goes and
    // 2001 blocks stay: 2000 lines plus the empty last block. With 2001 blocks it is 1, and the
    // selection from position 0 to 0 removes nothing.
    const int first_kept = n - max_lines;  // 1-based line that becomes the first
    QTextCursor c(doc);
    c.movePosition(QTextCursor::Start);
    QTextBlock b = doc->findBlockByNumber(first_kept - 1);
    c.setPosition(b.position(), QTextCursor::KeepAnchor);
    c.removeSelectedText();
  }
  // Runs even when nothing was cut, so the newest line comes into view after each append.
  QScrollBar* sb = textbox->verticalScrollBar();
  sb->setValue(sb->maximum());
}

// ---- windows and fonts ----

void apply_global_fonts() {
  // Where the UI family is missing, the CJK faces stand in for it
  // everywhere Qt resolves that family name.
  QFont::insertSubstitutions(qs(UI_FONT), cjk_fallbacks());
  QStringList ui{qs(UI_FONT)};
  ui += cjk_fallbacks();
  QStringList mono{qs(MONO_FONT_FAMILY)};
  mono += cjk_fallbacks();

  // Reads the current font and swaps only its families, which keeps size and weight; the per-class
  // fonts below are handled the same way.
  QFont base = QApplication::font();
  base.setFamilies(ui);
  QApplication::setFont(base);
  // Menus, headers, entries, tooltips and text boxes: only the family changes.
  for (const char* cls : {"QMenu", "QMenuBar", "QHeaderView", "QLineEdit", "QTabBar", "QGroupBox"}) {
    QFont f = QApplication::font(cls);
    f.setFamilies(ui);
    QApplication::setFont(f, cls);
  }
  QFont tip = QToolTip::font();
  tip.setFamilies(ui);
  QToolTip::setFont(tip);
  for (const char* cls : {"QPlainTextEdit", "QTextEdit"}) {
    QFont f = QApplication::font(cls);
    f.setFamilies(mono);
    QApplication::setFont(f, cls);
  }
}

QSize screen_size(const QWidget* top) {
  {
    std::lock_guard<std::mutex> g(g_screen_mutex);
    if (g_screen_override) return *g_screen_override;
  }
  QScreen* s = top ? top->screen() : nullptr;
  if (!s) s = QGuiApplication::primaryScreen();
  // The fixed size is the last resort when Qt reports no screen at all.
  return s ? s->size() : QSize(1920, 1080);
}

QRect free_area(const QWidget* top) {
  {
    std::lock_guard<std::mutex> g(g_screen_mutex);
    if (g_area_override) return *g_area_override;
    if (g_screen_override) return QRect(QPoint(0, 0), *g_screen_override);
  }
  QScreen* s = top ? top->screen() : nullptr;
  if (!s) s = QGuiApplication::primaryScreen();
  return s ? s->availableGeometry() : QRect(0, 0, 1920, 1080);
}

QRect toplevel_geometry(QSize screen, std::optional<QRect> master, int w, int h, int offset_y) {
  return toplevel_geometry_in(QRect(QPoint(0, 0), screen), master, w, h, offset_y);
}

QRect toplevel_geometry_in(QRect area, std::optional<QRect> master, int w, int h, int offset_y) {
  const int ax = area.x(), ay = area.y(), sw = area.width(), sh = area.height();
  int x, y;
  if (master && master->width() > 100 && master->height() > 100) {
    x = master->x() + floor_half(master->width() - w);
    y = master->y() + floor_half(master->height() - h) + offset_y;
    x = std::max(ax, std::min(x, ax + sw - w));
    y = std::max(ay + 20, std::min(y, ay + sh - 100 - h));
  } else {
    x = ax + std::max(0, floor_half(sw - w));
    y = ay + std::max(20, std::min(floor_half(sh - h) + offset_y, sh - 100 - h));
  }
  return QRect(x, y, w, h);
}

void center_toplevel(QWidget* top, int w, int h, int offset_y) {
  const QSize screen = screen_size(top);
  std::optional<QRect> master;
  // The parent may be a nested widget, so its enclosing window is what gets centred on.
  QWidget* m = top->parentWidget() ? top->parentWidget()->window() : nullptr;
  if (m) {
    // Pending layouts first, so the master's size is current.
    QCoreApplication::sendPostedEvents(m, QEvent::LayoutRequest);
    master = QRect(m->mapToGlobal(QPoint(0, 0)), m->size());
  }
  const QRect g = toplevel_geometry(screen, master, w, h, offset_y);
  top->resize(g.size());
  top->move(g.topLeft());
}

void center_in_free_area(QWidget* top, int w, int h) {
  std::optional<QRect> master;
  QWidget* m = top->parentWidget() ? top->parentWidget()->window() : nullptr;
  if (m) {
    QCoreApplication::sendPostedEvents(m, QEvent::LayoutRequest);
    master = QRect(m->mapToGlobal(QPoint(0, 0)), m->size());
  }
  const QRect g = toplevel_geometry_in(free_area(top), master, w, h);
  top->resize(g.size());
  top->move(g.topLeft());
}

void keep_frame_in_free_area(QWidget* top, int min_h) {
  const QRect area = free_area(top);
  const QRect frame = top->frameGeometry();
  const int chrome = frame.height() - top->height();  // title bar and borders
  int h = top->height();
  if (frame.height() > area.height()) {
    h = std::max(min_h, area.height() - chrome);
    top->setFixedHeight(h);
  }
  const int fh = h + chrome;
  const int x = std::max(area.left(), std::min(frame.left(), area.left() + area.width() - frame.width()));
  const int y = std::max(area.top(), std::min(frame.top(), area.top() + area.height() - fh));
  if (QPoint(x, y) != frame.topLeft()) top->move(x, y);  // a window's position is its frame's
}

QMessageBox* show_error(QWidget* parent, const std::string& title, const std::string& text) {
  auto* box = new QMessageBox(QMessageBox::Warning, qs(title), qs(text),
                              QMessageBox::Ok, parent);
  box->setTextFormat(Qt::PlainText);  // file names and error texts, never markup
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
  return box;
}

std::string rc_why(long long rc) {
  // Keeps the low 32 bits, so the signed and unsigned spellings of one status match: -1073741819
  // and 3221225477 both become 0xC0000005.
  const auto v = static_cast<uint32_t>(static_cast<unsigned long long>(rc));
  const char* why = nullptr;
  switch (v) {
    case 0xC00000FDu: why = "栈溢出"; break;
    case 0xC0000005u: why = "内存访问越界"; break;
    case 0xC0000409u: why = "底层库自己喊停"; break;
    default: return "";
  }
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08X", v);
  return std::string("(0x") + hex + " " + why + "·底层C库崩的, 上方[worker]里 File...line 那几行就是崩的位置)";
}

std::string rc_why(const Json& rc) {
  // Unsigned is tested first because is_number_integer is true for unsigned values as well.
  if (rc.is_number_unsigned()) return rc_why(static_cast<long long>(rc.get<unsigned long long>()));
  if (rc.is_number_integer()) return rc_why(rc.get<long long>());
  if (rc.is_number_float()) {
    const double d = rc.get<double>();
    // The bound stays below 2^63 (about 9.22e18), since casting a NaN, an infinity or a larger
    // double to long long is undefined.
    if (!std::isfinite(d) || std::fabs(d) >= 9.0e18) return "";
    return rc_why(static_cast<long long>(d));
  }
  if (rc.is_string()) {
    const std::string s = rc.get<std::string>();
    try {
      size_t used = 0;
      long long v = std::stoll(s, &used, 10);
      // The whole string must be consumed: "3221225477" is accepted, while "0xC0000005" stops
      // after its first 0 and gives "". Text that is no number or overflows makes stoll throw and
      // ends the same way.
      if (used == s.size()) return rc_why(v);
    } catch (const std::exception&) {
    }
  }
  return "";
}

namespace testing {
void set_screen_size(std::optional<QSize> size) {
  std::lock_guard<std::mutex> g(g_screen_mutex);
  g_screen_override = size;
}
void set_free_area(std::optional<QRect> area) {
  std::lock_guard<std::mutex> g(g_screen_mutex);
  g_area_override = area;
}
}  // namespace testing

}  // namespace vantorel::ui_utils
