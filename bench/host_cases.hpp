// The hosts the benchmarks work on: an index of eligible bulletins, about one in ten a repeat of
// an earlier one and some subjects an earlier subject with a word added, and five history files
// filled up to the rotation limit. Drawn from a fixed seed, so every build sees the same.
#pragma once

#include <cstdint>

#include "host_builder.hpp"

namespace twinex::bench {

inline constexpr uint64_t kDefaultSeed = 0x7717;
inline constexpr long kLargestIndex = 65535;

// A host with `records` index records (1 to 65535) and full history files. Its records are
// numbered up to 65535, the history's below them; it has no checkpoint and no list files.
fixture::HostDescription make_case(long records, uint64_t seed = kDefaultSeed);

// A host in service: an index of `records` records of which the newest `fresh` (0 to records - 1)
// came in since the last run, the checkpoint on the record below them, and the history holding
// the keys of the records that came before it, as the earlier runs left it.
fixture::HostDescription make_service_case(long records, long fresh, uint64_t seed = kDefaultSeed);

}  // namespace twinex::bench
