#pragma once
// The zip package of a workbook as read: its bytes, its entries, the parts
// read from it within the limits, and the helpers for its small XML parts.
#include <zip.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "xlsx/xlsx.h"

namespace vantorel::xlsx::detail {

class Package {
 public:
  std::string label;  // the file, for messages
  Limits limits;
  std::uint64_t total_read = 0;  // inflated bytes of every part read so far

  Package() = default;
  Package(const Package&) = delete;
  Package& operator=(const Package&) = delete;
  ~Package();

  // Opens the zip held in `bytes` (the package keeps them); false with the
  // reason in `why` when they are no readable zip.
  bool open(std::string bytes, std::string& why);
  const std::string& bytes() const { return bytes_; }
  zip_t* zip() const { return za_; }

  [[noreturn]] void fail(const std::string& part, const std::string& what) const;
  bool has(const std::string& part) const;
  // Two entries of one name: readers pick either, and a save would keep the
  // edit of one and the bytes of the other.
  void refuse_duplicate_entries() const;
  // A whole part, inflated within the limits.
  std::string read_part(const std::string& part);
  void load_xml(const std::string& part, pugi::xml_document& doc);

 private:
  std::string bytes_;
  zip_t* za_ = nullptr;
};

// Reads one part, inflating it within the limits. A large part is inflated
// on a thread of its own a few blocks ahead of the parser that reads it.
class PartStream {
 public:
  PartStream(Package& pkg, const std::string& part);
  ~PartStream();
  PartStream(const PartStream&) = delete;
  PartStream& operator=(const PartStream&) = delete;

  // Up to `cap` inflated bytes into `buf`; 0 at the end of the part.
  size_t fill(char* buf, size_t cap);

 private:
  static constexpr std::uint64_t kAheadFrom = 1u << 20;
  static constexpr size_t kBlock = 1u << 20;
  static constexpr size_t kQueued = 4;

  size_t read_some(char* buf, size_t cap);
  void produce();

  Package& pkg_;
  std::string part_;
  zip_file_t* zf_ = nullptr;
  std::uint64_t read_ = 0;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::string> full_;
  std::vector<std::string> spare_;
  bool done_ = false, stop_ = false;
  std::exception_ptr error_;
  std::string cur_;
  size_t pos_ = 0;
  std::thread th_;  // last: started when everything else is ready
};

// The bytes of a zip with these entries, built in memory.
std::string build_zip(const std::vector<std::pair<std::string, std::string>>& entries);

// The folder part of a part name, with its '/': "xl/workbook.xml" -> "xl/".
std::string dir_of(const std::string& part);
// Resolves a relationship target against the folder of its source part.
std::string resolve_target(const std::string& base_dir, std::string target);

// Namespace-blind look-ups in the small parts.
std::string_view local_name(const char* q);
pugi::xml_node child_local(pugi::xml_node n, std::string_view local);
pugi::xml_attribute attr_local(pugi::xml_node n, std::string_view local);

}  // namespace vantorel::xlsx::detail
