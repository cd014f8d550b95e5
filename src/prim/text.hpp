// Byte texts: 0 to 32767 bytes, no terminator, no character-set conversion, positions from 1.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace twinex {

inline constexpr std::size_t kMaxTextLength = 32767;

// Texts of up to kInline bytes (every key, subject, number and report line) are kept in the
// object itself, so that making and copying them, as a run does for every record, never goes to
// the heap; longer ones are kept on the heap.
class Text {
 public:
  static constexpr std::size_t kInline = 176;

  Text() noexcept {}
  Text(const char* bytes) : Text(std::string_view(bytes)) {}  // NOLINT: literals read as texts
  explicit Text(std::string_view bytes) {
    if (bytes.size() > kMaxTextLength) too_long();
    assign(bytes);
  }
  explicit Text(const std::string& bytes) : Text(std::string_view(bytes)) {}
  Text(const Text& other) { copy(other); }
  Text(Text&& other) noexcept { take(other); }
  Text& operator=(const Text& other) {
    if (this != &other) copy(other);
    return *this;
  }
  Text& operator=(Text&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  ~Text() {
    if (heap_ != nullptr) release();
  }

  // A text of at most `most` bytes, written in place by fill(bytes), which gives how many it
  // wrote: a text made for every record is made without a copy of its bytes.
  template <typename Fill>
  static Text written(std::size_t most, Fill fill) {
    if (most > kMaxTextLength) too_long();
    Text out;
    out.reserve(most);
    out.size_ = fill(out.data());
    return out;
  }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::string_view view() const noexcept { return {data(), size_}; }
  std::string str() const { return std::string(view()); }
  // The byte at 1-based position pos (no check beyond the caller's).
  unsigned char byte_at(std::size_t pos) const noexcept {
    return static_cast<unsigned char>(data()[pos - 1]);
  }

  friend bool operator==(const Text& a, const Text& b) noexcept { return a.view() == b.view(); }
  friend Text join(const Text& a, const Text& b);
  friend Text join(Text&& a, const Text& b);
  friend Text upper(const Text& s);

 private:
  const char* data() const noexcept { return heap_ != nullptr ? heap_ : inline_; }
  char* data() noexcept { return heap_ != nullptr ? heap_ : inline_; }
  [[noreturn]] static void too_long();  // error 5
  // Room for n bytes, the bytes held kept.
  void reserve(std::size_t n) {
    if (n > capacity_) grow(n);
  }
  void grow(std::size_t n);
  // The bytes replaced by a copy of bytes (which may not lie in this text).
  void assign(std::string_view bytes) {
    size_ = 0;
    reserve(bytes.size());
    if (!bytes.empty()) std::memcpy(data(), bytes.data(), bytes.size());
    size_ = bytes.size();
  }
  void append(std::string_view bytes) {
    reserve(size_ + bytes.size());
    if (!bytes.empty()) std::memcpy(data() + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
  }
  // The other text's bytes copied here. A short one held in the object, as a file name is, is
  // copied as a whole block of its room, without a copy of a length known only at run time.
  static constexpr std::size_t kShortCopy = 32;
  void copy(const Text& other) {
    if (heap_ == nullptr && other.heap_ == nullptr && other.size_ <= kShortCopy) {
      std::memcpy(inline_, other.inline_, kShortCopy);
      size_ = other.size_;
      return;
    }
    assign(other.view());
  }
  // The other text's bytes moved here; it is left empty.
  void take(Text& other) noexcept;
  void release() noexcept;

  char* heap_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = kInline;
  char inline_[kInline];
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
Text mid(const Text& s, long start, long n);
// First occurrence of pattern at or after start, 0 when none (see the rules in text.cpp).
long find(const Text& s, const Text& pattern, long start = 1);
bool contains(const Text& s, const Text& pattern);
// The same for a pattern of one byte, which needs no text made for it: a short text (as the
// type exclusion, tested for every record) is looked through in place.
inline bool contains(const Text& s, char byte) {
  for (const char c : s.view()) {
    if (c == byte) return true;
  }
  return false;
}
// ASCII letters only: every other byte is left as it is.
inline char upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
Text upper(const Text& s);
Text trim_left(const Text& s);
Text trim_right(const Text& s);
Text spaces(long n);
// Unsigned byte order; a proper prefix sorts first. Negative, zero or positive.
int compare(const Text& a, const Text& b);
// The text cut or filled with spaces to exactly width bytes.
Text fit(const Text& s, long width);

}  // namespace twinex
