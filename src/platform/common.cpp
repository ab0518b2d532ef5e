// The OS-independent parts of the platform layer.
#include <cctype>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <vector>

#include "platform/platform.h"
#include "platform/platform_impl.h"

namespace vantorel::platform {

namespace {
// Keeps two pieces of process-wide state, the current Os object and the atomic-write hook, in
// function-local statics, each guarded by its own mutex. os() prefers an installed object and
// falls back to the real one. The text functions work purely on their arguments, so the Windows
// rules run on any system. Files are opened through system_path, and the folder and address
// openers prepare or check their text before open_in_shell_impl receives it.
std::mutex& os_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<Os>& installed_os() {
  static std::shared_ptr<Os> o;
  return o;
}
// Built on the first call, which comes from os() only while nothing is installed.
std::shared_ptr<Os>& real_os() {
  static std::shared_ptr<Os> o = make_real_os();
  return o;
}
std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
std::function<void(const std::filesystem::path&)>& write_hook() {
  static std::function<void(const std::filesystem::path&)> h;
  return h;
}
}  // namespace

void atomic_write_hook(const std::filesystem::path& temp) {
  std::function<void(const std::filesystem::path&)> hook;
  {
    // The hook is copied under the lock and called after its release, so a hook that calls
    // set_atomic_write_hook does not block on this non-recursive mutex.
    std::lock_guard<std::mutex> lock(hook_mutex());
    hook = write_hook();
  }
  if (hook) hook(temp);
}

namespace testing {
void set_atomic_write_hook(std::function<void(const std::filesystem::path& temp)> hook) {
  std::lock_guard<std::mutex> lock(hook_mutex());
  write_hook() = std::move(hook);
}
}  // namespace testing

bool Os::is_file(const std::filesystem::path& p) {
  // The error_code overload turns a failed query into false instead of an exception.
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

bool Os::is_dir(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}

Os& os() {
  // The lock covers only the choice; callers use the reference after it is released. Replacing the
  // installed object may therefore destroy one still in use, hence the rule in set_os.
  std::lock_guard<std::mutex> lock(os_mutex());
  if (installed_os()) return *installed_os();
  return *real_os();
}

void set_os(std::shared_ptr<Os> o) {
  std::lock_guard<std::mutex> lock(os_mutex());
  installed_os() = std::move(o);
}

// Percent signs pair strictly left to right, and a substituted value is not scanned again. With A
// set to "x", "%A%/b" gives "x/b". In "100% of %A%" the first pair encloses " of ", so if that
// name is unset the whole text stays as written.
std::string expand_env_refs(
    std::string_view text,
    const std::function<std::optional<std::string>(const std::string&)>& lookup) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '%') {
      out += text[i++];
      continue;
    }
    size_t end = text.find('%', i + 1);
    if (end == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    std::string name(text.substr(i + 1, end - i - 1));
    std::optional<std::string> value;
    // "%%" yields an empty name, which never reaches lookup.
    if (!name.empty()) value = lookup(name);
    if (value) {
      out += *value;
    } else {
      out.append(text.substr(i, end - i + 1));  // unset: stays as written
    }
    i = end + 1;
  }
  return out;
}

std::filesystem::path path_from_utf8(std::string_view text) {
  std::u8string u8(text.begin(), text.end());
  return std::filesystem::path(u8);
}

std::string path_to_utf8(const std::filesystem::path& p) {
  std::u8string u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

std::string read_file(const std::filesystem::path& p) {
  // Cleared first so that a failed open cannot report an older error; if the open sets none,
  // ENOENT stands in.
  errno = 0;
  std::ifstream in(system_path(p), std::ios::binary);
  if (!in) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), "cannot read " + path_to_utf8(p));
  std::ostringstream ss;
  // An empty file sets the fail state on ss, not on in, so it comes back as an empty string.
  ss << in.rdbuf();
  if (in.bad()) throw std::system_error(EIO, std::generic_category(), "cannot read " + path_to_utf8(p));
  return std::move(ss).str();
}

