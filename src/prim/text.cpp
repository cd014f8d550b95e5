#include "prim/text.hpp"

#include <algorithm>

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

Text::Text(std::string_view bytes) : bytes_(bytes) {
  check_length(bytes_.size());
}
Text::Text(std::string&& bytes) : bytes_(std::move(bytes)) {
  check_length(bytes_.size());
}

Text join(const Text& a, const Text& b) {
  check_length(a.size() + b.size());
  std::string out;
  out.reserve(a.size() + b.size());
  out.append(a.view()).append(b.view());
  return Text(std::move(out));
}

Text join(Text&& a, const Text& b) {
  const std::size_t n = a.size() + b.size();
  check_length(n);
  // Room for a short line at once, so that the first pieces of one do not move it again.
  constexpr std::size_t kFirstRoom = 64;
  if (a.bytes_.capacity() < n) a.bytes_.reserve(std::max(n, kFirstRoom));
  a.bytes_.append(b.view());
  return std::move(a);
}

Text left(const Text& s, long n) {
  return Text(s.view().substr(0, count(n)));
}

Text right(const Text& s, long n) {
  const std::size_t k = std::min(count(n), s.size());
  return Text(s.view().substr(s.size() - k));
}

Text mid(const Text& s, long start, long n) {
  if (start < 1) raise_error(err::kIllegalCall);
  const std::size_t k = count(n);
  const auto from = static_cast<std::size_t>(start - 1);
  if (from >= s.size()) return Text();
  return Text(s.view().substr(from, k));
}

long find(const Text& s, const Text& pattern, long start) {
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
  std::string out(s.view());
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return Text(std::move(out));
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

int first_byte(const Text& s) {
  if (s.empty()) raise_error(err::kIllegalCall);
  return s.byte_at(1);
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
  if (s.size() >= w) return left(s, width);
  return s + spaces(static_cast<long>(w - s.size()));
}

}  // namespace twinex
