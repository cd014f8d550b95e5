#include "run/signals.hpp"

#include <csignal>

namespace twinex {

namespace {
volatile std::sig_atomic_t g_stop_signal = 0;

extern "C" void note_stop_signal(int signal_number) {
  g_stop_signal = signal_number;
}
}  // namespace

void install_stop_signals() {
  struct sigaction action {};
  action.sa_handler = note_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a wait on the directory lock ends at once
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &action, nullptr);
}

int pending_stop_signal() {
  return g_stop_signal;
}

void stop_if_signalled() {
  if (g_stop_signal != 0) throw StopSignal(g_stop_signal);
}

void request_stop_for_testing(int signal_number) {
  g_stop_signal = signal_number;
}

}  // namespace twinex
