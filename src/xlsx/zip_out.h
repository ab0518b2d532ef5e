#pragma once
// Writing a zip package ourselves: parts we did not change are copied as
// their stored compressed bytes, changed parts are deflated in pieces on
// several threads (raw deflate pieces that end on a byte boundary join into
// one valid stream). Internal to the XLSX layer.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::xlsx::zipout {

// One piece of a deflated part: its compressed bytes, the CRC-32 and size
// of what it holds.
struct Piece {
  std::string data;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
};

// Deflates `in` at `level` as one piece; the last piece of a part ends the
// stream, the others end with a sync flush so that pieces can be joined.
Piece deflate_piece(std::string_view in, bool last, int level = 1);

// The CRC-32 of what `crc` covers followed by the piece.
std::uint32_t crc_join(std::uint32_t crc, const Piece& piece);

// Runs fn(0) .. fn(n - 1), on up to `threads` threads (0: one per core, at
// most 8); rethrows the first error after every call has ended.
void parallel_for(std::size_t n, const std::function<void(std::size_t)>& fn, unsigned threads = 0);

struct Entry {
  std::string name;
  std::uint16_t method = 8;  // 0 stored, 8 deflated
  std::uint32_t crc = 0;
  std::uint64_t comp_size = 0, size = 0;
  std::uint16_t dos_time = 0, dos_date = 0x21;  // 1980-01-01
};

// Writes entries one after another and the central directory at the end.
// Throws std::runtime_error when the package would need zip64.
class Writer {
 public:
  explicit Writer(std::ostream& out) : out_(out) {}
  // `data` holds the entry's compressed bytes in order (comp_size in all).
  void add(const Entry& e, const std::vector<std::string_view>& data);
  void finish();

 private:
  struct Written {
    Entry e;
    std::uint64_t offset;
  };
  std::ostream& out_;
  std::uint64_t pos_ = 0;
  std::vector<Written> done_;
};

// The DOS date and time of a time stamp, local time.
void dos_time_of(long long unix_time, std::uint16_t& time, std::uint16_t& date);

}  // namespace vantorel::xlsx::zipout
