// Fails one allocation made through operator new, as a system out of memory fails it: the k-th
// one this thread makes while the fault is armed. The test binary's own operator new counts them.
#pragma once

namespace twinex::testing {

class AllocationFault {
 public:
  // k = 0 only counts.
  explicit AllocationFault(long k);
  ~AllocationFault();
  AllocationFault(const AllocationFault&) = delete;
  AllocationFault& operator=(const AllocationFault&) = delete;

  bool fired() const;
  long counted() const;  // the allocations made while armed
};

}  // namespace twinex::testing
