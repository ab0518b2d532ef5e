#pragma once
// Routes std::cout per thread: what a registered thread writes goes to its
// shop's log queue, everything else to the stream std::cout had before.
#include <map>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string_view>
#include <thread>

#include "shell/log_queue.h"

namespace vantorel {

class ThreadAwareStdout : public std::streambuf {
 public:
  // `original` may be null: unrouted text is then dropped.
  explicit ThreadAwareStdout(std::streambuf* original);

  // Maps the calling thread to `q` (replacing an earlier mapping).
  void register_queue(std::shared_ptr<LogQueue> q);
  // Drops the calling thread's mapping; no effect when it has none.
  void unregister();
  // Sends `s` on (one queue item, exactly as written) and returns its length
  // in characters; 0 for an empty text, which goes nowhere.
  size_t write(std::string_view s);
  // Does nothing: routed text is never buffered.
  void flush() {}

  // The router installed as std::cout's buffer, or null.
  static ThreadAwareStdout* current();
  // Installs a router over std::cout's current buffer unless one is there
  // already; returns the installed router. It stays for the process's life.
  static ThreadAwareStdout* install();

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int_type overflow(int_type ch) override;
  int sync() override { return 0; }

 private:
  std::streambuf* _original;
  std::mutex _lock;  // guards _queues; never held while text is put or forwarded
  std::map<std::thread::id, std::shared_ptr<LogQueue>> _queues;
  std::mutex _forward_lock;  // one forward at a time into the wrapped buffer
};

}  // namespace vantorel
