// ChildRun on POSIX: fork and exec, optionally on a pseudo-terminal; see child_run.hpp.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "child_output.hpp"
#include "host_builder.hpp"

namespace twinex::testing {

// The exit status of an ended child, or 128 + the signal that killed it.
inline int exit_code(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

// This process's environment with TERM set to term, or without TERM when term is null, ready for
// execve: made before a fork, so that the child only has to pass it on.
class ChildEnvironment {
 public:
  explicit ChildEnvironment(const char* term) {
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (std::string_view(*entry).substr(0, 5) != "TERM=") strings_.emplace_back(*entry);
    }
    if (term != nullptr) strings_.push_back(std::string("TERM=") + term);
    for (std::string& s : strings_) pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
  }
  ChildEnvironment(const ChildEnvironment&) = delete;
  ChildEnvironment& operator=(const ChildEnvironment&) = delete;
  char** get() { return pointers_.data(); }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> pointers_;
};

// The words of a command line as a shell reads the simple ones the tests type: separated by
// spaces, a part in single quotes taken as it stands ("'/?'", "'/tmp/a b' host").
inline std::vector<std::string> command_words(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  bool quoted = false;
  for (const char c : line) {
    if (c == '\'') {
      quoted = !quoted;
      in_word = true;
    } else if (c == ' ' && !quoted) {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word.push_back(c);
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

// How a ChildRun starts its program. Without a terminal, standard input is /dev/null and
// standard output and error go to the files named (by default files beside the directory); with
// a terminal, the child gets it as its controlling terminal and as standard input, output and
// error, with TERM set to term (unset when term is null).
struct ChildOptions {
  std::string binary = TWINEX_BINARY;
  int terminal = -1;
  const char* term = "xterm";
  std::string out_to{};  // empty: the file beside the directory
  std::string err_to{};
};

// One run of a built program (twinex unless another is named) in dir, started at construction.
class ChildRun {
 public:
  // arguments: the command line after the program's name, as it would be typed.
  ChildRun(const std::filesystem::path& dir, const std::string& arguments, int terminal = -1,
           const std::string& binary = TWINEX_BINARY, const char* term = "xterm")
      : ChildRun(dir, command_words(arguments),
                 ChildOptions{.binary = binary, .terminal = terminal, .term = term}) {}

  // words: the arguments after the program's name, each passed as it stands.
  ChildRun(const std::filesystem::path& dir, std::vector<std::string> words,
           const ChildOptions& options)
      : output_(dir, options.out_to, options.err_to) {
    const std::string where = dir.string();
    const int terminal = options.terminal;
    std::vector<char*> argv{const_cast<char*>(options.binary.c_str())};
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    ChildEnvironment environment(terminal >= 0 ? options.term : std::getenv("TERM"));
    started_at_ = std::chrono::steady_clock::now();
    pid_ = ::fork();
    if (pid_ != 0) return;
    // The child: only calls that are safe between fork and exec.
    if (::chdir(where.c_str()) != 0) ::_exit(126);
    if (terminal >= 0) {
      ::setsid();
      if (::ioctl(terminal, TIOCSCTTY, 0) != 0) ::_exit(126);
      for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(terminal, fd);
    } else {
      const int in = ::open("/dev/null", O_RDONLY);
      const int out = ::open(output_.out_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open(output_.err_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in < 0 || out < 0 || err < 0) ::_exit(126);
      ::dup2(in, STDIN_FILENO);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
    }
    ::execve(options.binary.c_str(), argv.data(), environment.get());
    ::_exit(127);
  }

  ~ChildRun() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int ignored = 0;
      ::waitpid(pid_, &ignored, 0);
    }
  }
  ChildRun(const ChildRun&) = delete;
  ChildRun& operator=(const ChildRun&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }

  // The exit status once the child has ended; nullopt while it runs.
  std::optional<int> poll() {
    if (!status_ && pid_ > 0) {
      int wait_status = 0;
      if (::waitpid(pid_, &wait_status, WNOHANG) == pid_) status_ = exit_code(wait_status);
    }
    return status_;
  }

  // Waits for the end; a child still running at the deadline is killed and gives nullopt.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!poll()) {
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return status_;
  }

  // Waits for the end with no limit and no polling, so that the time it gives is exact; the one
  // wait of a run that is timed. The resource use is the kernel's account of the child (wait4).
  ChildEnd finish() {
    ChildEnd end;
    if (pid_ <= 0 || status_) {
      end.status = status_.value_or(-1);
      return end;
    }
    int wait_status = 0;
    rusage usage{};
    while (::wait4(pid_, &wait_status, 0, &usage) < 0) {
      if (errno != EINTR) return end;
    }
    end.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_at_).count();
    status_ = exit_code(wait_status);
    end.status = *status_;
    end.user = seconds_of(usage.ru_utime);
    end.system = seconds_of(usage.ru_stime);
    end.peak_kib = usage.ru_maxrss;
    return end;
  }

  std::string out() const { return output_.out(); }
  std::string err() const { return output_.err(); }

 private:
  static double seconds_of(const timeval& t) {
    return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec);
  }

  ChildOutput output_;
  std::chrono::steady_clock::time_point started_at_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace twinex::testing
