// The host's parameter file PARMS.ZQ: the operator's call sign and the message index path.
#pragma once

#include <array>
#include <string_view>

#include "prim/text.hpp"

namespace twinex {
struct Io;

// The keys of PARMS.ZQ, in the order a line is tested for them: a line (its leading spaces
// removed) whose upper-cased start is one of them sets that key, whatever follows it.
inline constexpr std::array<std::string_view, 3> kParameterKeys = {"ZQ_SIGN", "MSG_FILE",
                                                                   "MSG_DIR"};
// The key a line sets, its leading spaces already removed; empty for none.
std::string_view parameter_key(const Text& line);
// The value a key's line gives: up to 60 characters after its first "=", upper-cased, with the
// spaces and tabs around it removed (a tab an editor added is no part of a call sign or path).
Text parameter_value(const Text& line);
// The UTF-8 byte order mark an editor may save at the start of a text file; the first line of
// PARMS.ZQ and of each list is read without it.
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
bool starts_with_byte_order_mark(const Text& line);
Text without_byte_order_mark(const Text& line);

// What PARMS.ZQ gives a run.
struct Parameters {
  Text sign;
  Text index_path;
  Text message_directory;
};
// Fills sign, index path and message directory; stops after the third recognised line. A missing
// call sign or index raises, with what was read kept in parameters.
void read_parameters(Io& io, Parameters& parameters);
}  // namespace twinex
