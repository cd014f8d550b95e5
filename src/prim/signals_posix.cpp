// Stop requests on POSIX: SIGINT, SIGTERM and SIGHUP.
#include <csignal>

#include "prim/signals.hpp"

namespace twinex {

namespace {
extern "C" void note_stop_signal(int signal_number) {
  note_stop_request(signal_number);
}
}  // namespace

void install_stop_signals() {
  struct sigaction action {};
  action.sa_handler = note_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a wait on the directory lock ends at once
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &action, nullptr);
}

}  // namespace twinex
