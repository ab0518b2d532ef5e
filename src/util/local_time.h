#pragma once
#include <string>

namespace vantorel {

// The local time of `wall_seconds` (Unix seconds, fraction dropped) laid out
// by a strftime format, e.g. "%Y%m%d_%H%M%S" for the run stamp of file names.
std::string local_time_text(double wall_seconds, const char* format);

}  // namespace vantorel
