// Whole runs of twinex over generated host directories, timed against a straightforward
// implementation of the same job kept here as the baseline.
//
// For each index size the benchmark builds a host with the fixture builder: every record an
// eligible bulletin, about one in ten a repeat of an earlier bulletin, some subjects an earlier
// subject with a word added (so that a key is a prefix of a later one), and the five history
// files filled up to the rotation limit with the bulletins that came before the index. Every
// run, of the program or of the baseline, works in a fresh copy of that directory, in hold mode
// /V, with no checkpoint (the whole index is examined) and with output not on a terminal. After
// every run of the program the directory must hold the same files, byte for byte, as after the
// baseline (the date and time of the report's block heads masked). The last size (65,535 by
// default) also runs on a pseudo-terminal, one such run after each plain one.
//
// Heavy work (building the hosts, the baseline, the comparisons) runs in child processes, so
// that this process stays small: a child's peak resident size as the kernel reports it includes
// what the parent had resident when it forked.
#include <fcntl.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "host_builder.hpp"
#include "host_cases.hpp"

namespace fs = std::filesystem;

namespace {

constexpr long kRecordBytes = 272;
constexpr long kHistoryLimit = 32000;
constexpr int kHistoryFileCount = 5;
const char* const kMode = "/V";
const char* const kReportName = "TWINEX.OUT";

// ---------------------------------------------------------------------------------------------
// The baseline: the job done as plainly as it reads. For each record every history file is
// opened, read whole and searched; the key line is appended with its own open, write and close;
// a report block is appended with its own open and close; a hold is written at once. The hosts
// here have no list files, so nothing is excluded or exempt.

[[noreturn]] void fail_call(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

bool file_exists(const std::string& name) {
  struct stat info {};
  return ::stat(name.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string read_whole(const std::string& name) {
  const int fd = ::open(name.c_str(), O_RDONLY);
  if (fd < 0) fail_call("open " + name);
  struct stat info {};
  if (::fstat(fd, &info) != 0) fail_call("fstat " + name);
  std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (got < 0) fail_call("read " + name);
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  bytes.resize(done);
  ::close(fd);
  return bytes;
}

void write_all(int fd, std::string_view bytes, const std::string& name) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) fail_call("write " + name);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Appends bytes to the file (created when missing) and returns its length afterwards.
long append_to(const std::string& name, std::string_view bytes) {
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
  if (fd < 0) fail_call("open " + name);
  write_all(fd, bytes, name);
  struct stat info {};
  if (::fstat(fd, &info) != 0) fail_call("fstat " + name);
  ::close(fd);
  return static_cast<long>(info.st_size);
}

void write_new(const std::string& name, std::string_view bytes) {
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) fail_call("open " + name);
  write_all(fd, bytes, name);
  ::close(fd);
}

std::string trim_left_spaces(std::string s) {
  s.erase(0, std::min(s.find_first_not_of(' '), s.size()));
  return s;
}

std::string counted(const std::string& record, std::size_t length_at, std::size_t width) {
  const auto length = static_cast<unsigned char>(record[length_at]);
  return record.substr(length_at + 1, std::min<std::size_t>(length, width));
}

// The date and time as the report shows them: mm-dd-yyyy at hh:mm:ss.
std::string date_and_time() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  localtime_r(&now, &parts);
  char buf[32];
  std::strftime(buf, sizeof buf, "%m-%d-%Y at %H:%M:%S", &parts);
  return buf;
}

void baseline_run(const std::string& mode) {
  std::string sign;
  std::string index_name;
  {
    const std::string parms = read_whole("PARMS.ZQ");
    std::size_t at = 0;
    while (at < parms.size()) {
      std::size_t end = parms.find("\r\n", at);
      if (end == std::string::npos) end = parms.size();
      const std::string line = parms.substr(at, end - at);
      const std::string value = line.substr(std::min(line.find('=') + 1, line.size()));
      if (line.rfind("ZQ_SIGN", 0) == 0) sign = value;
      if (line.rfind("MSG_FILE", 0) == 0) index_name = value;
      at = end + 2;
    }
  }
  double last_checked = 2;
  if (file_exists("LAST.DUP")) last_checked = std::atof(read_whole("LAST.DUP").c_str());
  const int run_mode = mode.find("/V") != std::string::npos   ? 2
                       : mode.find("/H") != std::string::npos ? 1
                                                              : 0;

  write_new(kReportName, "SP " + sign + " < " + sign + "\r\nTwinex Files found report >\r\n\r\n");

  const int index = ::open(index_name.c_str(), O_RDWR);
  if (index < 0) fail_call("open " + index_name);
  struct stat info {};
  if (::fstat(index, &info) != 0) fail_call("fstat " + index_name);
  const long records = static_cast<long>(info.st_size) / kRecordBytes;
  double new_checkpoint = last_checked;
  bool first = false;
  std::string record(static_cast<std::size_t>(kRecordBytes), '\0');
  for (long r = records; r >= 2; --r) {
    const off_t at = static_cast<off_t>(r - 1) * kRecordBytes;
    if (::pread(index, record.data(), record.size(), at) != kRecordBytes) fail_call("pread");
    if (static_cast<unsigned char>(record[3]) > 33) continue;
    const long number =
        static_cast<unsigned char>(record[0]) + 256L * static_cast<unsigned char>(record[1]);
    const std::string to = counted(record, 9, 6);
    if (!first) {
      new_checkpoint = static_cast<double>(number);
      first = true;
    }
    if (!(static_cast<double>(number) > last_checked)) break;
    const std::string from = counted(record, 60, 6);
    if (from == sign && to == sign) continue;
    const char type = static_cast<char>(std::toupper(static_cast<unsigned char>(record[2])));
    if (type == ' ') continue;  // the type exclusion text is a single space without NOTYPE.DUP
    const std::string msg_text = std::to_string(number);
    const std::string subject = counted(record, 143, 128);
    const std::string key = to + " < " + from + " = " + subject;

    std::vector<std::string> hits;
    for (int i = kHistoryFileCount; i >= 1; --i) {
      const std::string name = "TWINEX.D" + std::to_string(i);
      if (!file_exists(name)) continue;
      const std::string x = read_whole(name);
      for (std::size_t p = x.find(key, 4); p != std::string::npos; p = x.find(key, p + 1)) {
        if (p >= 5 && hits.size() < 20) hits.push_back(trim_left_spaces(x.substr(p - 5, 5)));
      }
    }
    std::string padded = "    " + msg_text;
    const std::string line = padded.substr(padded.size() - 5) + key + "\r\n";
    if (append_to("TWINEX.D5", line) > kHistoryLimit) {
      if (file_exists("TWINEX.D1") && ::unlink("TWINEX.D1") != 0) fail_call("unlink");
      for (int k = 2; k <= kHistoryFileCount; ++k) {
        const std::string name = "TWINEX.D" + std::to_string(k);
        const std::string lower = "TWINEX.D" + std::to_string(k - 1);
        if (file_exists(name) && ::rename(name.c_str(), lower.c_str()) != 0) fail_call("rename");
      }
    }

    if (hits.empty()) continue;
    if (run_mode != 0) {
      if (::pread(index, record.data(), record.size(), at) != kRecordBytes) fail_call("pread");
      if (run_mode == 1) {
        record[3] = static_cast<char>(record[3] + 1);
        record[4] = 0;
      } else {
        record[4] = 1;
      }
      record[142] = static_cast<char>(199);
      if (::pwrite(index, record.data(), record.size(), at) != kRecordBytes) fail_call("pwrite");
    }
    std::string block = "\r\nMsg. #" + msg_text + " Possible " + std::to_string(hits.size()) +
                        " dupe(s) found by Twinex on " + date_and_time() + " with\r\n";
    for (const std::string& hit : hits) block += "Msg. #" + hit + " " + key + "\r\n";
    block += "\r\n";
    append_to(kReportName, block);
  }
  ::close(index);

  write_new("LAST.DUP", " " + std::to_string(static_cast<long>(new_checkpoint)) + "\r\n");
  if (append_to(kReportName, "") < 60 && ::unlink(kReportName) != 0) fail_call("unlink");
}

// ---------------------------------------------------------------------------------------------
// Processes and timing

using Clock = std::chrono::steady_clock;

struct Timed {
  double seconds = 0;
  long peak_kib = 0;
  int status = -1;
};

Timed reap(pid_t pid, Clock::time_point start) {
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) fail_call("wait4");
  }
  Timed t;
  t.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  t.peak_kib = usage.ru_maxrss;
  t.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return t;
}

