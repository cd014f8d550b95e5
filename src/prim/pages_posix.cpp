// Pages on POSIX: an anonymous mapping, populated at once.
#include <sys/mman.h>

#include <new>

#include "prim/pages.hpp"

namespace twinex {

Pages::Pages(std::size_t bytes) : bytes_(bytes) {
  void* const at = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (at == MAP_FAILED) throw std::bad_alloc();
  at_ = static_cast<char*>(at);
}

Pages::~Pages() {
  ::munmap(at_, bytes_);
}

}  // namespace twinex
