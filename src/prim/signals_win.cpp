// Stop requests on Windows: the console's control events. Ctrl+C, Ctrl+Break and the console
// closing (or the user logging off, or the machine shutting down) each stop the run after the
// record in hand, under the number of the POSIX signal it stands for, as a signal does on Linux.
#include <windows.h>

#include <string>

#include "prim/signals.hpp"

namespace twinex {

namespace {
constexpr int kInterrupt = 2;  // SIGINT: Ctrl+C
constexpr int kHangUp = 1;     // SIGHUP: the console is gone
constexpr int kBreak = 21;     // SIGBREAK: Ctrl+Break

HANDLE g_run_thread = nullptr;

void CALLBACK wake_run_thread(ULONG_PTR) {}

int signal_for(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      return kInterrupt;
    case CTRL_BREAK_EVENT:
      return kBreak;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      return kHangUp;
    default:
      return 0;
  }
}

// Runs on a thread of its own that the system starts for the event. The queued call ends an
// alertable wait of the run's thread (the directory lock's), as a signal ends a system call.
BOOL WINAPI on_console_event(DWORD event) {
  const int number = signal_for(event);
  if (number == 0) return FALSE;
  note_stop_request(number);
  if (g_run_thread != nullptr) ::QueueUserAPC(wake_run_thread, g_run_thread, 0);
  if (number == kHangUp) {
    // Returning from this event lets the system end the process there and then. Waiting here
    // instead lets the run stop after its record and end the process itself, within the few
    // seconds the system allows.
    ::Sleep(INFINITE);
  }
  return TRUE;
}
}  // namespace

void install_stop_signals() {
  ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(),
                    &g_run_thread, 0, FALSE, DUPLICATE_SAME_ACCESS);
  // A program started in a process group of its own has Ctrl+C switched off; it is a stop
  // request here whatever started the run.
  ::SetConsoleCtrlHandler(nullptr, FALSE);
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

std::string stop_cause(int signal_number) {
  switch (signal_number) {
    case kInterrupt:
      return "Ctrl+C";
    case kBreak:
      return "Ctrl+Break";
    case kHangUp:
      return "the console closing";
    default:
      return "signal " + std::to_string(signal_number);
  }
}

}  // namespace twinex
