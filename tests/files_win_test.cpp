// The Windows file layer: the system's errors as the run's numbers, replacing a file that exists
// (and one another program holds open for a moment), bytes kept as they are, names as the
// directory holds them, native drive letters, one file under two spellings, and the directory's
// lock between two processes, which a Ctrl+C ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "child_run.hpp"
#include "prim/channels.hpp"
#include "prim/error.hpp"
#include "prim/files.hpp"
#include "prim/files_win.hpp"
#include "test_support.hpp"

namespace twinex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildRun;
using testing::raised;
using testing::ScratchDir;

TEST(WindowsErrors, MapOntoTheErrorTable) {
  const struct {
    DWORD code;
    int number;
  } cases[] = {
      {ERROR_SHARING_VIOLATION, err::kPermissionDenied},
      {ERROR_LOCK_VIOLATION, err::kPermissionDenied},
      {ERROR_ACCESS_DENIED, err::kAccessError},
      {ERROR_WRITE_PROTECT, err::kAccessError},
      {ERROR_PATH_NOT_FOUND, err::kPathNotFound},
      {ERROR_INVALID_DRIVE, err::kPathNotFound},
      {ERROR_DISK_FULL, err::kDiskFull},
      {ERROR_HANDLE_DISK_FULL, err::kDiskFull},
      {ERROR_FILE_EXISTS, err::kFileExists},
      {ERROR_ALREADY_EXISTS, err::kFileExists},
      {ERROR_TOO_MANY_OPEN_FILES, err::kTooManyFiles},
      {ERROR_INVALID_NAME, err::kBadFileName},
      {ERROR_NOT_ENOUGH_MEMORY, err::kOutOfMemory},
      {ERROR_CRC, err::kDeviceIo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(error_for_errno(errno_for_system_error(c.code), err::kFileNotFound), c.number);
  }
  // A missing file is whatever the caller counts it as.
  for (const int not_found : {err::kFileNotFound, err::kPathNotFound}) {
    EXPECT_EQ(error_for_errno(errno_for_system_error(ERROR_FILE_NOT_FOUND), not_found), not_found);
  }
}

TEST(WindowsNames, BytesBelow128AreTheSameCharacters) {
  EXPECT_EQ(wide_name("C:\\BBS\\MAIL.DAT"), L"C:\\BBS\\MAIL.DAT");
  EXPECT_EQ(narrow_name(L"TWINEX.D5"), "TWINEX.D5");
  const std::string ansi = "MAIL\xC4.DAT";  // a byte of the ANSI code page survives a round trip
  EXPECT_EQ(narrow_name(wide_name(ansi)), ansi);
}

class WindowsFiles : public ::testing::Test {
 protected:
  int open(const std::string& name, int flags) {
    const int fd = native.open(name, flags, 0666);
    EXPECT_GE(fd, 0) << name;
    return fd;
  }
  ScratchDir dir;
  NativeFileSystem native;
  Channels files{native};
};

TEST_F(WindowsFiles, ARenameReplacesAFileThatExists) {
  dir.write("TWINEX.$$$", "new\r\n");
  dir.write("TWINEX.OUT", "old\r\n");
  EXPECT_EQ(native.rename("TWINEX.$$$", "TWINEX.OUT"), 0);
  EXPECT_EQ(dir.read("TWINEX.OUT"), "new\r\n");
  EXPECT_FALSE(dir.has("TWINEX.$$$"));
  // As the run replaces its files: a draft moved over the file it stands for.
  dir.write("LAST.$$$", " 4712\r\n");
  dir.write("LAST.DUP", " 4700\r\n");
  EXPECT_EQ(raised([&] { files.replace(Text("LAST.$$$"), Text("LAST.DUP")); }), 0);
  EXPECT_EQ(dir.read("LAST.DUP"), " 4712\r\n");
}

// A file opened without following links is the file itself; a device is no regular file.
TEST_F(WindowsFiles, AFileOpensNotFollowedAndADeviceIsNoFile) {
  dir.write("PLAIN.TXT", "plain\r\n");
  FileInfo info;
  ASSERT_EQ(native.lstat("PLAIN.TXT", info), 0);
  EXPECT_TRUE(info.is_regular);
  EXPECT_FALSE(info.is_symlink);
  const int fd = open("PLAIN.TXT", O_RDWR | kOpenNoFollow);
  ASSERT_EQ(native.fstat(fd, info), 0);
  EXPECT_TRUE(info.is_regular);
  native.close(fd);
  const int device = open("NUL", O_RDONLY);
  ASSERT_EQ(native.fstat(device, info), 0);
  EXPECT_FALSE(info.is_regular);
  native.close(device);
  EXPECT_EQ(raised([&] { files.open(Text("NUL"), 1, OpenMode::kInput); }), err::kAccessError);
}

// A link at a name the run writes is refused, never followed. Where this process may make no
// link (an account without the privilege, or Wine), there is none to refuse.
TEST_F(WindowsFiles, ALinkAtANameIsRefusedNotFollowed) {
  dir.write("VICTIM.TXT", "precious\r\n");
  constexpr DWORD kUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  const bool made = ::CreateSymbolicLinkW(L"LINK.TXT", L"VICTIM.TXT", kUnprivileged) != 0;
  const DWORD attributes = ::GetFileAttributesW(L"LINK.TXT");
  if (!made || attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    GTEST_SKIP() << "this system made no link that it shows as one (Wine keeps a link of its "
                    "own host's kind, which it follows)";
  }
  FileInfo info;
  ASSERT_EQ(native.lstat("LINK.TXT", info), 0);
  EXPECT_TRUE(info.is_symlink);
  EXPECT_EQ(native.open("LINK.TXT", O_WRONLY | O_TRUNC | kOpenNoFollow, 0666), -ELOOP);
  EXPECT_EQ(raised([&] { files.open(Text("LINK.TXT"), 1, OpenMode::kAppend); }), err::kAccessError);
  EXPECT_EQ(dir.read("VICTIM.TXT"), "precious\r\n");
}

// The target open without delete sharing, as a virus scanner or a backup may hold it.
HANDLE hold_unshared(const fs::path& path) {
  return ::CreateFileW(path.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

TEST_F(WindowsFiles, AReplaceWaitsBrieflyForAProgramThatHoldsTheTarget) {
  dir.write("TWINEX.$$$", "new\r\n");
  dir.write("TWINEX.OUT", "old\r\n");
  const HANDLE held = hold_unshared(dir / "TWINEX.OUT");
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  std::thread release([held] {
    std::this_thread::sleep_for(200ms);
    ::CloseHandle(held);
  });
  const int rc = native.rename("TWINEX.$$$", "TWINEX.OUT");
  release.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(dir.read("TWINEX.OUT"), "new\r\n");

  // Held for good: the replace gives up as a sharing violation, and both files stay.
  dir.write("TWINEX.$$$", "newer\r\n");
  const HANDLE kept = hold_unshared(dir / "TWINEX.OUT");
  ASSERT_NE(kept, INVALID_HANDLE_VALUE);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(raised([&] { files.replace(Text("TWINEX.$$$"), Text("TWINEX.OUT")); }),
            err::kPermissionDenied);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ::CloseHandle(kept);
  EXPECT_EQ(dir.read("TWINEX.OUT"), "new\r\n");
  EXPECT_EQ(dir.read("TWINEX.$$$"), "newer\r\n");
}

TEST_F(WindowsFiles, BytesAreWrittenAndReadAsTheyAre) {
  const std::string bytes = std::string(
                                "A\r\nB\nC\x1A"
                                "D\r\r\n",
                                10) +
                            std::string(1, '\0');
  const int fd = open("BYTES.DAT", O_RDWR | O_CREAT | O_TRUNC);
  ASSERT_EQ(native.pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<long>(bytes.size()));
  std::string back(64, '\0');
  ASSERT_EQ(native.pread(fd, back.data(), back.size(), 0), static_cast<long>(bytes.size()));
  back.resize(bytes.size());
  EXPECT_EQ(back, bytes) << "a Ctrl-Z ended the read or a line end was changed";
  EXPECT_EQ(native.pread(fd, back.data(), back.size(), 1000), 0) << "past the end";
  EXPECT_EQ(native.close(fd), 0);
  EXPECT_EQ(dir.read("BYTES.DAT"), bytes);
  // A line written through the channels ends in exactly one CR LF.
  files.open(Text("LINES.TXT"), 1, OpenMode::kOutput);
  files.write_line(1, Text("ONE"));
  files.close(1);
  EXPECT_EQ(dir.read("LINES.TXT"), "ONE\r\n");
}

TEST_F(WindowsFiles, TruncateAndIdentity) {
  const int fd = open("SIZE.DAT", O_RDWR | O_CREAT);
  ASSERT_EQ(native.pwrite(fd, "0123456789", 10, 0), 10);
  EXPECT_EQ(native.truncate(fd, 4), 0);
  FileInfo by_handle;
  ASSERT_EQ(native.fstat(fd, by_handle), 0);
  EXPECT_EQ(by_handle.size, 4);
  EXPECT_TRUE(by_handle.is_regular);
  EXPECT_EQ(native.sync(fd), 0);
  EXPECT_EQ(native.close(fd), 0);
  FileInfo by_name;
  ASSERT_EQ(native.stat("size.dat", by_name), 0);
  EXPECT_EQ(by_name.entry_name, "SIZE.DAT");
  EXPECT_EQ(by_name.volume, by_handle.volume);
  EXPECT_EQ(by_name.file_id, by_handle.file_id);
  EXPECT_NE(by_name.file_id, 0U);
  EXPECT_EQ(native.close(fd), -EBADF) << "a descriptor is closed once";
}

TEST_F(WindowsFiles, NamesComeBackAsTheDirectoryHoldsThem) {
  dir.write("Mail.Dat", "");
  dir.write("host/Deep/x.txt", "");
  const struct {
    const char* name;
    const char* path;
    bool found;
  } cases[] = {
      {"MAIL.DAT", "Mail.Dat", true},
      {"mail.dat", "Mail.Dat", true},
      {"HOST\\DEEP\\X.TXT", "host\\Deep\\x.txt", true},  // as Windows writes a path
      {"NEW.DAT", "NEW.DAT", false},                     // a missing name stands as given
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ResolvedName r = resolve_name(native, Text(c.name), process_environment);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.found, c.found);
  }
}

TEST_F(WindowsFiles, DriveLettersAreTheDrives) {
  dir.write("host/mail.dat", "");
  dir.write("elsewhere/host/mail.dat", "");
  const fs::path real = fs::canonical(dir.path());
  const std::string drive = real.root_name().string();  // "C:"
  ASSERT_EQ(drive.size(), 2U);
  const std::string on_drive = drive + "\\" + real.relative_path().string() + "\\HOST\\MAIL.DAT";
  const EnvLookup none = [](const std::string&) { return std::optional<std::string>(); };
  const ResolvedName native_drive = resolve_name(native, Text(on_drive), none);
  EXPECT_TRUE(native_drive.found);
  EXPECT_TRUE(fs::equivalent(fs::path(native_drive.path).make_preferred(), real / "host/mail.dat"))
      << native_drive.path;
  // Drive-relative: the current directory of the drive.
  const ResolvedName relative = resolve_name(native, Text(drive + "HOST\\MAIL.DAT"), none);
  EXPECT_TRUE(relative.found) << relative.path;
  // TWINEX_DRIVE_X still names the directory that the letter stands for.
  const std::string letter(1, drive[0]);
  const EnvLookup moved = [&](const std::string& name) -> std::optional<std::string> {
    if (name == "TWINEX_DRIVE_" + letter) return (real / "elsewhere").string();
    return std::nullopt;
  };
  const ResolvedName overridden = resolve_name(native, Text(letter + ":\\HOST\\MAIL.DAT"), moved);
  EXPECT_TRUE(overridden.found);
  EXPECT_TRUE(
      fs::equivalent(fs::path(overridden.path).make_preferred(), real / "elsewhere/host/mail.dat"))
      << overridden.path;
}

TEST_F(WindowsFiles, TwoSpellingsOfOneFileAreOneOpenFile) {
  dir.write("MAIL.DAT", std::string(272, ' '));
  files.open(Text("MAIL.DAT"), 1, OpenMode::kRandom, 272);
  EXPECT_EQ(raised([&] { files.open(Text("mail.dat"), 2, OpenMode::kOutput); }),
            err::kFileAlreadyOpen);
  EXPECT_EQ(raised([&] { files.remove(Text("Mail.Dat")); }), err::kFileAlreadyOpen);
  files.close(1);
  EXPECT_EQ(raised([&] { files.open(Text("mail.dat"), 2, OpenMode::kInput); }), 0);
  files.close(2);
}

TEST_F(WindowsFiles, ADirectoryOpensAndItsLockIsHadOnce) {
  const int fd = native.open(".", O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  FileInfo info;
  ASSERT_EQ(native.fstat(fd, info), 0);
  EXPECT_TRUE(info.is_directory);
  EXPECT_EQ(native.open(".", O_RDWR, 0), -EISDIR);
  EXPECT_EQ(native.lock_exclusive(fd, -1), 0);
  // Another thread of the process waits until the holder lets go.
  bool had = false;
  std::thread other([&] {
    const int other_fd = native.open(dir.path().string(), O_RDONLY, 0);
    had = native.lock_exclusive(other_fd, -1) == 0;
    native.close(other_fd);
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(had);
  EXPECT_EQ(native.close(fd), 0);
  other.join();
  EXPECT_TRUE(had);
  EXPECT_EQ(raised([&] { files.open(Text("."), 1, OpenMode::kInput); }), err::kAccessError);
}

TEST(WindowsDirectoryLock, ARunWaitsForTheLockThenDoesItsWork) {
  ScratchDir dir;
  const auto waiting_dir = dir / "waiting";
  fixture::write_host(waiting_dir, fixture::parse_host(testing::kSmallHost));
  const testing::Files before = testing::snapshot(waiting_dir);

  testing::HeldDirectoryLock lock(waiting_dir);
  ASSERT_TRUE(lock.held());
  ChildRun run(waiting_dir, "/V");
  ASSERT_TRUE(run.started());
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(run.poll().has_value()) << "the run did not wait for the lock";
  EXPECT_EQ(testing::names_differing(testing::snapshot(waiting_dir), before),
            std::vector<std::string>{})
      << "the run wrote while waiting";
  EXPECT_EQ(run.out(), "") << "the run showed its start line while waiting";

  lock.release();
  EXPECT_EQ(run.wait(60s).value_or(-1), 0);
  EXPECT_NE(run.out().find("3 Files processed"), std::string::npos) << run.out();
  EXPECT_EQ(fixture::read_file(waiting_dir / "LAST.DUP"), " 4711\r\n");
}

}  // namespace
}  // namespace twinex
