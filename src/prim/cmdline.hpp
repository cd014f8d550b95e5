// The command line: the words after the program name, and the few words that ask for help or the
// version instead of a run.
#pragma once

#include <span>
#include <string_view>

#include "prim/text.hpp"

namespace twinex {

enum class Request { kRun, kHelp, kVersion };

// --help, -h or /? anywhere asks for help; --version for the version; anything else is a run.
Request parse_request(std::span<const std::string_view> words);

// The words joined by single spaces, leading spaces removed, a-z turned to A-Z.
Text command_tail(std::span<const std::string_view> words);

}  // namespace twinex
