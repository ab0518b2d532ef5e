/*
 * Keeps one process-wide clock behind a mutex; set_clock swaps it, and null brings back the real
 * one. now() is monotonic and suits measuring spans, while wall() counts from the system clock's
 * epoch. The fast clock multiplies elapsed time and divides sleeps by the same factor: at 10, a
 * sleep of 20 takes 2 real seconds and moves now() by about 20.
 */
#include "util/clock.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace vantorel {
namespace {

class RealClock : public Clock {
 public:
  double now() override {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  double wall() override {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  void sleep(double seconds) override {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
};

class FastClock : public Clock {
 public:
  explicit FastClock(double speedup) : speedup_(speedup), start_(real_.now()), wall_start_(real_.wall()) {}
  double now() override { return start_ + (real_.now() - start_) * speedup_; }
  double wall() override { return wall_start_ + (real_.now() - start_) * speedup_; }
  void sleep(double seconds) override { real_.sleep(seconds / speedup_); }

 private:
  // Has to stay declared before start_ and wall_start_, whose initialisers read it.
  RealClock real_;
  double speedup_;
  double start_;
  double wall_start_;
};

std::mutex g_mutex;
std::shared_ptr<Clock> g_clock = std::make_shared<RealClock>();

}  // namespace

Clock& clock() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return *g_clock;
}

void set_clock(std::shared_ptr<Clock> c) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_clock = c ? std::move(c) : std::make_shared<RealClock>();
}

std::shared_ptr<Clock> make_fast_clock(double speedup) { return std::make_shared<FastClock>(speedup); }

}  // namespace vantorel
