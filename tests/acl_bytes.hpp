// An access ACL in the system's binary form, for the tests of whom a directory lets write.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "prim/trust.hpp"

namespace twinex::testing {

// The id of an entry that names no user or group (the owner, the owning group, the mask, others).
inline constexpr uint32_t kNoAclId = 0xFFFFFFFF;

// Version 2, then the tag, permissions and id of each entry, little-endian.
inline std::string acl_bytes(std::initializer_list<AclEntry> entries) {
  std::string bytes;
  const auto put = [&](uint32_t value, int size) {
    for (int i = 0; i < size; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  };
  put(2, 4);
  for (const AclEntry& e : entries) {
    put(static_cast<uint32_t>(e.tag), 2);
    put(e.permissions, 2);
    put(e.id, 4);
  }
  return bytes;
}

}  // namespace twinex::testing