// Runs work in a child process; its exit status is 0 when work returned without throwing.
Timed in_child(const std::function<void()>& work) {
  std::fflush(nullptr);
  const Clock::time_point start = Clock::now();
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
  return reap(pid, start);
}

void redirect(int fd, const char* path, int flags) {
  const int opened = ::open(path, flags, 0666);
  if (opened < 0 || ::dup2(opened, fd) < 0) ::_exit(126);
  ::close(opened);
}

Timed run_program(const std::string& program, const fs::path& dir, const fs::path& errors) {
  std::fflush(nullptr);
  const Clock::time_point start = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) fail_call("fork");
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    redirect(STDIN_FILENO, "/dev/null", O_RDONLY);
    redirect(STDOUT_FILENO, "/dev/null", O_WRONLY);
    redirect(STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
    char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(kMode), nullptr};
    ::execv(program.c_str(), argv);
    ::_exit(127);
  }
  return reap(pid, start);
}

// The program on a pseudo-terminal of 80 by 25: its cursor report is answered as a terminal
// would (cursor at the start of row 24), and everything it shows is read as it comes.
Timed run_on_terminal(const std::string& program, const fs::path& dir, long& shown_bytes) {
  std::fflush(nullptr);
  winsize size{};
  size.ws_row = 25;
  size.ws_col = 80;
  int master = -1;
  const Clock::time_point start = Clock::now();
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) fail_call("forkpty");
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    // A terminal type that draws the screen, whatever the benchmark was started under.
    ::setenv("TERM", "xterm", 1);
    char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(kMode), nullptr};
    ::execv(program.c_str(), argv);
    ::_exit(127);
  }
  const std::string_view request = "\x1b[6n";
  std::string window;
  bool answered = false;
  shown_bytes = 0;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO once the program has closed the terminal
    shown_bytes += n;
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
  Timed t = reap(pid, start);
  ::close(master);
  if (!answered) t.status = 125;
  return t;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void fresh_copy(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive);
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

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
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
    throw std::runtime_error("files differ: the program left" + list);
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

