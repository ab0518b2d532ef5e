#include "xlsx/zip_out.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "platform/platform.h"

namespace vantorel::xlsx::zipout {

Piece deflate_piece(std::string_view in, bool last, int level) {
  Piece p;
  p.size = in.size();
  p.crc = static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(in.data()), in.size()));
  z_stream zs{};
  // Window bits of -15 ask for raw deflate without zlib's header and trailer, which would
  // otherwise land in the middle of the joined stream.
  if (deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("cannot start deflating");
  p.data.resize(deflateBound(&zs, static_cast<uLong>(in.size())) + 16);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(p.data.data());
  zs.avail_out = static_cast<uInt>(p.data.size());
  int rc = deflate(&zs, last ? Z_FINISH : Z_SYNC_FLUSH);
  // A last piece must reach the end of the stream; a flushed one does not end it, so there success
  // means that all input was taken.
  bool ok = last ? rc == Z_STREAM_END : (rc == Z_OK && zs.avail_in == 0);
  p.data.resize(zs.total_out);
  p.data.shrink_to_fit();  // the bound is about the size of the input
  deflateEnd(&zs);
  if (!ok) throw std::runtime_error("deflating failed");
  return p;
}

std::uint32_t crc_join(std::uint32_t crc, const Piece& piece) {
  // crc32_combine needs the length of the second block, and the pieces must be folded in order; a
  // part starts from 0, the CRC of no bytes.
  return static_cast<std::uint32_t>(crc32_combine(crc, piece.crc, static_cast<z_off_t>(piece.size)));
}

void parallel_for(std::size_t n, const std::function<void(std::size_t)>& fn, unsigned threads) {
  // hardware_concurrency may answer 0 when it cannot tell; the clamp turns that into 1, and 16
  // cores into 8.
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  threads = static_cast<unsigned>(std::min<std::size_t>(threads, n));
  if (threads <= 1) {
    for (std::size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::exception_ptr error;
  std::mutex m;
  auto work = [&] {
    for (;;) {
      std::size_t i = next.fetch_add(1);
      if (i >= n) return;
      try {
        fn(i);
      } catch (...) {
        std::lock_guard<std::mutex> lock(m);
        if (!error) error = std::current_exception();
        next = n;  // no new pieces after a failure
      }
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  // The workers use this function's locals, so they are joined before the error leaves.
  for (auto& t : pool) t.join();
  if (error) std::rethrow_exception(error);
}

namespace {

void put16(std::string& b, std::uint32_t v) {
  // Low byte first whatever the machine's order: 0x04034b50 comes out as 50 4B 03 04.
  b += static_cast<char>(v & 0xFF);
  b += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& b, std::uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}

bool ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::uint32_t small(std::uint64_t v) {
  // 0xFFFFFFFF itself is refused, since zip uses that value to point to a zip64 field.
  if (v >= 0xFFFFFFFFull) throw std::runtime_error("the package would need zip64, which is not written");
  return static_cast<std::uint32_t>(v);
}

// The fields a local header and a central directory entry share.
void common(std::string& b, const Entry& e) {
  put16(b, 20);                                    // version needed: 2.0
  put16(b, ascii(e.name) ? 0 : 0x0800);            // flags: UTF-8 name
  put16(b, e.method);
  put16(b, e.dos_time);
  put16(b, e.dos_date);
  put32(b, e.crc);
  put32(b, small(e.comp_size));
  put32(b, small(e.size));
  put16(b, static_cast<std::uint32_t>(e.name.size()));
  put16(b, 0);                                     // extra field length
}

}  // namespace

void Writer::add(const Entry& e, const std::vector<std::string_view>& data) {
  if (done_.size() >= 0xFFFF || e.name.size() >= 0xFFFF) throw std::runtime_error("too many entries for a zip");
  std::string h;
  put32(h, 0x04034b50);
  common(h, e);
  h += e.name;
  out_.write(h.data(), static_cast<std::streamsize>(h.size()));
  std::uint64_t n = 0;
  for (auto d : data) {
    out_.write(d.data(), static_cast<std::streamsize>(d.size()));
    n += d.size();
  }
  if (n != e.comp_size) throw std::logic_error("zip entry " + e.name + ": size mismatch");
  // pos_ still marks the start of this entry's header here; it moves on only afterwards.
  done_.push_back({e, pos_});
  pos_ += h.size() + n;
}

void Writer::finish() {
  std::string cd;
  for (const auto& w : done_) {
    put32(cd, 0x02014b50);
    put16(cd, 20);  // made by: 2.0, MS-DOS attributes
    common(cd, w.e);
    put16(cd, 0);   // comment length
    put16(cd, 0);   // disk number
    put16(cd, 0);   // internal attributes
    put32(cd, 0);   // external attributes
    put32(cd, small(w.offset));
    cd += w.e.name;
  }
  std::string end;
  put32(end, 0x06054b50);
  put16(end, 0);
  put16(end, 0);
  put16(end, static_cast<std::uint32_t>(done_.size()));
  put16(end, static_cast<std::uint32_t>(done_.size()));
  put32(end, small(cd.size()));
  // The directory starts where the last entry ended, so pos_ must not include it yet.
  put32(end, small(pos_));
  put16(end, 0);
  out_.write(cd.data(), static_cast<std::streamsize>(cd.size()));
  out_.write(end.data(), static_cast<std::streamsize>(end.size()));
  pos_ += cd.size() + end.size();
}

void dos_time_of(long long unix_time, std::uint16_t& time, std::uint16_t& date) {
  const std::optional<std::tm> local = platform::local_tm(static_cast<std::time_t>(unix_time));
  const std::tm tm = local.value_or(std::tm{});
  if (!local || tm.tm_year < 80) {
    time = 0;
    date = 0x21;
    return;
  }
  time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  date = static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

}  // namespace vantorel::xlsx::zipout
