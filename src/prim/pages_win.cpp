// Pages on Windows: committed memory, which the system gives as zero bytes.
#include <windows.h>

#include <new>

#include "prim/pages.hpp"

namespace twinex {

Pages::Pages(std::size_t bytes) : bytes_(bytes) {
  void* const at = ::VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (at == nullptr) throw std::bad_alloc();
  at_ = static_cast<char*>(at);
}

Pages::~Pages() {
  ::VirtualFree(at_, 0, MEM_RELEASE);
}

}  // namespace twinex
