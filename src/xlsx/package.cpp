#include "xlsx/package.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <unordered_set>

namespace vantorel::xlsx::detail {

Package::~Package() {
  if (za_) zip_discard(za_);
}

bool Package::open(std::string bytes, std::string& why) {
  bytes_ = std::move(bytes);
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes_.data(), bytes_.size(), 0, &err);
  za_ = src ? zip_open_from_source(src, ZIP_RDONLY, &err) : nullptr;
  if (!za_) {
    if (src) zip_source_free(src);
    why = zip_error_strerror(&err);
  }
  zip_error_fini(&err);
  return za_ != nullptr;
}

void Package::fail(const std::string& part, const std::string& what) const {
  throw XlsxError(label + (part.empty() ? "" : ": " + part) + ": " + what);
}

bool Package::has(const std::string& part) const { return zip_name_locate(za_, part.c_str(), 0) >= 0; }

void Package::refuse_duplicate_entries() const {
  zip_int64_t n = zip_get_num_entries(za_, 0);
  std::unordered_set<std::string_view> seen;
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(za_, static_cast<zip_uint64_t>(i), 0);
    if (!name) fail("", std::string("damaged zip directory: ") + zip_strerror(za_));
    if (!seen.insert(name).second)
      fail("", std::string("the package holds two entries named '") + name + "' (refused)");
  }
}

std::string Package::read_part(const std::string& part) {
  PartStream in(*this, part);
  std::string out;
  char buf[1 << 16];
  for (;;) {
    size_t n = in.fill(buf, sizeof buf);
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

void Package::load_xml(const std::string& part, pugi::xml_document& doc) {
  std::string data = read_part(part);
  auto res = doc.load_buffer(data.data(), data.size(), pugi::parse_default | pugi::parse_declaration);
  if (!res) fail(part, std::string("malformed XML: ") + res.description() + " at byte " + std::to_string(res.offset));
}

PartStream::PartStream(Package& pkg, const std::string& part) : pkg_(pkg), part_(part) {
  zip_t* za = pkg.zip();
  zip_int64_t idx = zip_name_locate(za, part.c_str(), 0);
  if (idx < 0) pkg.fail(part, "missing from the package");
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, static_cast<zip_uint64_t>(idx), 0, &st) < 0) pkg.fail(part, zip_strerror(za));
  if ((st.valid & ZIP_STAT_SIZE) && st.size > pkg.limits.max_part_bytes)
    pkg.fail(part, "inflates to " + std::to_string(st.size) + " bytes, beyond the limit of " +
                       std::to_string(pkg.limits.max_part_bytes) + " (refused as a zip bomb)");
  zf_ = zip_fopen_index(za, static_cast<zip_uint64_t>(idx), 0);
  if (!zf_) pkg.fail(part, std::string("cannot be read: ") + zip_strerror(za));
  if ((st.valid & ZIP_STAT_SIZE) && st.size > kAheadFrom) th_ = std::thread([this] { produce(); });
}

PartStream::~PartStream() {
  if (th_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(m_);
      stop_ = true;
    }
    cv_.notify_all();
    th_.join();
  }
  zip_fclose(zf_);
}

size_t PartStream::fill(char* buf, size_t cap) {
  if (!th_.joinable()) return read_some(buf, cap);
  while (pos_ == cur_.size()) {
    std::unique_lock<std::mutex> lock(m_);
    if (!cur_.empty()) spare_.push_back(std::move(cur_));
    cur_.clear();
    pos_ = 0;
    cv_.notify_all();
    cv_.wait(lock, [this] { return !full_.empty() || done_; });
    if (full_.empty()) {
      if (error_) std::rethrow_exception(error_);
      return 0;
    }
    cur_ = std::move(full_.front());
    full_.pop_front();
    cv_.notify_all();
  }
  size_t n = std::min(cap, cur_.size() - pos_);
  std::memcpy(buf, cur_.data() + pos_, n);
  pos_ += n;
  return n;
}

