// ChildRun on Windows: CreateProcessW in a process group of its own, so that a console control
// event can be sent to the run alone, standard input NUL, standard output and error to files
// (by default beside the directory) or a console; see child_run.hpp.
#pragma once

#include <fcntl.h>
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "child_output.hpp"
#include "host_builder.hpp"
#include "prim/files.hpp"
#include "prim/text.hpp"

namespace twinex::testing {

// How a ChildRun starts its program. Standard input is NUL; standard output and error go to the
// files named (by default files beside the directory), or with a console screen buffer (an
// inheritable handle) to that console.
struct ChildOptions {
  std::string binary = TWINEX_BINARY;
  HANDLE console = nullptr;
  std::string out_to{};  // empty: the file beside the directory
  std::string err_to{};
};

class ChildRun {
 public:
  // arguments: the command line after the program's name, as it would be typed; a program on
  // Windows gets its command line as one text. The program is the built twinex unless another
  // is named.
  ChildRun(const std::filesystem::path& dir, const std::string& arguments, HANDLE console = nullptr,
           const std::string& binary = TWINEX_BINARY)
      : ChildRun(dir, arguments, ChildOptions{.binary = binary, .console = console}) {}

  ChildRun(const std::filesystem::path& dir, const std::string& arguments,
           const ChildOptions& options)
      : output_(dir, options.out_to, options.err_to) {
    const HANDLE console = options.console;
    const HANDLE in = inheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);
    const HANDLE out = console != nullptr
                           ? duplicate(console)
                           : inheritable(std::filesystem::path(output_.out_path()).wstring(),
                                         GENERIC_WRITE, CREATE_ALWAYS);
    const HANDLE err = console != nullptr
                           ? duplicate(console)
                           : inheritable(std::filesystem::path(output_.err_path()).wstring(),
                                         GENERIC_WRITE, CREATE_ALWAYS);
    std::wstring command = L"\"" + std::filesystem::path(options.binary).wstring() + L"\"";
    if (!arguments.empty()) command += L" " + std::filesystem::path(arguments).wstring();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION started{};
    const std::wstring where = dir.wstring();
    started_at_ = std::chrono::steady_clock::now();
    if (in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE &&
        ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NEW_PROCESS_GROUP,
                         nullptr, where.c_str(), &startup, &started)) {
      ::CloseHandle(started.hThread);
      process_ = started.hProcess;
      pid_ = started.dwProcessId;
    }
    for (const HANDLE h : {in, out, err}) {
      if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    }
  }

  ~ChildRun() {
    if (process_ != nullptr) {
      if (!status_) {
        ::TerminateProcess(process_, 137);
        ::WaitForSingleObject(process_, INFINITE);
      }
      ::CloseHandle(process_);
    }
  }
  ChildRun(const ChildRun&) = delete;
  ChildRun& operator=(const ChildRun&) = delete;

  // The process id, which is also the id of the run's process group.
  DWORD pid() const { return pid_; }
  bool started() const { return process_ != nullptr; }

  // The exit status once the child has ended; nullopt while it runs.
  std::optional<int> poll() {
    if (!status_ && process_ != nullptr && ::WaitForSingleObject(process_, 0) == WAIT_OBJECT_0) {
      DWORD code = 0;
      ::GetExitCodeProcess(process_, &code);
      status_ = static_cast<int>(code);
    }
    return status_;
  }

  // Waits for the end; a child still running at the deadline gives nullopt (and is ended when
  // the object goes).
  std::optional<int> wait(std::chrono::milliseconds limit) {
    if (process_ != nullptr && !status_) {
      ::WaitForSingleObject(process_, static_cast<DWORD>(limit.count()));
    }
    return poll();
  }

  // Waits for the end with no limit and no polling, so that the time it gives is exact; the one
  // wait of a run that is timed. The resource use is the system's account of the process
  // (GetProcessTimes, and the peak working set of GetProcessMemoryInfo); a peak the system no
  // longer gives once the process has ended (Wine gives none) stays 0.
  ChildEnd finish() {
    ChildEnd end;
    if (process_ == nullptr || status_) {
      end.status = status_.value_or(-1);
      return end;
    }
    if (::WaitForSingleObject(process_, INFINITE) != WAIT_OBJECT_0) return end;
    end.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_at_).count();
    end.status = poll().value_or(-1);
    FILETIME created{};
    FILETIME exited{};
    FILETIME kernel{};
    FILETIME user{};
    if (::GetProcessTimes(process_, &created, &exited, &kernel, &user)) {
      end.user = seconds_of(user);
      end.system = seconds_of(kernel);
    }
    PROCESS_MEMORY_COUNTERS memory{};
    if (::GetProcessMemoryInfo(process_, &memory, sizeof memory)) {
      end.peak_kib = static_cast<long>(memory.PeakWorkingSetSize / 1024);
    }
    return end;
  }

  std::string out() const { return output_.out(); }
  std::string err() const { return output_.err(); }

 private:
  // A FILETIME of processor time counts 100-nanosecond ticks.
  static double seconds_of(const FILETIME& t) {
    const auto ticks = (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    return 1e-7 * static_cast<double>(ticks);
  }
  static HANDLE duplicate(HANDLE handle) {
    HANDLE copy = INVALID_HANDLE_VALUE;
    ::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, TRUE,
                      DUPLICATE_SAME_ACCESS);
    return copy;
  }
  static HANDLE inheritable(const std::wstring& name, DWORD access, DWORD disposition) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return ::CreateFileW(name.c_str(), access,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                         disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  }

  ChildOutput output_;
  std::chrono::steady_clock::time_point started_at_;
  HANDLE process_ = nullptr;
  DWORD pid_ = 0;
  std::optional<int> status_;
};

// The directory's lock held by the test, under another spelling of the directory's path, as a
// run in another session would hold it.
class HeldDirectoryLock {
 public:
  explicit HeldDirectoryLock(const std::filesystem::path& dir) {
    const std::string spelling = upper(Text(std::filesystem::canonical(dir).string())).str();
    fd_ = native_.open(spelling, O_RDONLY, 0);
    if (fd_ >= 0 && native_.lock_exclusive(fd_, -1) != 0) release();
  }
  ~HeldDirectoryLock() { release(); }
  HeldDirectoryLock(const HeldDirectoryLock&) = delete;
  HeldDirectoryLock& operator=(const HeldDirectoryLock&) = delete;
  bool held() const { return fd_ >= 0; }
  void release() {
    if (fd_ >= 0) native_.close(fd_);
    fd_ = -1;
  }

 private:
  NativeFileSystem native_;
  int fd_ = -1;
};

}  // namespace twinex::testing
