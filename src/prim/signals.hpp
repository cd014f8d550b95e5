// A stop request ends a run after the record in hand, as a stop with nothing recorded: SIGINT,
// SIGTERM or SIGHUP on POSIX (signals_posix.cpp); Ctrl+C, Ctrl+Break or the console closing on
// Windows (signals_win.cpp), each under the number of the signal it stands for.
#pragma once

#include <stdexcept>
#include <string>

namespace twinex {

class StopSignal : public std::runtime_error {
 public:
  explicit StopSignal(int signal_number)
      : std::runtime_error("stopped by a signal"), signal_(signal_number) {}
  int signal_number() const noexcept { return signal_; }

 private:
  int signal_;
};

void install_stop_signals();
void note_stop_request(int signal_number);  // what the platform's handler calls
int pending_stop_signal();                  // 0 when none has arrived
void stop_if_signalled();                   // raises StopSignal once one has arrived
// What stopped the run, in the platform's words: "signal 15"; on Windows "Ctrl+C", "Ctrl+Break",
// "the console closing".
std::string stop_cause(int signal_number);

// How many times the process has been continued after a stop (Ctrl+Z and `fg`: SIGCONT on
// POSIX; never on Windows). Whatever the shell wrote meanwhile moved the terminal's cursor, so
// the console reads it again when this has changed.
void note_continued();  // what the platform's handler calls
int continued_count();

}  // namespace twinex
