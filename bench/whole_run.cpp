// Whole runs of twinex over generated host directories, side by side with three peers that do
// the same job, in one run of this program with the rounds interleaved:
//
//   floor     the durable floor (floor.c): only the file work the formats and the durability
//             need, with every answer worked out beforehand;
//   honest    a straightforward implementation with the same durability (honest.cpp): the
//             history read once per run and searched with memmem for every record;
//   baseline  the old baseline (baseline.cpp): every history file reopened and read for every
//             record, every line its own open, write and close, nothing synced. It is slow, so
//             it runs in the first rounds only.
//
// The cases, on each of two kinds of host (host_cases.hpp: varied keys, and alike keys whose
// every piece is common in the history): first runs (no checkpoint, the whole index examined)
// over indexes of 1,000, 8,000 and 65,535 bulletins, about one in ten a repeat, behind five full
// history files; and two runs of a host in service, an index of 65,535 records with a
// checkpoint: one with 200 new bulletins, one with none (what the durability costs when nothing
// is found). The largest first run is also timed with a cold cache (the pages of the host's
// files dropped before the run), the floor too with a cold cache (the same pages dropped the same
// way), and twinex on a pseudo-terminal.
//
// Times on a shared machine move from run to run; what the processor is asked to do does not. So
// each case also runs twinex and the floor once, untimed, under valgrind's callgrind (when
// valgrind is installed), and shows the instructions they executed, in all and per record
// examined, beside the times.
//
// Every run works in a fresh copy of the case's host, synced to the disk before the run so that
// no run pays for writing back the copy, in hold mode /V, with output not on a terminal (unless
// on the pseudo-terminal). In every round each peer runs once, in an order that moves on by one
// each round, so that all of them meet the machine in the same states; ratios are taken round by
// round and their median and quartiles reported. After every run the directory must hold exactly
// the files twinex's first run left, byte for byte (the date and time of the report's block heads
// masked).
//
// Heavy work (building the hosts, the comparisons) runs in child processes, so that this process
// stays small: a child's peak resident size as the kernel reports it includes what the parent
// had resident when it forked.
#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "child_run.hpp"
#include "host_builder.hpp"
#include "host_cases.hpp"

namespace fs = std::filesystem;

namespace {

const char* const kMode = "/V";
const char* const kReportName = "TWINEX.OUT";

[[noreturn]] void fail_call(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// ---------------------------------------------------------------------------------------------
// Processes and timing

using twinex::testing::ChildEnd;
using twinex::testing::ChildRun;

// Runs work in a child process; its exit status is 0 when work returned without throwing.
int in_child(const std::function<void()>& work) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) fail_call("fork");
  if (pid == 0) {
    int rc = 0;
    try {
      work();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      rc = 1;
    }
    std::fflush(nullptr);
    ::_exit(rc);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) fail_call("waitpid");
  }
  return twinex::testing::exit_code(status);
}

// What a command passes its program: the words after the program's name.
std::vector<std::string> arguments_of(const std::vector<std::string>& command) {
  return std::vector<std::string>(command.begin() + 1, command.end());
}

// The command in dir, its output to /dev/null and its errors to a file; timed from just before
// its start to just after its end.
ChildEnd run_command(const std::vector<std::string>& command, const fs::path& dir,
                     const fs::path& errors) {
  ChildRun run(dir, arguments_of(command),
               {.binary = command.front(), .out_to = "/dev/null", .err_to = errors.string()});
  if (!run.started()) fail_call("fork");
  return run.finish();
}

// The command on a pseudo-terminal of 80 by 25: its cursor report is answered as a terminal
// would (cursor at the start of row 24), and everything it shows is read as it comes.
ChildEnd run_on_terminal(const std::vector<std::string>& command, const fs::path& dir) {
  winsize size{};
  size.ws_row = 25;
  size.ws_col = 80;
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) fail_call("openpty");
  // The program gets the terminal as its standard streams only; with the slave closed here, a
  // read of the master ends (EIO) once the program has closed its side.
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  // A terminal type that draws the screen, whatever the benchmark was started under.
  ChildRun run(dir, arguments_of(command),
               {.binary = command.front(), .terminal = slave, .term = "xterm"});
  ::close(slave);
  if (!run.started()) fail_call("fork");
  const std::string_view request = "\x1b[6n";
  std::string window;
  bool answered = false;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO once the program has closed the terminal
    if (!answered) {
      window.append(buf, static_cast<std::size_t>(n));
      if (window.find(request) != std::string::npos) {
        const std::string_view reply = "\x1b[24;1R";
        if (::write(master, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) {
          fail_call("write to the terminal");
        }
        answered = true;
      }
    }
  }
  ChildEnd t = run.finish();
  ::close(master);
  if (!answered) t.status = 125;
  return t;
}

