// Name lookup: the host's case-blind names and paths found on a file system that tells letter case
// apart, with drives standing for directories named in the environment.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fault_injection.hpp"
#include "prim/error.hpp"
#include "prim/files.hpp"
#include "test_support.hpp"

namespace twinex {
namespace {

namespace fs = std::filesystem;
using testing::raised;
using testing::ScratchDir;

EnvLookup environment(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

const EnvLookup kNoEnvironment = environment({});

class ResolveNameTest : public ::testing::Test {
 protected:
  ResolvedName resolve(const std::string& name, const EnvLookup& env = kNoEnvironment) {
    return resolve_name(native, Text(name), env);
  }
  // The error resolving name raises, or 0.
  int failure(const std::string& name, const EnvLookup& env = kNoEnvironment) {
    return raised([&] { resolve(name, env); });
  }

  ScratchDir dir;
  NativeFileSystem native;
};

TEST_F(ResolveNameTest, BareNamesInTheCurrentDirectory) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a file system that tells letter case apart: Windows holds one of "
                  "EXACT.DAT and exact.dat (files_win_test.cpp has the Windows lookup)";
#endif
  dir.write("EXACT.DAT", "");
  dir.write("exact.dat", "");
  dir.write("mail.dat", "");
  dir.write("mAil.dat", "");
  dir.write("Mail.dat", "");
  const struct {
    const char* name;
    const char* path;
    bool found;
  } cases[] = {
      {"EXACT.DAT", "EXACT.DAT", true},  // the exact name first
      {"exact.dat", "exact.dat", true},
      {"Exact.Dat", "EXACT.DAT", true},  // then the first case-blind match in sorted order
      {"MAIL.DAT", "Mail.dat", true},
      {"mail.dat", "mail.dat", true},
      {"MAIL.DAt", "Mail.dat", true},
      {"NEW.DAT", "NEW.DAT", false},  // a missing name stands as given
      {"new.dat", "new.dat", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ResolvedName r = resolve(c.name);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.found, c.found);
  }
}

TEST_F(ResolveNameTest, PathsWithEitherSeparator) {
  dir.write("host/mail.dat", "");
  dir.write("host/Deep/X.TXT", "");
  const std::string want = "host/mail.dat";
  for (const char* name : {"HOST\\MAIL.DAT", "HOST/MAIL.DAT", "host\\mail.dat", "Host/Mail.Dat",
                           "HOST\\\\MAIL.DAT", ".\\HOST\\MAIL.DAT"}) {
    SCOPED_TRACE(name);
    const ResolvedName r = resolve(name);
    EXPECT_TRUE(r.found);
    EXPECT_TRUE(fs::equivalent(r.path, want)) << r.path;
  }
  const ResolvedName deep = resolve("HOST\\DEEP/x.txt");
  EXPECT_TRUE(deep.found);
  EXPECT_TRUE(fs::equivalent(deep.path, "host/Deep/X.TXT")) << deep.path;

  const ResolvedName fresh = resolve("HOST\\NEW.DAT");
  EXPECT_FALSE(fresh.found);
  EXPECT_EQ(fresh.path, testing::shown_path("host/NEW.DAT"));  // as the system writes paths
}

TEST_F(ResolveNameTest, MissingDirectoriesRaise76) {
  dir.write("host/mail.dat", "");
  for (const char* name : {"NODIR\\MAIL.DAT", "HOST\\NODIR\\MAIL.DAT", "HOST\\MAIL.DAT\\X",
                           "/no-such-root-dir/MAIL.DAT"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(failure(name), err::kPathNotFound);
  }
  EXPECT_EQ(failure(""), err::kBadFileNumber);
}

// The scratch directory's absolute path with every component upper-cased that the directory above
// it holds under no other name differing only in case, so that the upper-cased name can only
// find it.
std::string upper_cased_where_unique(const fs::path& path) {
  std::string out;
  fs::path so_far = path.root_path();
  for (const fs::path& part : path.relative_path()) {
    const std::string name = part.string();
    const std::string upper_name = upper(Text(name)).str();
    int alike = 0;
    for (const auto& entry : fs::directory_iterator(so_far)) {
      if (upper(Text(entry.path().filename().string())).str() == upper_name) ++alike;
    }
    out += "/" + (alike == 1 ? upper_name : name);
    so_far /= part;
  }
  return out;
}

TEST_F(ResolveNameTest, ALeadingSeparatorStartsAtTheRoot) {
  dir.write("host/mail.dat", "");
  const fs::path real = fs::canonical(dir.path());
  // The path from the root of its drive on Windows: the drive comes from the current directory.
  const std::string rooted = "/" + real.relative_path().generic_string();
  std::string backslashed = rooted;
  for (char& c : backslashed) {
    if (c == '/') c = '\\';
  }
  const std::string upper_cased = upper_cased_where_unique(real);
  for (const std::string& name :
       {rooted + "/HOST/MAIL.DAT", backslashed + "\\HOST\\MAIL.DAT", upper_cased + "/HOST/MAIL.DAT",
        upper_cased + "\\HOST\\MAIL.DAT"}) {
    SCOPED_TRACE(name);
    const ResolvedName r = resolve(name);
    EXPECT_TRUE(r.found);
    // In backslashes: Wine takes a path that starts with a slash for one of the Unix host.
    EXPECT_TRUE(fs::equivalent(fs::path(r.path).make_preferred(), real / "host" / "mail.dat"))
        << r.path;
  }
  // Not the current directory: the same path without its leading separator is not found there.
  EXPECT_EQ(failure(backslashed.substr(1) + "\\HOST\\MAIL.DAT"), err::kPathNotFound);
}

TEST_F(ResolveNameTest, DrivesStandForTheirEnvironmentDirectory) {
  dir.write("drive/host/mail.dat", "");
  const std::string drive = (dir.path() / "drive").string();
  const EnvLookup env = environment({{"TWINEX_DRIVE_C", drive}});
  const fs::path want = fs::path(drive) / "host" / "mail.dat";
  for (const char* name :
       {"C:\\HOST\\MAIL.DAT", "C:HOST\\MAIL.DAT", "c:\\host\\mail.dat", "C:/HOST/MAIL.DAT"}) {
    SCOPED_TRACE(name);
    const ResolvedName r = resolve(name, env);
    EXPECT_TRUE(r.found);
    EXPECT_TRUE(fs::equivalent(r.path, want)) << r.path;
  }
  const ResolvedName fresh = resolve("C:NEW.DAT", env);
  EXPECT_FALSE(fresh.found);
  EXPECT_EQ(fs::path(fresh.path), fs::path(drive) / "NEW.DAT");

  EXPECT_EQ(failure("D:\\HOST\\MAIL.DAT", env), err::kPathNotFound);  // no TWINEX_DRIVE_D
  EXPECT_EQ(failure("C:\\HOST\\MAIL.DAT"), err::kPathNotFound);
  EXPECT_EQ(failure("C:\\HOST\\MAIL.DAT", environment({{"TWINEX_DRIVE_C", ""}})),
            err::kPathNotFound);
  EXPECT_EQ(failure("C:\\HOST\\MAIL.DAT",
                    environment({{"TWINEX_DRIVE_C", (dir.path() / "gone").string()}})),
            err::kPathNotFound);
  EXPECT_EQ(failure("C:\\NODIR\\MAIL.DAT", env), err::kPathNotFound);
}

TEST_F(ResolveNameTest, AnUnreadableDirectoryIsAnErrorNotAMissingName) {
  dir.write("mail.dat", "");
  dir.write("host/mail.dat", "");
  // Neither the current directory nor host can be listed.
  testing::FaultInjectingFileSystem broken;
  broken.fail_path(".", testing::FsOp::kListDirectory, EIO);
  broken.fail_path("host", testing::FsOp::kListDirectory, EIO);
  auto resolve_on_broken = [&](const char* name) {
    return raised([&] { resolve_name(broken, Text(name), kNoEnvironment); });
  };
  // Where the system finds a name in any letter case by itself (Windows), only a name that is
  // not there at all needs the listing.
#ifdef _WIN32
  constexpr int kOtherCase = 0;
#else
  constexpr int kOtherCase = err::kDeviceIo;
#endif
  const struct {
    const char* name;
    int number;
  } cases[] = {{"MAIL.DAT", kOtherCase},
               {"NEW.DAT", err::kDeviceIo},
               {"HOST\\MAIL.DAT", kOtherCase},
               {"host\\MAIL.DAT", kOtherCase}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_on_broken(c.name), c.number);
  }
  // An exact name needs no search.
  const ResolvedName exact = resolve_name(broken, Text("host/mail.dat"), kNoEnvironment);
  EXPECT_TRUE(exact.found);
}

TEST(ErrorForErrnoTest, MapsTheSystemsErrorsOntoTheTable) {
  const struct {
    int errno_value;
    int number;
  } cases[] = {
      {ENOENT, err::kFileNotFound},    {ENOTDIR, err::kPathNotFound}, {EACCES, err::kAccessError},
      {EROFS, err::kAccessError},      {ENOSPC, err::kDiskFull},
#ifdef EDQUOT  // Windows has no disk quota errno
      {EDQUOT, err::kDiskFull},
#endif
      {EMFILE, err::kTooManyFiles},    {ENFILE, err::kTooManyFiles},  {EIO, err::kDeviceIo},
      {EBUSY, err::kPermissionDenied}, {EEXIST, err::kFileExists},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.errno_value);
    EXPECT_EQ(error_for_errno(c.errno_value, err::kFileNotFound), c.number);
  }
  EXPECT_EQ(error_for_errno(ENOENT, err::kPathNotFound), err::kPathNotFound);
}

}  // namespace
}  // namespace twinex
