#include "prim/signals.hpp"

#include <atomic>

namespace twinex {

namespace {
// Set from a signal handler (POSIX) or from the console's control thread (Windows): a lock-free
// atomic is safe in both.
std::atomic<int> g_stop_signal{0};
std::atomic<int> g_continued{0};
static_assert(std::atomic<int>::is_always_lock_free);
}  // namespace

void note_stop_request(int signal_number) {
  g_stop_signal.store(signal_number);
}

int pending_stop_signal() {
  return g_stop_signal.load();
}

void note_continued() {
  g_continued.fetch_add(1);
}

int continued_count() {
  return g_continued.load();
}

void stop_if_signalled() {
  const int signal_number = g_stop_signal.load();
  if (signal_number != 0) throw StopSignal(signal_number);
}

}  // namespace twinex