// ---------------------------------------------------------------------------------------------
// Fresh copies of a host

void sync_path(const fs::path& path, bool drop_pages) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) fail_call("open " + path.string());
  if (::fsync(fd) != 0) fail_call("fsync " + path.string());
  // Clean pages can be dropped; the next read of them goes to the disk.
  if (drop_pages && ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0) {
    fail_call("posix_fadvise " + path.string());
  }
  ::close(fd);
}

// A fresh copy of the host, every file and the directory on the disk; with a cold cache the
// copy's pages are dropped as well. Then the whole file system is synced, so that the removal
// of the last run's copy and anything else still being written back is done before the run.
void fresh_copy(const fs::path& from, const fs::path& to, bool cold) {
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive);
  for (const auto& entry : fs::directory_iterator(to)) sync_path(entry.path(), cold);
  sync_path(to, false);
  const int fd = ::open(to.c_str(), O_RDONLY);
  if (fd < 0 || ::syncfs(fd) != 0) fail_call("syncfs " + to.string());
  ::close(fd);
}

// ---------------------------------------------------------------------------------------------
// Comparing the results

// The date and time of every block head, which follow the clock, replaced by '#'.
std::string masked_report(std::string text) {
  const std::string_view marker = " found by Twinex on ";
  for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) {
    at += marker.size();
    const std::size_t time_at = at + 10 + 4;  // "mm-dd-yyyy at "
    if (time_at + 8 > text.size()) break;
    std::fill_n(text.begin() + static_cast<long>(at), 10, '#');
    std::fill_n(text.begin() + static_cast<long>(time_at), 8, '#');
  }
  return text;
}

