#include "xlsx/refs.h"

#include <algorithm>
#include <cctype>

namespace vantorel::xlsx::detail {

std::string col_letters(int col) {
  std::string s;
  while (col > 0) {
    int m = (col - 1) % 26;
    s.insert(s.begin(), static_cast<char>('A' + m));
    col = (col - 1) / 26;
  }
  return s;
}

std::string cell_ref(int row, int col) { return col_letters(col) + std::to_string(row); }

bool parse_ref(std::string_view s, int& row, int& col) {
  size_t i = 0;
  long c = 0, r = 0;
  while (i < s.size() && s[i] >= 'A' && s[i] <= 'Z' && i < 3) c = c * 26 + (s[i++] - 'A' + 1);
  if (c == 0 || i == s.size()) return false;
  size_t d0 = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - d0 < 8) r = r * 10 + (s[i++] - '0');
  if (i != s.size() || i == d0 || r == 0 || r > kMaxRows || c > kMaxCols) return false;
  row = static_cast<int>(r);
  col = static_cast<int>(c);
  return true;
}

// Shifts the relative A1 references of a formula by (drow, dcol): the form
// a shared formula takes in the cells that refer to its first cell. What
// looks like a reference beyond the sheet's range is a name and stays as
// written; a reference moved off the sheet becomes #REF!, as in Excel.
std::string translate_formula(std::string_view f, int drow, int dcol) {
  std::string out;
  out.reserve(f.size() + 8);
  size_t i = 0, n = f.size();
  auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.'; };
  while (i < n) {
    char c = f[i];
    if (c == '"' || c == '\'') {
      size_t j = i + 1;
      while (j < n) {
        if (f[j] == c) {
          if (j + 1 < n && f[j + 1] == c) { j += 2; continue; }
          break;
        }
        ++j;
      }
      out.append(f, i, std::min(j + 1, n) - i);
      i = j + 1;
      continue;
    }
    if (i == 0 || !word(f[i - 1])) {
      size_t j = i;
      bool cabs = false, rabs = false;
      if (j < n && f[j] == '$') { cabs = true; ++j; }
      size_t l0 = j;
      while (j < n && std::isupper(static_cast<unsigned char>(f[j])) && j - l0 < 3) ++j;
      size_t l1 = j;
      if (j < n && f[j] == '$') { rabs = true; ++j; }
      size_t d0 = j;
      while (j < n && std::isdigit(static_cast<unsigned char>(f[j]))) ++j;
      if (l1 > l0 && j > d0 && j - d0 <= 7 && (j >= n || (!word(f[j]) && f[j] != '('))) {
        long col = 0, row = 0;
        for (size_t k = l0; k < l1; ++k) col = col * 26 + (f[k] - 'A' + 1);
        for (size_t k = d0; k < j; ++k) row = row * 10 + (f[k] - '0');
        if (row >= 1 && row <= kMaxRows && col <= kMaxCols) {
          if (!cabs) col += dcol;
          if (!rabs) row += drow;
          if (col < 1 || row < 1 || col > kMaxCols || row > kMaxRows) {
            out += "#REF!";
          } else {
            if (cabs) out += '$';
            out += col_letters(static_cast<int>(col));
            if (rabs) out += '$';
            out += std::to_string(row);
          }
          i = j;
          continue;
        }
      }
    }
    out += c;
    ++i;
  }
  return out;
}

}  // namespace vantorel::xlsx::detail
