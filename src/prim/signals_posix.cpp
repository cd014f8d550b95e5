// Stop requests on POSIX: SIGINT, SIGTERM and SIGHUP; a continue after a stop (SIGCONT) noted
// for the console. SIGPIPE ignored (see below). And SIGXFSZ ignored: a file that reaches the
// process's file-size limit is then a failed write (error 61), which puts the file back as it
// was, instead of a death without a word that leaves a torn block behind.
#include <csignal>
#include <string>

#include "prim/signals.hpp"

namespace twinex {

namespace {
extern "C" void note_stop_signal(int signal_number) {
  note_stop_request(signal_number);
}
extern "C" void note_continue_signal(int) {
  note_continued();
}
}  // namespace

void install_stop_signals() {
  struct sigaction action {};
  action.sa_handler = note_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a wait on the directory lock ends at once
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &action, nullptr);
  // A continue after Ctrl+Z is only noted: every call it lands in goes on (SA_RESTART).
  struct sigaction continued {};
  continued.sa_handler = note_continue_signal;
  sigemptyset(&continued.sa_mask);
  continued.sa_flags = SA_RESTART;
  sigaction(SIGCONT, &continued, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGXFSZ, &ignore, nullptr);
  // A closed pipe on standard output or error is a failed write, which the console gives up
  // quietly: what a run does never depends on whether anyone still reads what it says.
  sigaction(SIGPIPE, &ignore, nullptr);
}

std::string stop_cause(int signal_number) {
  return "signal " + std::to_string(signal_number);
}

}  // namespace twinex