// The host's files: the empty lock file twinex leaves between runs is none of them, and its peers
// make none.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename() != "TWINEX.LCK") names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Throws naming the first difference between the two directories.
void compare_directories(const fs::path& expected, const fs::path& actual) {
  const auto names = names_in(expected);
  const auto got = names_in(actual);
  if (names != got) {
    std::string list;
    for (const auto& n : got) list += " " + n;
    throw std::runtime_error("files differ: the run left" + list);
  }
  for (const std::string& name : names) {
    std::string a = twinex::fixture::read_file(expected / name);
    std::string b = twinex::fixture::read_file(actual / name);
    if (name == kReportName) {
      a = masked_report(std::move(a));
      b = masked_report(std::move(b));
    }
    if (a != b) {
      const auto at = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
      throw std::runtime_error(name + " differs at byte " + std::to_string(at.first - a.begin()) +
                               " (" + std::to_string(a.size()) + " bytes expected, " +
                               std::to_string(b.size()) + " found)");
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Statistics

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double minimum(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

// The value a fraction q of the way through the sorted values, between neighbours.
double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const double at = q * static_cast<double>(v.size() - 1);
  const auto below = static_cast<std::size_t>(at);
  const std::size_t above = std::min(below + 1, v.size() - 1);
  return v[below] + (at - static_cast<double>(below)) * (v[above] - v[below]);
}

// ---------------------------------------------------------------------------------------------
// Cases and peers

using twinex::bench::HostKind;

const char* kind_name(HostKind k) {
  return k == HostKind::kAlike ? "alike" : "varied";
}

struct Options {
  std::vector<long> sizes{1000, 8000, 65535};
  std::vector<HostKind> kinds{HostKind::kVaried, HostKind::kAlike};
  int rounds = 9;
  int baseline_rounds = 1;
  bool service = true;
  bool cold = true;
  bool terminal = true;
  bool baseline = true;
  bool instructions = true;  // false: no run under callgrind
  bool targets = true;       // false: the files compared, the times shown, no target checked
  std::string program = TWINEX_BINARY;
  fs::path work;
  bool keep = false;
  uint64_t seed = twinex::bench::kDefaultSeed;
};

enum class Peer { kTwinex, kFloor, kHonest, kBaseline, kTwinexCold, kFloorCold, kTwinexTerminal };

const char* peer_name(Peer p) {
  static const char* const kNames[] = {
      "twinex",          "floor", "honest", "baseline", "twinex, cold cache", "floor, cold cache",
      "twinex, terminal"};
  return kNames[static_cast<int>(p)];
}

struct Case {
  HostKind kind = HostKind::kVaried;
  std::string name;
  long records = 0;  // in the index
  long fresh = -1;   // new since the checkpoint; -1: a first run
  std::vector<Peer> peers;
};

std::vector<Case> cases_of(const Options& o) {
  std::vector<Case> cases;
  const std::vector<Peer> common =
      o.baseline ? std::vector<Peer>{Peer::kTwinex, Peer::kFloor, Peer::kHonest, Peer::kBaseline}
                 : std::vector<Peer>{Peer::kTwinex, Peer::kFloor, Peer::kHonest};
  for (const HostKind kind : o.kinds) {
    for (const long n : o.sizes) {
      Case c{kind, "first run, " + std::to_string(n), n, -1, common};
      if (n == o.sizes.back()) {
        if (o.cold) c.peers.insert(c.peers.end(), {Peer::kTwinexCold, Peer::kFloorCold});
        if (o.terminal) c.peers.push_back(Peer::kTwinexTerminal);
      }
      cases.push_back(c);
    }
    if (o.service) {
      cases.push_back(Case{kind, "in service, 200 new", twinex::bench::kLargestIndex, 200, common});
      cases.push_back(Case{kind, "in service, none new", twinex::bench::kLargestIndex, 0, common});
    }
  }
  return cases;
}

std::string title_of(const Case& c) {
  return std::string(kind_name(c.kind)) + " host, " + c.name;
}

struct Result {
  std::map<Peer, std::vector<double>> times;  // by round; a peer that skipped a round has none
  std::map<Peer, std::vector<double>> user;
  std::map<Peer, std::vector<double>> system;
  std::map<Peer, std::vector<int>> rounds;
  std::map<Peer, long> peak_kib;
  std::map<Peer, uint64_t> instructions;  // of the one untimed run under callgrind

  // a's time over b's in every round both ran.
  std::vector<double> paired(Peer a, Peer b) const {
    std::vector<double> out;
    const auto& ra = rounds.at(a);
    const auto& rb = rounds.at(b);
    for (std::size_t i = 0; i < ra.size(); ++i) {
      for (std::size_t j = 0; j < rb.size(); ++j) {
        if (ra[i] == rb[j]) out.push_back(times.at(a)[i] / times.at(b)[j]);
      }
    }
    return out;
  }
  // The median over the rounds both ran of a's time over b's.
  double ratio(Peer a, Peer b) const { return median(paired(a, b)); }
  bool has(Peer p) const { return times.count(p) > 0 && !times.at(p).empty(); }
};

// ---------------------------------------------------------------------------------------------
// Instruction counts

// Where valgrind is on the PATH, if it is.
std::optional<std::string> valgrind_binary() {
  const char* const path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  const std::string_view dirs = path;
  for (std::size_t at = 0; at <= dirs.size();) {
    std::size_t end = dirs.find(':', at);
    if (end == std::string_view::npos) end = dirs.size();
    const fs::path candidate = fs::path(std::string(dirs.substr(at, end - at))) / "valgrind";
    if (end > at && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    at = end + 1;
  }
  return std::nullopt;
}

// The instructions callgrind reports a run executed ("Collected : N" in its errors); 0 when the
// report holds no count.
uint64_t collected_instructions(const fs::path& errors) {
  std::ifstream in(errors);
  const std::string_view marker = "Collected : ";
  for (std::string line; std::getline(in, line);) {
    const std::size_t at = line.find(marker);
    if (at != std::string::npos) return std::stoull(line.substr(at + marker.size()));
  }
  return 0;
}

// The records a case's run examines: every one on a first run, the new ones in service.
long examined_records(const Case& c) {
  return c.fresh < 0 ? c.records : c.fresh;
}

// Instructions a record examined, or "-" for a run that examines none.
std::string per_record(const Case& c, uint64_t instructions) {
  const long records = examined_records(c);
  if (records <= 0 || instructions == 0) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f",
                static_cast<double>(instructions) / static_cast<double>(records));
  return buf;
}

struct Bench {
  Options o;
  fs::path work;
  std::string floor_program = TWINEX_FLOOR_BINARY;
  std::string honest_program = TWINEX_HONEST_BINARY;
  std::string baseline_program = TWINEX_BASELINE_BINARY;
  bool same = true;
  std::optional<std::string> valgrind;

  std::vector<std::string> command_of(Peer p, const fs::path& plan) const {
    switch (p) {
      case Peer::kFloor:
      case Peer::kFloorCold:
        return {floor_program, plan.string()};
      case Peer::kHonest:
        return {honest_program, kMode};
      case Peer::kBaseline:
        return {baseline_program, kMode};
      default:
        return {o.program, kMode};
    }
  }

  void check(const fs::path& expected, const fs::path& run, const Case& c, const char* what) {
    if (in_child([&] { compare_directories(expected, run); }) != 0) {
      std::fprintf(stderr, "%s, %s: files differ from twinex's\n", title_of(c).c_str(), what);
      same = false;
    }
  }

  // One untimed run of peer p under callgrind, in a fresh copy of the host; its files are
  // checked like every other run's.
  uint64_t count_instructions(const Case& c, Peer p, const fs::path& host, const fs::path& run,
                              const fs::path& expected, const fs::path& plan,
                              const fs::path& errors) {
    fresh_copy(host, run, false);
    std::vector<std::string> command = {*valgrind, "--tool=callgrind",
                                        "--callgrind-out-file=/dev/null"};
    const std::vector<std::string> peer = command_of(p, plan);
    command.insert(command.end(), peer.begin(), peer.end());
    const ChildEnd t = run_command(command, run, errors);
    if (t.status != 0) {
      throw std::runtime_error(std::string(peer_name(p)) + " under callgrind ended with status " +
                               std::to_string(t.status) + " (see " + errors.string() + ")");
    }
    check(expected, run, c, (std::string(peer_name(p)) + ", under callgrind").c_str());
    return collected_instructions(errors);
  }

  Result run_case(const Case& c) {
    const fs::path dir = work / ("case-" + std::string(kind_name(c.kind)) + "-" +
                                 std::to_string(c.records) + "-" + std::to_string(c.fresh));
    const fs::path host = dir / "host";
    const fs::path run = dir / "run";
    const fs::path expected = dir / "expected";
    const fs::path plan = dir / "floor.plan";
    const fs::path errors = dir / "run.err";
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (in_child([&] {
          twinex::fixture::write_host(
              host, c.fresh < 0
                        ? twinex::bench::make_case(c.records, c.kind, o.seed)
                        : twinex::bench::make_service_case(c.records, c.fresh, c.kind, o.seed));
        }) != 0) {
      throw std::runtime_error("cannot build the host for " + title_of(c));
    }
    auto must_run = [&](const std::vector<std::string>& command, const char* what) {
      const ChildEnd t = run_command(command, run, errors);
      if (t.status != 0) {
        throw std::runtime_error(std::string(what) + " ended with status " +
                                 std::to_string(t.status) + " (see " + errors.string() + ")");
      }
      return t;
    };
    // Untimed: twinex's files, which every run must leave, and the floor's plan, worked out by
    // the honest peer.
    fresh_copy(host, run, false);
    must_run({o.program, kMode}, "twinex");
    fs::rename(run, expected);
    fresh_copy(host, run, false);
    must_run({honest_program, "--plan", plan.string(), kMode}, "the honest peer");
    check(expected, run, c, "honest, planning");

    Result result;
    for (int round = 0; round < o.rounds; ++round) {
      const std::size_t n = c.peers.size();
      for (std::size_t k = 0; k < n; ++k) {
        const Peer p = c.peers[(k + static_cast<std::size_t>(round)) % n];
        if (p == Peer::kBaseline && round >= o.baseline_rounds) continue;
        const bool cold = p == Peer::kTwinexCold || p == Peer::kFloorCold;
        fresh_copy(host, run, cold);
        const std::vector<std::string> command = command_of(p, plan);
        const ChildEnd t = p == Peer::kTwinexTerminal ? run_on_terminal(command, run)
                                                      : must_run(command, peer_name(p));
        if (t.status != 0) throw std::runtime_error(std::string(peer_name(p)) + " failed");
        result.times[p].push_back(t.seconds);
        result.user[p].push_back(t.user);
        result.system[p].push_back(t.system);
        result.rounds[p].push_back(round);
        result.peak_kib[p] = std::max(result.peak_kib[p], t.peak_kib);
        check(expected, run, c, peer_name(p));
      }
      std::fprintf(stderr, ".");
    }
    if (valgrind) {
      for (const Peer p : {Peer::kTwinex, Peer::kFloor}) {
        result.instructions[p] = count_instructions(c, p, host, run, expected, plan, errors);
      }
    }
    std::fprintf(stderr, " %s\n", title_of(c).c_str());
    fs::remove_all(run);
    return result;
  }
};

constexpr std::string_view kUsage =
    "Usage: twinex_bench_whole_run [--sizes N,N,...] [--hosts varied,alike] [--rounds N]\n"
    "         [--baseline-rounds N] [--no-service] [--no-cold] [--no-terminal] [--no-baseline]\n"
    "         [--no-instructions] [--no-targets] [--program PATH] [--work DIR] [--keep]\n"
    "Times whole runs of twinex beside the floor, the honest peer and the old baseline; exit\n"
    "status 0 when every run's files equal twinex's and every target is met, 1 when files\n"
    "differ, 2 when a target is missed. With --no-targets no target is checked. Twinex and the\n"
    "floor also run once under valgrind's callgrind for their instruction counts, unless\n"
    "--no-instructions is given or valgrind is not installed.\n";

Options parse_options(int argc, char** argv) {
  Options o;
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) throw std::invalid_argument(std::string(a) + " needs a value");
      return std::string(args[++i]);
    };
    if (a == "--sizes") {
      o.sizes.clear();
      const std::string list = value();
      for (std::size_t at = 0; at <= list.size();) {
        std::size_t end = list.find(',', at);
        if (end == std::string::npos) end = list.size();
        o.sizes.push_back(std::stol(list.substr(at, end - at)));
        at = end + 1;
      }
    } else if (a == "--hosts") {
      o.kinds.clear();
      const std::string list = value();
      for (std::size_t at = 0; at <= list.size();) {
        std::size_t end = list.find(',', at);
        if (end == std::string::npos) end = list.size();
        const std::string name = list.substr(at, end - at);
        if (name == "varied") {
          o.kinds.push_back(HostKind::kVaried);
        } else if (name == "alike") {
          o.kinds.push_back(HostKind::kAlike);
        } else {
          throw std::invalid_argument("hosts are varied and alike");
        }
        at = end + 1;
      }
    } else if (a == "--rounds") {
      o.rounds = std::stoi(value());
    } else if (a == "--baseline-rounds") {
      o.baseline_rounds = std::stoi(value());
    } else if (a == "--no-service") {
      o.service = false;
    } else if (a == "--no-cold") {
      o.cold = false;
    } else if (a == "--no-terminal") {
      o.terminal = false;
    } else if (a == "--no-baseline") {
      o.baseline = false;
    } else if (a == "--no-instructions") {
      o.instructions = false;
    } else if (a == "--no-targets") {
      o.targets = false;
    } else if (a == "--program") {
      o.program = value();
    } else if (a == "--work") {
      o.work = value();
    } else if (a == "--keep") {
      o.keep = true;
    } else {
      throw std::invalid_argument("unknown argument " + std::string(a));
    }
  }
  for (const long n : o.sizes) {
    if (n < 1 || n > twinex::bench::kLargestIndex)
      throw std::invalid_argument("sizes are 1 to 65535");
  }
  if (o.sizes.empty()) throw std::invalid_argument("at least one size");
  if (o.kinds.empty()) throw std::invalid_argument("at least one kind of host");
  if (o.rounds < 1 || o.baseline_rounds < 1) throw std::invalid_argument("rounds from 1");
  return o;
}

