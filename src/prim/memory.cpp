#include "prim/memory.hpp"

#include <cstddef>
#include <new>

namespace twinex {

namespace {
// Enough for the trap to raise the failure, show it and append its entry to ERROR.LOG.
constexpr std::size_t kReserveBytes = std::size_t{256} * 1024;
char* g_reserve = nullptr;

void give_back_reserve() noexcept {
  delete[] g_reserve;
  g_reserve = nullptr;
}

// The allocation is not tried again: the run ends on it, with the reserve to do so.
[[noreturn]] void on_no_memory() {
  give_back_reserve();
  throw std::bad_alloc();
}
}  // namespace

void keep_memory_reserve() {
  if (g_reserve == nullptr) g_reserve = new (std::nothrow) char[kReserveBytes];
  std::set_new_handler(on_no_memory);
}

void fail_allocation() {
  if (const std::new_handler handler = std::get_new_handler()) handler();
  throw std::bad_alloc();
}

}  // namespace twinex
