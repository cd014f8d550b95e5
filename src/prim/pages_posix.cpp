// Pages on POSIX: an anonymous mapping on a boundary of the system's large pages, offered to
// them, and populated at once.
#include <sys/mman.h>

#include <cstdint>
#include <new>

#include "prim/pages.hpp"

namespace twinex {

namespace {
constexpr std::size_t kLargePage = std::size_t{2} << 20;  // x86-64 and arm64 alike
constexpr std::size_t kSmallPage = 4096;                  // at most the system's page size

std::size_t whole_large_pages(std::size_t bytes) {
  return (bytes + kLargePage - 1) / kLargePage * kLargePage;
}

// Maps size bytes (whole large pages) starting on a large-page boundary: one page more is
// mapped, and what lies before and after the boundary is given back.
char* map_on_boundary(std::size_t size) {
  void* const at = ::mmap(nullptr, size + kLargePage, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) throw std::bad_alloc();
  char* const raw = static_cast<char*>(at);
  const std::size_t before =
      (kLargePage - reinterpret_cast<std::uintptr_t>(raw) % kLargePage) % kLargePage;
  if (before > 0) ::munmap(raw, before);
  ::munmap(raw + before + size, kLargePage - before);
  return raw + before;
}
}  // namespace

// A table of a megabyte or two in small pages costs a fresh process a stop for each of its
// hundreds of pages, however they are mapped; in one large page it costs one. Large pages are
// advice: a system that keeps none maps small ones, each touched here once, so that the run
// does not stop for them later.
Pages::Pages(std::size_t bytes) : bytes_(whole_large_pages(bytes)) {
  at_ = map_on_boundary(bytes_);
  ::madvise(at_, bytes_, MADV_HUGEPAGE);
  for (std::size_t i = 0; i < bytes_; i += kSmallPage) at_[i] = 0;
}

Pages::~Pages() {
  ::munmap(at_, bytes_);
}

}  // namespace twinex