// The processor count and the processor's name.
std::string machine() {
  std::string model = "unknown processor";
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.rfind("model name", 0) == 0 && line.find(':') != std::string::npos) {
      model = line.substr(line.find(':') + 1);
      model.erase(0, std::min(model.find_first_not_of(' '), model.size()));
      break;
    }
  }
  return std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)) + " CPUs, " + model;
}

double mib(long kib) {
  return static_cast<double>(kib) / 1024.0;
}

// A ratio's median and, in brackets, its quartiles over the rounds.
std::string spread(const std::vector<double>& v, int decimals) {
  auto text = [&](double x) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
    return std::string(buf);
  };
  return text(median(v)) + " (" + text(quantile(v, 0.25)) + "-" + text(quantile(v, 0.75)) + ")";
}

void print_case(const Case& c, const Result& r) {
  std::printf("\n%s (%ld records in the index)\n", title_of(c).c_str(), c.records);
  std::printf("  %-20s %10s %10s %10s %10s %9s %9s %7s %9s\n", "", "median ms", "q1 ms", "q3 ms",
              "min ms", "user ms", "sys ms", "rounds", "peak MiB");
  for (const Peer p : c.peers) {
    if (!r.has(p)) continue;
    const auto& t = r.times.at(p);
    std::printf("  %-20s %10.1f %10.1f %10.1f %10.1f %9.1f %9.1f %7zu %9.1f\n", peer_name(p),
                1e3 * median(t), 1e3 * quantile(t, 0.25), 1e3 * quantile(t, 0.75), 1e3 * minimum(t),
                1e3 * median(r.user.at(p)), 1e3 * median(r.system.at(p)), t.size(),
                mib(r.peak_kib.at(p)));
  }
  if (!r.instructions.empty()) {
    std::printf("  instructions:");
    for (const auto& [p, count] : r.instructions) {
      std::printf(" %s %.1f million", peer_name(p), static_cast<double>(count) / 1e6);
      if (examined_records(c) > 0) std::printf(" (%s a record)", per_record(c, count).c_str());
    }
    std::printf("\n");
  }
  std::printf("  paired ratios, median (quartiles): twinex/floor %s, honest/twinex %s",
              spread(r.paired(Peer::kTwinex, Peer::kFloor), 2).c_str(),
              spread(r.paired(Peer::kHonest, Peer::kTwinex), 1).c_str());
  if (r.has(Peer::kBaseline)) {
    std::printf(", baseline/twinex %.1f", r.ratio(Peer::kBaseline, Peer::kTwinex));
  }
  if (r.has(Peer::kTwinexCold)) {
    std::printf(",\n    cold/warm twinex %s, cold/warm floor %s, cold twinex/cold floor %s",
                spread(r.paired(Peer::kTwinexCold, Peer::kTwinex), 2).c_str(),
                spread(r.paired(Peer::kFloorCold, Peer::kFloor), 2).c_str(),
                spread(r.paired(Peer::kTwinexCold, Peer::kFloorCold), 2).c_str());
  }
  if (r.has(Peer::kTwinexTerminal)) {
    std::printf(",\n    terminal/plain %s",
                spread(r.paired(Peer::kTwinexTerminal, Peer::kTwinex), 2).c_str());
  }
  std::printf("\n");
}

