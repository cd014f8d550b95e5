#include "allocation_fault.hpp"

#include <cstdlib>
#include <new>

namespace twinex::testing {
namespace {
thread_local bool t_armed = false;
thread_local long t_fail_at = 0;
thread_local long t_count = 0;
thread_local bool t_fired = false;
}  // namespace

AllocationFault::AllocationFault(long k) {
  t_fail_at = k;
  t_count = 0;
  t_fired = false;
  t_armed = true;
}

AllocationFault::~AllocationFault() {
  t_armed = false;
}

bool AllocationFault::fired() const {
  return t_fired;
}

long AllocationFault::counted() const {
  return t_count;
}

}  // namespace twinex::testing

// The allocation fails as operator new fails for want of memory: the handler installed is asked
// first (it may give memory back, or raise), then std::bad_alloc.
void* operator new(std::size_t size) {
  using namespace twinex::testing;
  if (t_armed && ++t_count == t_fail_at) {
    t_fired = true;
    t_armed = false;
    if (const std::new_handler handler = std::get_new_handler()) handler();
    throw std::bad_alloc();
  }
  if (void* at = std::malloc(size == 0 ? 1 : size)) return at;
  throw std::bad_alloc();
}

void* operator new[](std::size_t size) {
  return ::operator new(size);
}

void operator delete(void* at) noexcept {
  std::free(at);
}

void operator delete[](void* at) noexcept {
  std::free(at);
}

void operator delete(void* at, std::size_t) noexcept {
  std::free(at);
}

void operator delete[](void* at, std::size_t) noexcept {
  std::free(at);
}
