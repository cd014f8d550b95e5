// Byte texts: 0 to 32767 bytes, no terminator, no character-set conversion, positions from 1.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace twinex {

inline constexpr std::size_t kMaxTextLength = 32767;

class Text {
 public:
  Text() = default;
  Text(const char* bytes) : Text(std::string_view(bytes)) {}  // NOLINT: literals read as texts
  explicit Text(std::string_view bytes);
  explicit Text(std::string&& bytes);

  std::size_t size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return bytes_.empty(); }
  std::string_view view() const noexcept { return bytes_; }
  const std::string& str() const noexcept { return bytes_; }
  // The byte at 1-based position pos (no check beyond the caller's).
  unsigned char byte_at(std::size_t pos) const noexcept {
    return static_cast<unsigned char>(bytes_[pos - 1]);
  }

  friend bool operator==(const Text&, const Text&) = default;
  friend Text join(Text&& a, const Text& b);

 private:
  std::string bytes_;
};

Text join(const Text& a, const Text& b);  // error 5 past 32767 bytes
// The same, b added to a's own bytes: a text built up piece by piece is copied once, not once
// for every piece.
Text join(Text&& a, const Text& b);
inline Text operator+(const Text& a, const Text& b) {
  return join(a, b);
}
inline Text operator+(Text&& a, const Text& b) {
  return join(std::move(a), b);
}

Text left(const Text& s, long n);
Text right(const Text& s, long n);
Text mid(const Text& s, long start, long n);
// First occurrence of pattern at or after start, 0 when none (see the rules in text.cpp).
long find(const Text& s, const Text& pattern, long start = 1);
bool contains(const Text& s, const Text& pattern);
Text upper(const Text& s);
Text trim_left(const Text& s);
Text trim_right(const Text& s);
Text spaces(long n);
int first_byte(const Text& s);
// Unsigned byte order; a proper prefix sorts first. Negative, zero or positive.
int compare(const Text& a, const Text& b);
// The text cut or filled with spaces to exactly width bytes.
Text fit(const Text& s, long width);

}  // namespace twinex
