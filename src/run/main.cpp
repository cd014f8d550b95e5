// twinex: reports (and with /H or /V holds) suspected duplicate bulletins of the host whose
// files are in the current directory.
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "prim/cmdline.hpp"
#include "prim/console.hpp"
#include "prim/files.hpp"
#include "run/run.hpp"
#include "run/run_state.hpp"
#include "run/signals.hpp"

namespace {

constexpr std::string_view kUsage =
    "Usage: twinex [/H | /V]\n"
    "       twinex --help | --version\n"
    "\n"
    "Checks the bulletins added to the host's message index since the last run for\n"
    "duplicates and reports them in TWINEX.OUT. Run it in the host's directory.\n"
    "\n"
    "  /H         also hold each reported duplicate by raising its status byte A\n"
    "  /V         also hold each reported duplicate by setting its status byte B\n"
    "             (with both, /V wins)\n"
    "  -h, --help, /?  show this help and touch no file\n"
    "  --version  show the version\n"
    "\n"
    "Files in the current directory: PARMS.ZQ (read), the message index named by its\n"
    "MSG_FILE line (read; records rewritten with /H or /V), LAST.DUP (checkpoint),\n"
    "NOTYPE.DUP, NOTA.DUP, NOHOLD.DUP (optional lists), TWINEX.D1..TWINEX.D5 (key\n"
    "history), TWINEX.OUT (report), ERROR.LOG (failures).\n"
    "A drive letter X: in MSG_FILE stands for the directory in TWINEX_DRIVE_X.\n"
    "\n"
    "Exit status: 0 done, 1 a file could not be read while starting (\"Couldn't find\"),\n"
    "2 a failure during the scan (see ERROR.LOG), 3 stopped by a signal.\n";

void write_out(std::string_view text) {
  while (!text.empty()) {
    // A count that fits every platform's write (unsigned int on Windows).
    const auto count = static_cast<unsigned>(std::min<std::size_t>(text.size(), 1u << 20));
    const auto n = ::write(STDOUT_FILENO, text.data(), count);
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> words(argv + 1, argv + argc);
  switch (twinex::parse_request(words)) {
    case twinex::Request::kHelp:
      write_out(kUsage);
      return 0;
    case twinex::Request::kVersion:
      write_out("twinex " + std::string(twinex::kVersion.view()) + "\n");
      return 0;
    case twinex::Request::kRun:
      break;
  }
  twinex::install_stop_signals();
  twinex::NativeFileSystem fs;
  twinex::Channels files(fs);
  auto screen = twinex::make_process_console();
  twinex::SystemClock clock;
  twinex::Io io{files, *screen, clock};
  const int status = twinex::run_twinex(io, twinex::command_tail(words));
  screen->finish();
  return status;
}
