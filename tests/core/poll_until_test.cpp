// The task waits' rule for error answers (page_call::poll_until, which every
// wait of the batch application runs): ten of the same in a row end a wait,
// fewer, different ones or ones with a pending poll between do not. Over a
// scripted poll and a clock that only records sleeps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/page_call.h"
#include "support/recording_clock.h"
#include "util/clock.h"

namespace vantorel {
namespace {

// One scripted poll: an error answer with this key, "pending" or "done".
struct Step {
  std::string answer;
};
Step err(std::string key) { return {std::move(key)}; }
const Step PENDING{"pending"};
const Step DONE{"done"};

std::vector<Step> repeat(const Step& s, int n) { return std::vector<Step>(static_cast<size_t>(n), s); }
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(PollUntil, TenOfTheSameErrorAnswerInARowEndAWaitAndNothingLess) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool ends_on_errors;  // else the wait reaches "done"
    int polls;            // polls made
  } cases[] = {
      {"nine of the same, then done", repeat(err("A"), 9) + std::vector<Step>{DONE}, false, 10},
      {"ten of the same", repeat(err("A"), 10) + std::vector<Step>{DONE}, true, 10},
      // Two answers taking turns are never the same twice in a row.
      {"two answers taking turns", [] {
         std::vector<Step> s;
         for (int i = 0; i < 12; ++i) s.push_back(err(i % 2 ? "B" : "A"));
         return s + std::vector<Step>{DONE};
       }(),
       false, 13},
      {"nine of one answer, then nine of another", repeat(err("A"), 9) + repeat(err("B"), 9) + std::vector<Step>{DONE},
       false, 19},
      // A poll on which the task was simply not finished breaks the row.
      {"a pending poll between", repeat(err("A"), 9) + std::vector<Step>{PENDING} + repeat(err("A"), 9) +
                                     std::vector<Step>{DONE},
       false, 20},
      {"ten after a pending poll", repeat(err("A"), 5) + std::vector<Step>{PENDING} + repeat(err("A"), 10), true, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_clock(std::make_shared<vt_test::RecordingClock>());
    int polls = 0, probes = 0;
    std::vector<std::string> printed;
    page_call::PollOptions o;
    o.timeout = 1000;  // polls past the script end here, on its out-of-range errors
    o.interval = 1;
    o.on_failed_poll = [&printed](const std::exception& e) { printed.emplace_back(e.what()); };
    o.on_error_answer = [&probes] { ++probes; };
    std::string ended;
    try {
      const bool done = page_call::poll_until(o, [&] {
        const Step& s = c.steps.at(static_cast<size_t>(polls++));
        if (s.answer == "done") return page_call::Poll::Done;
        if (s.answer == "pending") return page_call::Poll::Pending;
        throw page_call::ErrorAnswer("poll code=" + s.answer, s.answer);
      });
      EXPECT_TRUE(done);
    } catch (const page_call::ErrorAnswer& e) {
      ADD_FAILURE() << "the error answer itself came out: " << e.what();
    } catch (const std::runtime_error& e) {
      ended = e.what();
    }
    set_clock(nullptr);
    EXPECT_EQ(polls, c.polls);
    EXPECT_EQ(!ended.empty(), c.ends_on_errors) << ended;
    if (c.ends_on_errors) {
      EXPECT_EQ(ended, "poll code=A");
    }
    // Every error answer was taken to the login check; all but the one that
    // ended the wait were printed as failed polls.
    int errors = 0;
    for (int i = 0; i < polls; ++i) errors += c.steps[static_cast<size_t>(i)].answer.size() == 1 ? 1 : 0;
    EXPECT_EQ(probes, errors);
    EXPECT_EQ(static_cast<int>(printed.size()), c.ends_on_errors ? errors - 1 : errors);
  }
}

}  // namespace
}  // namespace vantorel
