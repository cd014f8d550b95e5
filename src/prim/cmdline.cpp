#include "prim/cmdline.hpp"

#include <string>

#include "prim/error.hpp"

namespace twinex {

Request parse_request(std::span<const std::string_view> words) {
  for (const std::string_view w : words) {
    if (w == "--help" || w == "-h" || w == "/?") return Request::kHelp;
  }
  for (const std::string_view w : words) {
    if (w == "--version") return Request::kVersion;
  }
  return Request::kRun;
}

Text command_tail(std::span<const std::string_view> words) {
  std::string tail;
  for (const std::string_view w : words) {
    if (!tail.empty()) tail.push_back(' ');
    tail.append(w);
  }
  if (tail.size() > kMaxTextLength) tail.resize(kMaxTextLength);
  return upper(trim_left(Text(tail)));
}

}  // namespace twinex
