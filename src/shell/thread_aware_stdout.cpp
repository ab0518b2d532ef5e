#include "shell/thread_aware_stdout.h"

#include <exception>
#include <iostream>
#include <string>

#include "util/utf8.h"

namespace vantorel {

namespace {
std::mutex g_install_mutex;
}  // namespace

ThreadAwareStdout::ThreadAwareStdout(std::streambuf* original) : _original(original) {}

void ThreadAwareStdout::register_queue(std::shared_ptr<LogQueue> q) {
  std::lock_guard<std::mutex> g(_lock);
  _queues[std::this_thread::get_id()] = std::move(q);
}

void ThreadAwareStdout::unregister() {
  std::lock_guard<std::mutex> g(_lock);
  _queues.erase(std::this_thread::get_id());
}

size_t ThreadAwareStdout::write(std::string_view s) {
  if (s.empty()) return 0;
  std::shared_ptr<LogQueue> q;
  {
    // A std::map lookup racing an insert is undefined, so the lookup holds
    // the lock too; the put and the forward below do not.
    std::lock_guard<std::mutex> g(_lock);
    auto it = _queues.find(std::this_thread::get_id());
    if (it != _queues.end()) q = it->second;
  }
  if (q) {
    q->put(std::string(s));
  } else if (_original) {
    try {
      std::lock_guard<std::mutex> g(_forward_lock);
      _original->sputn(s.data(), static_cast<std::streamsize>(s.size()));
      _original->pubsync();
    } catch (const std::exception&) {
      // a failing wrapped stream loses the text, never the caller
    }
  }
  return utf8_length(s);
}

std::streamsize ThreadAwareStdout::xsputn(const char* s, std::streamsize n) {
  if (n > 0) write(std::string_view(s, static_cast<size_t>(n)));
  return n;
}

ThreadAwareStdout::int_type ThreadAwareStdout::overflow(int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  const char c = traits_type::to_char_type(ch);
  write(std::string_view(&c, 1));
  return ch;
}

ThreadAwareStdout* ThreadAwareStdout::current() {
  return dynamic_cast<ThreadAwareStdout*>(std::cout.rdbuf());
}

ThreadAwareStdout* ThreadAwareStdout::install() {
  std::lock_guard<std::mutex> g(g_install_mutex);
  if (auto* r = current()) return r;
  // Deliberately never freed: std::cout may be used until the process ends.
  auto* router = new ThreadAwareStdout(std::cout.rdbuf());
  std::cout.rdbuf(router);
  return router;
}

}  // namespace vantorel
