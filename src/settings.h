#pragma once
// Deployment settings. Each has a built-in default and is overridden in one
// way only: an environment variable of the same name prefixed with
// "VANTOREL_" (for example VANTOREL_BACKOFFICE_ORIGIN). They are read on every
// use, so a test can point them at its own fake back office.
#include <cstdint>
#include <string>

namespace vantorel {

namespace settings {
// The value of the environment variable `name`, or `fallback` when it is
// unset or empty.
std::string get(const char* name, const std::string& fallback);
}  // namespace settings

// The back office's origin, from which every page address is built.
std::string BACKOFFICE_ORIGIN();
// The back office's registrable domain: back-office cookies and pages are
// recognised by it.
std::string BACKOFFICE_DOMAIN();
// The host word by which the back-office page is picked among the targets.
std::string BACKOFFICE_KEYWORD();
// The largest file the program downloads, in bytes (default 1 GiB); a
// value that is not a positive whole number leaves the default.
std::uint64_t DOWNLOAD_MAX_BYTES();

}  // namespace vantorel
