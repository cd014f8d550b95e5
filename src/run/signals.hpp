// SIGINT, SIGTERM and SIGHUP end a run after the record in hand, as a stop with nothing recorded.
#pragma once

#include <stdexcept>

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
int pending_stop_signal();  // 0 when none has arrived
void stop_if_signalled();   // raises StopSignal once one has arrived
void request_stop_for_testing(int signal_number);

}  // namespace twinex