size_t PartStream::read_some(char* buf, size_t cap) {
  zip_int64_t n = zip_fread(zf_, buf, cap);
  if (n < 0) pkg_.fail(part_, std::string("damaged or truncated: ") + zip_file_strerror(zf_));
  read_ += static_cast<std::uint64_t>(n);
  pkg_.total_read += static_cast<std::uint64_t>(n);
  if (read_ > pkg_.limits.max_part_bytes)
    pkg_.fail(part_, "inflates beyond the limit of " + std::to_string(pkg_.limits.max_part_bytes) +
                         " bytes (refused as a zip bomb)");
  if (pkg_.total_read > pkg_.limits.max_total_bytes)
    pkg_.fail(part_, "the parts read inflate beyond the limit of " + std::to_string(pkg_.limits.max_total_bytes) +
                         " bytes (refused as a zip bomb)");
  return static_cast<size_t>(n);
}

void PartStream::produce() {
  for (;;) {
    std::string block;
    {
      std::unique_lock<std::mutex> lock(m_);
      cv_.wait(lock, [this] { return stop_ || full_.size() < kQueued; });
      if (stop_) return;
      if (!spare_.empty()) {
        block = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    block.resize(kBlock);
    size_t n = 0;
    std::exception_ptr err;
    try {
      n = read_some(block.data(), block.size());
    } catch (...) {
      err = std::current_exception();
    }
    block.resize(n);
    std::lock_guard<std::mutex> lock(m_);
    if (err || n == 0) {
      error_ = err;
      done_ = true;
      cv_.notify_all();
      return;
    }
    full_.push_back(std::move(block));
    cv_.notify_all();
  }
}

namespace {

// The bytes of a zip built into an in-memory source; frees the source.
std::string read_back(zip_source_t* src, const std::string& failure) {
  if (zip_source_open(src) < 0) {
    zip_source_free(src);
    throw XlsxError(failure);
  }
  zip_source_seek(src, 0, SEEK_END);
  zip_int64_t size = zip_source_tell(src);
  zip_source_seek(src, 0, SEEK_SET);
  std::string out(static_cast<size_t>(std::max<zip_int64_t>(size, 0)), '\0');
  zip_int64_t got = out.empty() ? 0 : zip_source_read(src, out.data(), out.size());
  zip_source_close(src);
  zip_source_free(src);
  if (got != static_cast<zip_int64_t>(out.size())) throw XlsxError(failure);
  return out;
}

}  // namespace

std::string build_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (!src) throw XlsxError("cannot create a zip in memory");
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &err);
  if (!za) {
    zip_source_free(src);
    throw XlsxError("cannot create a zip in memory");
  }
  zip_source_keep(src);
  for (const auto& [name, data] : entries) {
    zip_source_t* s = zip_source_buffer(za, data.data(), data.size(), 0);
    if (!s || zip_file_add(za, name.c_str(), s, ZIP_FL_ENC_UTF_8) < 0) {
      if (s) zip_source_free(s);
      zip_discard(za);
      zip_source_free(src);
      throw XlsxError("cannot add " + name + " to a zip in memory");
    }
  }
  if (zip_close(za) < 0) {
    std::string msg = zip_strerror(za);
    zip_discard(za);
    zip_source_free(src);
    throw XlsxError("cannot write a zip in memory: " + msg);
  }
  return read_back(src, "cannot read back a zip in memory");
}

std::string dir_of(const std::string& part) {
  auto i = part.rfind('/');
  return i == std::string::npos ? std::string() : part.substr(0, i + 1);
}

std::string resolve_target(const std::string& base_dir, std::string target) {
  if (!target.empty() && target[0] == '/') return target.substr(1);
  std::vector<std::string> parts;
  std::string joined = base_dir + target;
  std::stringstream ss(joined);
  std::string seg;
  while (std::getline(ss, seg, '/')) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  return out;
}

std::string_view local_name(const char* q) {
  std::string_view s(q);
  auto i = s.find(':');
  return i == std::string_view::npos ? s : s.substr(i + 1);
}

pugi::xml_node child_local(pugi::xml_node n, std::string_view local) {
  for (auto c : n.children())
    if (local_name(c.name()) == local) return c;
  return {};
}

pugi::xml_attribute attr_local(pugi::xml_node n, std::string_view local) {
  for (auto a : n.attributes())
    if (local_name(a.name()) == local) return a;
  return {};
}

}  // namespace vantorel::xlsx::detail
