// The hosts the benchmarks work on: an index of eligible bulletins, about one in ten a repeat of
// an earlier one and some subjects an earlier subject with more added, and five history files
// filled up to the rotation limit. Drawn from a fixed seed, so every build sees the same.
//
// Two kinds of host. A varied host's subjects are drawn from a large vocabulary of words and its
// senders from 400 calls, so most 8-byte pieces of a key are rare in the history. An alike
// host's keys are all `ADDR < SENDER = BULLETIN n`: a few addressees and senders and numbered
// subjects, so that every piece of a key is common in the history and a search cannot pass over
// lines by a rare piece.
#pragma once

#include <cstdint>

#include "host_builder.hpp"

namespace twinex::bench {

inline constexpr uint64_t kDefaultSeed = 0x7717;
inline constexpr long kLargestIndex = 65535;

enum class HostKind { kVaried, kAlike };

// A host with `records` index records (1 to 65535) and full history files. Its records are
// numbered up to 65535, the history's below them; it has no checkpoint and no list files.
fixture::HostDescription make_case(long records, HostKind kind = HostKind::kVaried,
                                   uint64_t seed = kDefaultSeed);

// A host in service: an index of `records` records of which the newest `fresh` (0 to records - 1)
// came in since the last run, the checkpoint on the record below them, and the history holding
// the keys of the records that came before it, as the earlier runs left it.
fixture::HostDescription make_service_case(long records, long fresh,
                                           HostKind kind = HostKind::kVaried,
                                           uint64_t seed = kDefaultSeed);

}  // namespace twinex::bench