struct Options {
  std::vector<long> sizes{1000, 8000, 65535};
  int repeats = 5;
  int baseline_repeats = 3;
  std::string program = TWINEX_BINARY;
  fs::path work;
  bool keep = false;
  bool terminal = true;
  uint64_t seed = twinex::bench::kDefaultSeed;
};

constexpr std::string_view kUsage =
    "Usage: twinex_bench_whole_run [--sizes N,N,...] [--repeat N] [--baseline-repeat N]\n"
    "                              [--program PATH] [--work DIR] [--keep] [--no-terminal]\n"
    "Times whole runs of the program against the baseline; exit status 0 when every run's files\n"
    "equal the baseline's and every target is met, 1 when files differ, 2 when a target is\n"
    "missed.\n";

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
    } else if (a == "--repeat") {
      o.repeats = std::stoi(value());
    } else if (a == "--baseline-repeat") {
      o.baseline_repeats = std::stoi(value());
    } else if (a == "--program") {
      o.program = value();
    } else if (a == "--work") {
      o.work = value();
    } else if (a == "--keep") {
      o.keep = true;
    } else if (a == "--no-terminal") {
      o.terminal = false;
    } else {
      throw std::invalid_argument("unknown argument " + std::string(a));
    }
  }
  for (const long n : o.sizes) {
    if (n < 1 || n > twinex::bench::kLargestIndex)
      throw std::invalid_argument("sizes are 1 to 65535");
  }
  if (o.repeats < 1 || o.baseline_repeats < 1) throw std::invalid_argument("repeats from 1");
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

struct Row {
  long records = 0;
  double baseline = 0;
  double program = 0;
  long peak_kib = 0;
};