// Measures the text, splits off the root, then rebuilds the rest component by component. A long
// "C:/a/./b/../c" would become "\\?\C:\a\c".
std::string windows_system_path(std::string_view path_utf8) {
  // CreateDirectoryW's limit (MAX_PATH - 12) is the lower of the two.
  constexpr size_t kLongFrom = 248;
  size_t units = 0;
  for (unsigned char c : path_utf8) {
    if ((c & 0xC0) != 0x80) ++units;  // one per code point, two beyond the BMP
    if (c >= 0xF0) ++units;
  }
  if (units < kLongFrom) return std::string(path_utf8);
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  std::string prefix;
  std::string_view rest;
  std::vector<std::string_view> kept;  // components below the root
  size_t root_parts = 0;               // server and share of a UNC path: never dropped by ".."
  if (path_utf8.size() >= 3 && std::isalpha(static_cast<unsigned char>(path_utf8[0])) && path_utf8[1] == ':' &&
      sep(path_utf8[2])) {
    prefix = "\\\\?\\" + std::string(path_utf8.substr(0, 2));
    rest = path_utf8.substr(3);
  } else if (path_utf8.size() >= 3 && sep(path_utf8[0]) && sep(path_utf8[1]) && !sep(path_utf8[2])) {
    if (path_utf8[2] == '?' || path_utf8[2] == '.') return std::string(path_utf8);  // "\\?\" or a device already
    prefix = "\\\\?\\UNC";
    rest = path_utf8.substr(2);
    root_parts = 2;
  } else {
    return std::string(path_utf8);  // relative or drive-relative: no such form
  }
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && sep(rest[i])) ++i;
    size_t end = i;
    while (end < rest.size() && !sep(rest[end])) ++end;
    std::string_view part = rest.substr(i, end - i);
    i = end;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." at the root is dropped: "\\srv\share\..\x" keeps both srv and share.
      if (kept.size() > root_parts) kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  if (kept.size() < root_parts) return std::string(path_utf8);  // "\\server" without a share
  std::string out = prefix;
  for (std::string_view part : kept) {
    out += '\\';
    out.append(part);
  }
  // Only the drive form gets here empty, since a UNC path without both root parts has already
  // returned.
  if (kept.empty()) out += '\\';  // the drive's root
  return out;
}

std::string windows_command_line(const std::vector<std::string>& argv) {
  std::string line;
  for (size_t n = 0; n < argv.size(); ++n) {
    const std::string& arg = argv[n];
    if (n) line += ' ';
    bool quote = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
    if (quote) line += '"';
    size_t backslashes = 0;  // pending, not yet written
    for (char c : arg) {
      if (c == '\\') {
        ++backslashes;
      } else if (c == '"') {
        line.append(backslashes * 2, '\\');
        line += "\\\"";
        backslashes = 0;
      } else {
        line.append(backslashes, '\\');
        backslashes = 0;
        line += c;
      }
    }
    line.append(backslashes, '\\');
    // Backslashes before the closing quote are doubled so it stays a quote.
    if (quote) {
      line.append(backslashes, '\\');
      line += '"';
    }
  }
  return line;
}

long long start_browser_detached(const std::vector<std::string>& argv) {
#ifdef __linux__
  // The insertion at index 1 needs a non-empty argv; an empty one goes on to start_detached as it
  // is.
  if (is_root() && !argv.empty()) {
    std::vector<std::string> with = argv;
    with.insert(with.begin() + 1, "--no-sandbox");
    return start_detached(with);
  }
#endif
  return start_detached(argv);
}

std::vector<std::string> browser_image_names() { return {"chrome.exe", "msedge.exe"}; }

bool has_argument(std::string_view command_line, std::string_view arg) {
  // An empty text would be found at every position.
  if (arg.empty()) return false;
  auto is_sep = [](char c) { return c == ' ' || c == '\t' || c == '"' || c == '\0'; };
  // A rejected hit does not end the search. For "--port=960" in "--port=9600 --port=960", the hit
  // at 0 is followed by "0" and fails; the one at 12 ends the line and counts.
  for (size_t at = command_line.find(arg); at != std::string_view::npos; at = command_line.find(arg, at + 1)) {
    const size_t end = at + arg.size();
    if ((at == 0 || is_sep(command_line[at - 1])) && (end == command_line.size() || is_sep(command_line[end])))
      return true;
  }
  return false;
}

std::string local_time_text(double wall_seconds, const char* format) {
  // floor keeps times before 1970 in the right second: -0.5 becomes -1, where a plain cast would
  // give 0.
  const std::tm tm = local_tm(static_cast<std::time_t>(std::floor(wall_seconds))).value_or(std::tm{});
  char buf[128];
  // The formats are the callers' literals, never outside input.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
#pragma GCC diagnostic pop
  // strftime returns 0 when the text and its terminator do not fit in buf, so the result is then
  // empty.
  return std::string(buf, n);
}

void open_folder(const std::filesystem::path& folder) {
  // Absolute, so the text can never be taken for an option or an address.
  open_in_shell_impl(path_to_utf8(std::filesystem::absolute(folder)));
}

void open_url(const std::string& url) {
  auto starts = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  if (!starts("http://") && !starts("https://")) {
    throw std::invalid_argument("not a web address: " + url.substr(0, 200));
  }
  // Control characters or quotes would let the text change the shell call.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f || c == '"') throw std::invalid_argument("bad web address");
  }
  open_in_shell_impl(url);
}

}  // namespace vantorel::platform