// One line per case, as docs/benchmark.md shows them: medians, the paired ratio of twinex over
// its floor with its quartiles, and the instructions a record of twinex and of the floor.
void print_summary(const std::vector<Case>& cases, const std::vector<Result>& results) {
  std::printf(
      "\n| host | case | floor | twinex | honest | baseline | twinex / floor (quartiles) | "
      "honest / twinex | peak memory | instructions a record, twinex | floor |\n"
      "|---|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|\n");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Result& r = results[i];
    auto ms = [&](Peer p) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.1f ms", 1e3 * median(r.times.at(p)));
      return std::string(r.has(p) ? buf : "-");
    };
    auto instructions = [&](Peer p) {
      const auto it = r.instructions.find(p);
      return it == r.instructions.end() ? std::string("-") : per_record(cases[i], it->second);
    };
    std::printf("| %s | %s | %s | %s | %s | %s | %s | %.1f | %.1f MiB | %s | %s |\n",
                kind_name(cases[i].kind), cases[i].name.c_str(), ms(Peer::kFloor).c_str(),
                ms(Peer::kTwinex).c_str(), ms(Peer::kHonest).c_str(),
                r.has(Peer::kBaseline) ? ms(Peer::kBaseline).c_str() : "-",
                spread(r.paired(Peer::kTwinex, Peer::kFloor), 2).c_str(),
                r.ratio(Peer::kHonest, Peer::kTwinex), mib(r.peak_kib.at(Peer::kTwinex)),
                instructions(Peer::kTwinex).c_str(), instructions(Peer::kFloor).c_str());
  }
}

