// The per-thread router behind std::cout.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "shell/thread_aware_stdout.h"
#include "util/console.h"

using vantorel::LogQueue;
using vantorel::ThreadAwareStdout;

namespace {

// Takes items until get_nowait() comes back empty, so it never waits for a writer and keeps the
// queue's order. A thread still writing could have its later items missed, hence the joins before
// each drain of a threaded test.
std::vector<std::string> drain(LogQueue& q) {
  std::vector<std::string> out;
  while (auto s = q.get_nowait()) out.push_back(*s);
  return out;
}

// sputn() on a stream buffer goes through xsputn(), so overriding this one method makes a bulk
// write to it throw.
struct ThrowingBuf : std::streambuf {
  std::streamsize xsputn(const char*, std::streamsize) override { throw std::runtime_error("disk gone"); }
};

}  // namespace

TEST(StdoutRouting, EmptyTextGoesNowhere) {
  std::stringbuf wrapped;
  ThreadAwareStdout r(&wrapped);
  auto q = std::make_shared<LogQueue>();
  // Checked before and after registering, since an empty write must leave no empty item in the
  // queue as well as nothing in the wrapped buffer.
  EXPECT_EQ(r.write(""), 0u);
  r.register_queue(q);
  EXPECT_EQ(r.write(""), 0u);
  EXPECT_TRUE(q->empty());
  EXPECT_EQ(wrapped.str(), "");
  r.unregister();
}

TEST(StdoutRouting, RegisteredThreadGetsOneItemExactlyAsWritten) {
  std::stringbuf wrapped;
  ThreadAwareStdout r(&wrapped);
  auto q = std::make_shared<LogQueue>();
  r.register_queue(q);
  EXPECT_EQ(r.write("abc"), 3u);
  EXPECT_EQ(r.write("店铺\n"), 3u);  // characters, not bytes
  // Two writes give two items: chunks are neither merged nor split at newlines.
  EXPECT_EQ(drain(*q), (std::vector<std::string>{"abc", "店铺\n"}));
  EXPECT_EQ(wrapped.str(), "");
  r.unregister();
  EXPECT_EQ(r.write("after"), 5u);
  EXPECT_TRUE(q->empty());
  EXPECT_EQ(wrapped.str(), "after");
}

TEST(StdoutRouting, RegisteringAgainReplacesTheQueue) {
  ThreadAwareStdout r(nullptr);
  auto a = std::make_shared<LogQueue>(), b = std::make_shared<LogQueue>();
  r.register_queue(a);
  r.register_queue(b);
  r.write("x");
  EXPECT_TRUE(a->empty());
  EXPECT_EQ(drain(*b), std::vector<std::string>{"x"});
  r.unregister();
}

TEST(StdoutRouting, UnregisterWithoutEntryAndNoWrappedStream) {
  ThreadAwareStdout r(nullptr);
  EXPECT_NO_THROW(r.unregister());
  // With no queue and no wrapped buffer the text is lost, yet the full count of 7 is still
  // reported.
  EXPECT_EQ(r.write("dropped"), 7u);
  r.flush();
}

TEST(StdoutRouting, FailingWrappedStreamLosesTextNotTheCaller) {
  ThrowingBuf bad;
  ThreadAwareStdout r(&bad);
  // Starts at 0 so that the 4 below can only come from write() returning normally.
  size_t n = 0;
  EXPECT_NO_THROW(n = r.write("lost"));
  EXPECT_EQ(n, 4u);
}

TEST(StdoutRouting, ThreadsKeepTheirOwnQueuesWhateverTheInterleaving) {
  std::stringbuf wrapped;
  ThreadAwareStdout r(&wrapped);
  constexpr int N = 2000;
  std::atomic<int> ready{0};
  auto worker = [&](std::shared_ptr<LogQueue> q, char tag) {
    // Registration comes before the count goes up, so once both threads pass the wait, both queues
    // are in place and the writes can overlap.
    r.register_queue(q);
    ++ready;
    while (ready.load() < 2) std::this_thread::yield();
    // Items run from "A0" to "A1999", so a lost, swapped or foreign chunk shows up at its own
    // index.
    for (int i = 0; i < N; ++i) r.write(std::string(1, tag) + std::to_string(i));
    r.unregister();
  };
  auto qa = std::make_shared<LogQueue>(), qb = std::make_shared<LogQueue>();
  std::thread ta(worker, qa, 'A'), tb(worker, qb, 'B');
  // Meanwhile this unregistered thread writes to the wrapped stream.
  for (int i = 0; i < 50; ++i) r.write(".");
  ta.join();
  tb.join();
  auto a = drain(*qa), b = drain(*qb);
  ASSERT_EQ(a.size(), size_t(N));
  ASSERT_EQ(b.size(), size_t(N));
  for (int i = 0; i < N; ++i) {
    EXPECT_EQ(a[i], "A" + std::to_string(i));
    EXPECT_EQ(b[i], "B" + std::to_string(i));
  }
  // Exactly the 50 dots of this thread: text leaking from a worker would lengthen or break the
  // string.
  EXPECT_EQ(wrapped.str(), std::string(50, '.'));
}

TEST(StdoutRouting, InstalledOnCoutOnceAndPrintlnIsOneChunkPerLine) {
  // Read before install() replaces the buffer, otherwise the inequality below would compare the
  // router with itself.
  std::streambuf* before = std::cout.rdbuf();
  ThreadAwareStdout* r1 = ThreadAwareStdout::install();
  ThreadAwareStdout* r2 = ThreadAwareStdout::install();
  EXPECT_EQ(r1, r2);
  EXPECT_EQ(ThreadAwareStdout::current(), r1);
  EXPECT_NE(before, static_cast<std::streambuf*>(r1));

  auto q = std::make_shared<LogQueue>();
  std::thread t([&] {
    // Routing goes by thread, so the registration has to happen inside the thread that prints.
    r1->register_queue(q);
    vantorel::println("第一行");
    std::cout << "a" << 1 << '\n' << std::flush;
    r1->unregister();
  });
  t.join();
  const auto items = drain(*q);
  // println must be a single item, but the chained << output may arrive in several pieces, so only
  // its joined text is compared.
  ASSERT_GE(items.size(), 2u);
  EXPECT_EQ(items[0], "第一行\n");
  std::string rest;
  for (size_t i = 1; i < items.size(); ++i) rest += items[i];
  EXPECT_EQ(rest, "a1\n");
}
