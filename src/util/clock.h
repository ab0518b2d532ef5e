#pragma once
// Every sleep and every deadline of the program goes through this clock, so a
// test can replace it (for example with one that runs time faster).
#include <memory>

namespace vantorel {

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic seconds.
  virtual double now() = 0;
  // Wall-clock seconds since the Unix epoch.
  virtual double wall() = 0;
  virtual void sleep(double seconds) = 0;
};

// The process-wide clock (the real one unless a test installed another).
Clock& clock();
// Installs `c` (nullptr restores the real clock). Not for use while other
// threads sleep.
void set_clock(std::shared_ptr<Clock> c);

inline void sleep_for(double seconds) { clock().sleep(seconds); }

// A clock for tests whose time runs `speedup` times faster than real time:
// sleep(s) waits s/speedup real seconds and now() advances to match.
std::shared_ptr<Clock> make_fast_clock(double speedup);

}  // namespace vantorel