struct Targets {
  bool met = true;
  void target(const std::string& what, bool ok, double value, const char* unit) {
    std::printf("  %-66s %8.2f%s  %s\n", what.c_str(), value, unit, ok ? "met" : "MISSED");
    met = met && ok;
  }
};

bool check_targets(const std::vector<Case>& cases, const std::vector<Result>& results) {
  Targets t;
  std::printf("\ntargets:\n");
  long highest_peak = 0;
  std::map<HostKind, std::pair<long, long>> first_peaks;  // lowest and highest, by host
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Result& r = results[i];
    const std::string title = title_of(c);
    const double floor_ratio = r.ratio(Peer::kTwinex, Peer::kFloor);
    const double honest_ratio = r.ratio(Peer::kHonest, Peer::kTwinex);
    const bool first = c.fresh < 0;
    if (first && c.records == 65535) {
      t.target(title + ": twinex over the floor (<= 1.45)", floor_ratio <= 1.45, floor_ratio, "x");
      t.target(title + ": honest over twinex (>= 40)", honest_ratio >= 40, honest_ratio, "x");
      if (r.has(Peer::kTwinexCold) && r.has(Peer::kFloorCold)) {
        // Both with a cold cache: reading the pages in costs the floor as much as twinex.
        const double cold = r.ratio(Peer::kTwinexCold, Peer::kFloorCold);
        t.target(title + ": cold twinex over the cold floor (<= 1.2)", cold <= 1.2, cold, "x");
      }
      if (r.has(Peer::kTwinexTerminal)) {
        const double shown = r.ratio(Peer::kTwinexTerminal, Peer::kTwinex);
        t.target(title + ": pseudo-terminal over plain (<= 1.2)", shown <= 1.2, shown, "x");
      }
    }
    if (first && c.records == 8000) {
      t.target(title + ": honest over twinex (>= 5)", honest_ratio >= 5, honest_ratio, "x");
    }
    if (first && (c.records == 1000 || c.records == 8000)) {
      t.target(title + ": twinex over the floor (<= 1.3)", floor_ratio <= 1.3, floor_ratio, "x");
    }
    if (c.fresh == 200) {
      t.target(title + ": twinex over the floor (<= 1.2)", floor_ratio <= 1.2, floor_ratio, "x");
    }
    const long peak = r.peak_kib.at(Peer::kTwinex);
    highest_peak = std::max(highest_peak, peak);
    // Flat means not growing with the index: the first runs of every size are compared. A run
    // that finds nothing new never builds the history's index, and is smaller for it.
    if (first) {
      auto& [lowest, highest] = first_peaks[c.kind];
      lowest = lowest == 0 ? peak : std::min(lowest, peak);
      highest = std::max(highest, peak);
    }
  }
  t.target("peak memory of twinex, highest of every case (< 6 MiB)", highest_peak < 6L * 1024,
           mib(highest_peak), " MiB");
  for (const auto& [kind, peaks] : first_peaks) {
    t.target(std::string(kind_name(kind)) +
                 " host: peak memory, first runs, largest over smallest (<= 1 MiB more)",
             peaks.second - peaks.first <= 1024, mib(peaks.second - peaks.first), " MiB");
  }
  return t.met;
}