int bench(const Options& o) {
  fs::path work = o.work;
  if (work.empty()) {
    std::string pattern = (fs::temp_directory_path() / "twinex-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) fail_call("mkdtemp");
    work = pattern;
  }
  fs::create_directories(work);
  std::printf(
      "twinex whole-run benchmark: mode %s, no checkpoint, output to /dev/null;\n"
      "median of %d program runs and %d baseline runs per size\n"
      "machine: %s\n\n",
      kMode, o.repeats, o.baseline_repeats, machine().c_str());

  bool same = true;
  std::vector<Row> rows;
  double terminal_ratio = 0;
  double terminal_time = 0;
  long terminal_bytes = 0;
  long terminal_records = 0;
  for (const long records : o.sizes) {
    const fs::path case_dir = work / ("case-" + std::to_string(records));
    const fs::path host = case_dir / "host";
    const fs::path run = case_dir / "run";
    const fs::path expected = case_dir / "expected";
    const fs::path errors = case_dir / "program.err";
    fs::remove_all(case_dir);
    fs::create_directories(case_dir);
    if (in_child([&] {
          twinex::fixture::write_host(host, twinex::bench::make_case(records, o.seed));
        }).status) {
      throw std::runtime_error("cannot build the host for " + std::to_string(records));
    }

    auto check = [&](const char* what) {
      const Timed c = in_child([&] { compare_directories(expected, run); });
      if (c.status != 0) {
        std::fprintf(stderr, "%s, %ld records: files differ from the first baseline run's\n", what,
                     records);
        same = false;
      }
    };
    Row row;
    row.records = records;
    std::vector<double> times;
    for (int i = 0; i < o.baseline_repeats; ++i) {
      fresh_copy(host, run);
      const Timed t = in_child([&] {
        if (::chdir(run.c_str()) != 0) fail_call("chdir");
        baseline_run(kMode);
      });
      if (t.status != 0) throw std::runtime_error("the baseline failed");
      times.push_back(t.seconds);
      if (i == 0) {
        fs::remove_all(expected);
        fs::rename(run, expected);
      } else {
        check("baseline");
      }
    }
    row.baseline = median(times);

    // The pseudo-terminal runs of the largest case alternate with its plain runs, so that both
    // meet the machine in the same state.
    const bool on_terminal_too = o.terminal && records == o.sizes.back();
    times.clear();
    std::vector<double> terminal_times;
    for (int i = 0; i < o.repeats; ++i) {
      fresh_copy(host, run);
      const Timed t = run_program(o.program, run, errors);
      if (t.status != 0) {
        throw std::runtime_error("the program ended with status " + std::to_string(t.status) +
                                 " (see " + errors.string() + ")");
      }
      times.push_back(t.seconds);
      row.peak_kib = std::max(row.peak_kib, t.peak_kib);
      check("program");
      if (!on_terminal_too) continue;
      fresh_copy(host, run);
      const Timed shown = run_on_terminal(o.program, run, terminal_bytes);
      if (shown.status != 0) {
        throw std::runtime_error("the program on a terminal ended with status " +
                                 std::to_string(shown.status));
      }
      terminal_times.push_back(shown.seconds);
      check("program on a terminal");
    }
    row.program = median(times);
    if (on_terminal_too) {
      terminal_time = median(terminal_times);
      terminal_ratio = terminal_time / row.program;
      terminal_records = records;
    }
    rows.push_back(row);
    fs::remove_all(run);
  }

  std::printf("\n%9s %12s %12s %8s %12s %10s\n", "records", "baseline s", "program s", "ratio",
              "us/record", "peak MiB");
  for (const Row& r : rows) {
    std::printf("%9ld %12.3f %12.4f %8.1f %12.2f %10.1f\n", r.records, r.baseline, r.program,
                r.baseline / r.program, 1e6 * r.program / static_cast<double>(r.records),
                static_cast<double>(r.peak_kib) / 1024.0);
  }
  if (terminal_records > 0) {
    std::printf(
        "\npseudo-terminal, %ld records: %.4f s, %.2f times the run with output not on a "
        "terminal (%ld bytes shown)\n",
        terminal_records, terminal_time, terminal_ratio, terminal_bytes);
  }

  bool met = true;
  auto target = [&](const char* what, bool ok, double value, const char* unit) {
    std::printf("  %-52s %8.2f%s  %s\n", what, value, unit, ok ? "met" : "MISSED");
    met = met && ok;
  };
  auto find_row = [&](long n) -> const Row* {
    for (const Row& r : rows) {
      if (r.records == n) return &r;
    }
    return nullptr;
  };
  std::printf("\ntargets:\n");
  const Row* big = find_row(65535);
  const Row* small = find_row(1000);
  if (big != nullptr) {
    target("65535 records: times faster than the baseline (>= 20)",
           big->baseline / big->program >= 20, big->baseline / big->program, "x");
    target("65535 records: peak memory (< 16 MiB)", big->peak_kib < 16 * 1024,
           static_cast<double>(big->peak_kib) / 1024.0, " MiB");
  }
  if (big != nullptr && small != nullptr) {
    const double per_big = big->program / static_cast<double>(big->records);
    const double per_small = small->program / static_cast<double>(small->records);
    target("time per record, 65535 over 1000 (<= 1.5)", per_big <= 1.5 * per_small,
           per_big / per_small, "");
  }
  if (terminal_records == 65535) {
    target("pseudo-terminal over not a terminal (<= 1.2)", terminal_ratio <= 1.2, terminal_ratio,
           "");
  }
  std::printf("files after every run equal the baseline's: %s\n", same ? "yes" : "NO");

  if (!o.keep) {
    fs::remove_all(work);
  } else {
    std::printf("hosts and results kept in %s\n", work.c_str());
  }
  if (!same) return 1;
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
