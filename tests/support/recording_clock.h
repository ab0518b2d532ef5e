#pragma once
// A clock for tests that never sleeps: time moves only by the sleeps asked
// for, and each of them is noted.
#include <vector>

#include "util/clock.h"

namespace vt_test {

class RecordingClock : public vantorel::Clock {
 public:
  double now() override { return t_; }
  double wall() override { return 1.7e9 + t_; }
  void sleep(double s) override {
    sleeps.push_back(s);
    t_ += s;
  }
  std::vector<double> sleeps;

 private:
  double t_ = 0;
};

}  // namespace vt_test