int bench(const Options& o) {
  Bench b;
  b.o = o;
  b.work = o.work;
  if (o.instructions) b.valgrind = valgrind_binary();
  if (b.work.empty()) {
    std::string pattern = (fs::temp_directory_path() / "twinex-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) fail_call("mkdtemp");
    b.work = pattern;
  }
  fs::create_directories(b.work);
  std::printf(
      "twinex whole-run benchmark: mode %s, output to /dev/null, a fresh synced copy per run;\n"
      "%d rounds, the baseline in the first %d; each round runs every peer once\n"
      "instructions: %s\n"
      "machine: %s\n",
      kMode, o.rounds, o.baseline_rounds,
      b.valgrind       ? "twinex and the floor once each under callgrind, untimed"
      : o.instructions ? "not counted (valgrind not found)"
                       : "not counted",
      machine().c_str());

  const std::vector<Case> cases = cases_of(o);
  std::vector<Result> results;
  results.reserve(cases.size());
  for (const Case& c : cases) results.push_back(b.run_case(c));
  for (std::size_t i = 0; i < cases.size(); ++i) print_case(cases[i], results[i]);
  print_summary(cases, results);
  const bool met = !o.targets || check_targets(cases, results);
  std::printf("files after every run equal twinex's: %s\n", b.same ? "yes" : "NO");

  if (!o.keep) {
    fs::remove_all(b.work);
  } else {
    std::printf("hosts and results kept in %s\n", b.work.c_str());
  }
  if (!b.same) return 1;
  return met ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options options = parse_options(argc, argv);
    return bench(options);
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "%s\n%.*s", e.what(), static_cast<int>(kUsage.size()), kUsage.data());
    return 64;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "twinex_bench_whole_run: %s\n", e.what());
    return 1;
  }
}
