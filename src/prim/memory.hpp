// Running out of memory is a failure like any other: the run tells it in one line, logs it and
// ends with exit status 2. To be able to, a run keeps some memory aside from its start.
#pragma once

namespace twinex {

// Sets the reserve aside: the first allocation that finds no memory gives it back and fails
// (std::bad_alloc), so that the failure can be raised, caught and told with the room it frees.
// An allocation made outside operator new fails the same way through fail_allocation.
void keep_memory_reserve();
// What operator new does when it finds no memory: the reserve given back, std::bad_alloc raised.
[[noreturn]] void fail_allocation();

}  // namespace twinex
