#pragma once
#include <stdexcept>
#include <string>

namespace vantorel {

// "Ordinary errors" are std::exception; these are the kinds that callers tell apart.
struct ValueError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct TimeoutError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct KeyError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace vantorel
