/*
 * Makes, cuts, searches and compares byte texts whose bytes lie in the object itself or in one
 * heap block it owns. Storage changes keep heap_ and capacity_ in step: a null heap_ goes with a
 * capacity_ of kInline. Signed lengths pass through count(), so a negative one raises an error
 * instead of wrapping to a huge size.
 */
#include "prim/text.hpp"

#include <algorithm>
#include <cstring>

#include "prim/error.hpp"

namespace twinex {

namespace {
void check_length(std::size_t n) {
  if (n > kMaxTextLength) raise_error(err::kIllegalCall);
}
std::size_t count(long n) {
  if (n < 0) raise_error(err::kIllegalCall);
  return static_cast<std::size_t>(n);
}
}  // namespace

void Text::too_long() {
  raise_error(err::kIllegalCall);
}

void Text::grow(std::size_t n) {
  // Doubling keeps recopying rare over many appends: needing 177 bytes with 176 inline gives 352.
  // The old bytes are copied before release() frees them and resets capacity_.
  const std::size_t room = std::max(n, 2 * capacity_);
  char* bytes = new char[room];
  std::memcpy(bytes, data(), size_);
  release();
  heap_ = bytes;
  capacity_ = room;
}

// This text must hold no heap block on entry: one branch would leak it, the other would leave it
// hiding the inline bytes.
void Text::take(Text& other) noexcept {
  if (other.heap_ != nullptr) {
    heap_ = other.heap_;
    capacity_ = other.capacity_;
    other.heap_ = nullptr;
    other.capacity_ = kInline;
  } else {
    std::memcpy(inline_, other.inline_, other.size_);
  }
  size_ = other.size_;
  other.size_ = 0;
}

void Text::release() noexcept {
  delete[] heap_;
  heap_ = nullptr;
  capacity_ = kInline;
}

Text join(const Text& a, const Text& b) {
  check_length(a.size() + b.size());
  Text out;
  out.reserve(a.size() + b.size());
  out.append(a.view());
  out.append(b.view());
  return out;
}

Text join(Text&& a, const Text& b) {
  check_length(a.size() + b.size());
  // Growing a would free the bytes b's view points at, so a text joined to itself is built afresh.
  if (&a == &b) return join(static_cast<const Text&>(a), b);
  a.append(b.view());
  return std::move(a);
}

Text left(const Text& s, long n) {
  return Text(s.view().substr(0, count(n)));
}

Text mid(const Text& s, long start, long n) {
  if (start < 1) raise_error(err::kIllegalCall);
  const std::size_t k = count(n);
  const auto from = static_cast<std::size_t>(start - 1);
  if (from >= s.size()) return Text();
  return Text(s.view().substr(from, k));
}

long find(const Text& s, const Text& pattern, long start) {
  // An empty s gives 0 whatever start is, even 0. An empty pattern matches at start: in "abc", 2
  // gives 2, but 4 gives 0.
  if (s.empty()) return 0;
  if (start < 1) raise_error(err::kIllegalCall);
  const auto from = static_cast<std::size_t>(start - 1);
  if (from >= s.size()) return 0;
  if (pattern.empty()) return start;
  const std::size_t at = s.view().find(pattern.view(), from);
  return at == std::string_view::npos ? 0 : static_cast<long>(at) + 1;
}

bool contains(const Text& s, const Text& pattern) {
  return find(s, pattern) > 0;
}

Text upper(const Text& s) {
  Text out(s);
  char* const bytes = out.data();
  for (std::size_t i = 0; i < out.size(); ++i) bytes[i] = upper(bytes[i]);
  return out;
}

Text trim_left(const Text& s) {
  const std::size_t at = s.view().find_first_not_of(' ');
  return at == std::string_view::npos ? Text() : Text(s.view().substr(at));
}

Text trim_right(const Text& s) {
  const std::size_t at = s.view().find_last_not_of(' ');
  return at == std::string_view::npos ? Text() : Text(s.view().substr(0, at + 1));
}

Text spaces(long n) {
  return Text(std::string(count(n), ' '));
}

int compare(const Text& a, const Text& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 1; i <= n; ++i) {
    if (a.byte_at(i) != b.byte_at(i)) return a.byte_at(i) < b.byte_at(i) ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

Text fit(const Text& s, long width) {
  const auto w = count(width);
  // For "abc", width 2 gives "ab" and width 5 adds 2 spaces; this test also keeps the subtraction
  // below from wrapping.
  if (s.size() >= w) return left(s, width);
  return s + spaces(static_cast<long>(w - s.size()));
}

}  // namespace twinex
