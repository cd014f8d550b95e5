// The file primitives over a real directory: open modes, line reading, appending after a Ctrl-Z,
// records, the name operations, and what a full disk leaves behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "fault_injection.hpp"
#include "prim/channels.hpp"
#include "prim/error.hpp"
#include "prim/file_names.hpp"
#include "prim/io.hpp"
#include "test_support.hpp"

namespace twinex {
namespace {

using testing::bytes_of;
using testing::FaultInjectingFileSystem;
using testing::raised;
using testing::ScratchDir;
using testing::snapshot;

// The tests put bytes on disk with dir, drive the same files through files, and read the outcome
// back with dir, so what is checked never passes through the channel code being tested. A bare
// name given to files reaches the file of that name in dir. A channel left open keeps both its
// number and its file busy, which is why the helpers and most cases close before they open again.
class ChannelsTest : public ::testing::Test {
 protected:
  // Every line that channel 1 reads from a file holding contents, until the input ends.
  std::vector<std::string> lines_of(const std::string& contents) {
    dir.write("IN.TXT", contents);
    files.open(Text("IN.TXT"), 1, OpenMode::kInput);
    std::vector<std::string> lines;
    while (!files.at_end(1)) lines.push_back(files.read_line(1).str());
    // A read at the end must raise instead of handing back an empty line, and the failed read must
    // leave the channel still at its end.
    EXPECT_EQ(raised([&] { files.read_line(1); }), err::kPastEnd);
    EXPECT_TRUE(files.at_end(1));
    // Frees channel 1 for the next call: callers run this once per table row, and opening a
    // channel in use raises kFileAlreadyOpen.
    files.close(1);
    return lines;
  }

  // The file after appending text to one holding contents.
  std::string appended(const std::string& contents, const std::string& text) {
    dir.write("LOG.TXT", contents);
    files.open(Text("LOG.TXT"), 6, OpenMode::kAppend);
    files.write(6, Text(text));
    // Written text may still sit in the channel's buffer, so the file has to be closed before dir
    // reads it back.
    files.close(6);
    return dir.read("LOG.TXT");
  }

  // Order matters: files is built on native, so native is declared first. Destruction runs the
  // other way, so the channels go first and the directory last.
  ScratchDir dir;
  NativeFileSystem native;
  Channels files{native};
};

using Lines = std::vector<std::string>;

// A CR ends a line and takes one LF directly behind it, an LF alone ends a line, Ctrl-Z ends the
// input, and NUL bytes vanish. So CR CR LF gives two empty lines: the first CR ends one, the
// second CR with its LF ends the other. In LF CR the LF ends "A" and the CR ends an empty line.
TEST_F(ChannelsTest, ReadLineEndsAtCarriageReturnsAndLineFeeds) {
  const struct {
    const char* what;
    // A string made from a plain literal stops at its first NUL, so the row with zero bytes uses
    // bytes_of. Ctrl-Z before "ABC" is written \032, because a \x escape would take A, B and C as
    // further hex digits.
    std::string contents;
    Lines lines;
  } cases[] = {
      {"CR LF, LF alone and CR alone", "A\r\nB\nC\r", {"A", "B", "C"}},
      {"Ctrl-Z ends the input", "X\x1aY", {"X"}},
      {"LF-only line ends", "A\nB\n", {"A", "B"}},
      {"only one LF after a CR is consumed", "A\r\n\nB", {"A", "", "B"}},
      {"CR CR LF", "\r\r\n", {"", ""}},
      {"LF CR", "A\n\rB", {"A", "", "B"}},
      {"no line end at the end", "AB", {"AB"}},
      {"NUL dropped", bytes_of({'A', 0, 'B', 0, '\r', '\n', 0, '\r', 'C'}), {"AB", "", "C"}},
      {"Ctrl-Z after a CR", "A\r\x1a\nB", {"A"}},
      {"Ctrl-Z at the start", "\032ABC\r\n", {}},
      {"empty file", "", {}},
      {"bytes above 127 kept", "\xe4\xff\r\n", {"\xe4\xff"}},
  };
  for (const auto& c : cases) {
    // The checks inside lines_of fail at the same source line for every row; the trace tells which
    // row it was.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(lines_of(c.contents), c.lines);
  }
}

TEST_F(ChannelsTest, ReadLineAcrossTheReadBuffer) {
  // Lines that end at and around 32768 bytes, where the reading goes on in a new piece.
  for (const std::size_t n : {32766u, 32767u}) {
    // With 32766 letters the CR LF fills bytes 32767 and 32768, just inside the first piece. With
    // 32767 the CR is byte 32768 and its LF opens the next piece, so the reader must remember the
    // CR across the refill.
    SCOPED_TRACE(n);
    const std::string longest(n, 'A');
    EXPECT_EQ(lines_of(longest + "\r\nB\r\n" + longest + "\r\nC"),
              (Lines{longest, "B", longest, "C"}));
  }
  // Two bytes of "Q" and CR plus 32767 letters make 32769, so the last letter of the line falls
  // one byte beyond the 32768 boundary and the line has to be joined from two pieces.
  const std::string prefix(32767, 'P');
  EXPECT_EQ(lines_of("Q\r" + prefix + "\r\nZ"), (Lines{"Q", prefix, "Z"}));
  // The CR is byte 32768, the LF 32769 and the Ctrl-Z 32770. The LF must still count as part of
  // the CR's line end, or an extra empty line would appear before the Ctrl-Z ends the input.
  EXPECT_EQ(lines_of(std::string(32767, 'x') + "\r" + "\n" + "\x1a" + "more"),
            (Lines{std::string(32767, 'x')}));
}

TEST_F(ChannelsTest, AtEndStaysTrueOnceReached) {
  dir.write("IN.TXT", "A\r\n");
  files.open(Text("IN.TXT"), 1, OpenMode::kInput);
  EXPECT_FALSE(files.at_end(1));
  EXPECT_EQ(files.read_line(1), Text("A"));
  // The CR LF closes "A" and does not begin another, empty line. Asking twice shows that the
  // question itself consumes nothing.
  EXPECT_TRUE(files.at_end(1));
  EXPECT_TRUE(files.at_end(1));
  EXPECT_EQ(raised([&] { files.read_line(1); }), err::kPastEnd);
  EXPECT_EQ(raised([&] { files.read_line(1); }), err::kPastEnd);
}

TEST_F(ChannelsTest, OpenModesOnMissingAndExistingFiles) {
  // Missing files: input raises 53, every other mode creates an empty file.
  EXPECT_EQ(raised([&] { files.open(Text("NONE.TXT"), 1, OpenMode::kInput); }), err::kFileNotFound);
  // A refused open for input must not leave an empty file behind, which a later run would take for
  // a real one.
  EXPECT_FALSE(dir.has("NONE.TXT"));
  for (const OpenMode mode :
       {OpenMode::kOutput, OpenMode::kAppend, OpenMode::kRandom, OpenMode::kBinary}) {
    SCOPED_TRACE(static_cast<int>(mode));
    // Each mode has to meet a missing file, so the one made by the mode before it is removed.
    std::filesystem::remove(dir / "NEW.TXT");
    files.open(Text("NEW.TXT"), 2, mode);
    files.close(2);
    ASSERT_TRUE(dir.has("NEW.TXT"));
    EXPECT_EQ(dir.read("NEW.TXT"), "");
  }

  // Existing files.
  dir.write("OLD.TXT", "OLD\r\n");
  files.open(Text("OLD.TXT"), 1, OpenMode::kInput);
  EXPECT_EQ(files.read_line(1), Text("OLD"));
  files.close(1);

  // Binary mode opens for writing as well, yet must keep the contents: the read and the later
  // comparison would both show a file emptied by the open.
  files.open(Text("OLD.TXT"), 1, OpenMode::kBinary);
  EXPECT_EQ(files.read_bytes(1, 3), Text("OLD"));
  files.close(1);
  EXPECT_EQ(dir.read("OLD.TXT"), "OLD\r\n");

  // The record length of 5 is that of "OLD" with its CR LF, so record 1 is the whole file.
  files.open(Text("OLD.TXT"), 1, OpenMode::kRandom, 5);
  EXPECT_EQ(files.read_record(1, 1), "OLD\r\n");
  files.close(1);
  EXPECT_EQ(dir.read("OLD.TXT"), "OLD\r\n");

  EXPECT_EQ(appended("OLD\r\n", "NEW\r\n"), "OLD\r\nNEW\r\n");

  // Opening for output empties the file even when nothing is written. It comes last because it
  // destroys the contents the earlier steps rely on.
  files.open(Text("OLD.TXT"), 1, OpenMode::kOutput);
  files.close(1);
  EXPECT_EQ(dir.read("OLD.TXT"), "");
}

TEST_F(ChannelsTest, NamesMatchWhateverCaseTheDirectoryHolds) {
  dir.write("parms.zq", "ZQ_SIGN=N0CALL\r\n");
  files.open(Text("PARMS.ZQ"), 1, OpenMode::kInput);
  EXPECT_EQ(files.read_line(1), Text("ZQ_SIGN=N0CALL"));
  files.close(1);

  dir.write("twinex.out", "old report");
  files.open(Text("TWINEX.OUT"), 5, OpenMode::kOutput);
  files.write_line(5, Text("new"));
  files.close(5);
  EXPECT_EQ(dir.read("twinex.out"), "new\r\n");
  // The existing file was emptied and written; no second file was made beside it.
  std::vector<std::string> names;
  for (const auto& [name, bytes] : snapshot(dir.path())) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"parms.zq", "twinex.out"}));
}

TEST_F(ChannelsTest, OpenFailures) {
  dir.write("A.TXT", "A");
  std::filesystem::create_directory(dir / "SUB");
  // Stays open through the whole table: one row needs channel 1 busy, and two need A.TXT open for
  // output, once under its name in another case.
  files.open(Text("A.TXT"), 1, OpenMode::kOutput);
  const struct {
    const char* what;
    std::function<void()> call;
    int number;
  } cases[] = {
      {"empty name", [&] { files.open(Text(), 2, OpenMode::kOutput); }, err::kBadFileNumber},
      {"channel 0", [&] { files.open(Text("B.TXT"), 0, OpenMode::kOutput); }, err::kBadFileNumber},
      {"channel 256", [&] { files.open(Text("B.TXT"), 256, OpenMode::kOutput); },
       err::kBadFileNumber},
      {"channel -1", [&] { files.open(Text("B.TXT"), -1, OpenMode::kInput); }, err::kBadFileNumber},
      {"channel in use", [&] { files.open(Text("B.TXT"), 1, OpenMode::kOutput); },
       err::kFileAlreadyOpen},
      {"file open for output on another channel",
       [&] { files.open(Text("A.TXT"), 2, OpenMode::kInput); }, err::kFileAlreadyOpen},
      {"same file, other case", [&] { files.open(Text("a.txt"), 2, OpenMode::kAppend); },
       err::kFileAlreadyOpen},
      {"missing directory, input", [&] { files.open(Text("NODIR\\B.TXT"), 2, OpenMode::kInput); },
       err::kPathNotFound},
      {"missing directory, output", [&] { files.open(Text("NODIR\\B.TXT"), 2, OpenMode::kOutput); },
       err::kPathNotFound},
      {"missing directory, slash", [&] { files.open(Text("NODIR/B.TXT"), 2, OpenMode::kAppend); },
       err::kPathNotFound},
  };
  // The rows share channel 2 without closing it, so a failed open must also leave its channel
  // free; otherwise a later row expecting kPathNotFound would meet a channel in use.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(raised(c.call), c.number);
  }
  EXPECT_FALSE(dir.has("B.TXT"));
  EXPECT_FALSE(dir.has("NODIR"));
  // Channel 255 is the last one, and a file in a directory is reached through it.
  dir.write("SUB/C.TXT", "C\r\n");
  // The backslash separates directories just as the slash does: this reaches the file written as
  // SUB/C.TXT.
  files.open(Text("SUB\\C.TXT"), 255, OpenMode::kInput);
  EXPECT_EQ(files.read_line(255), Text("C"));
}

TEST_F(ChannelsTest, OneFileMayBeReadOnTwoChannels) {
  dir.write("IN.TXT", "A\r\nB\r\n");
  files.open(Text("IN.TXT"), 1, OpenMode::kInput);
  // Allowed because both channels only read; a file open for output is refused to a second
  // channel. Each channel keeps its own place, so both get "A" first.
  files.open(Text("IN.TXT"), 2, OpenMode::kInput);
  EXPECT_EQ(files.read_line(1), Text("A"));
  EXPECT_EQ(files.read_line(2), Text("A"));
  EXPECT_EQ(files.read_line(1), Text("B"));
}

TEST_F(ChannelsTest, UnopenedChannelsRaise52) {
  // Channel 3 is a valid number with nothing open on it, while 0 and 256 lie outside 1..255. Both
  // kinds raise the same error.
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"read_line", [&] { files.read_line(3); }},
      {"at_end", [&] { files.at_end(3); }},
      {"write", [&] { files.write(3, Text("X")); }},
      {"write_line", [&] { files.write_line(3, Text("X")); }},
      {"read_bytes", [&] { files.read_bytes(3, 1); }},
      {"length", [&] { files.length(3); }},
      {"read_record", [&] { files.read_record(3, 1); }},
      {"write_record", [&] { files.write_record(3, 1, "X"); }},
      {"channel 0", [&] { files.read_line(0); }},
      {"channel 256", [&] { files.length(256); }},
  };
  for (const auto& [what, call] : cases) {
    SCOPED_TRACE(what);
    EXPECT_EQ(raised(call), err::kBadFileNumber);
  }
}

TEST_F(ChannelsTest, WriteLineEndsInCrLf) {
  files.open(Text("OUT.TXT"), 5, OpenMode::kOutput);
  files.write(5, Text("Msg. #"));
  files.write_line(5, Text("4711"));
  files.write_line(5, Text());
  // Bytes go out untranslated: the NUL and Ctrl-Z that line reading treats specially are stored as
  // they are, and closing adds no Ctrl-Z of its own.
  files.write(5, Text(bytes_of({0, 0x1a, 0xff})));
  files.close(5);
  EXPECT_EQ(dir.read("OUT.TXT"), "Msg. #4711\r\n\r\n" + bytes_of({0, 0x1a, 0xff}));
}

TEST_F(ChannelsTest, AppendStartsAtTheFirstCtrlZOfTheLast128Bytes) {
  // In 200 bytes the last 128 begin at index 72, counted from 0. A Ctrl-Z at 72 is overwritten in
  // place, while one at 71 is ignored and the text goes to the end.
  const std::string a200(200, 'a');
  auto with_z = [](std::string s, std::initializer_list<std::size_t> at) {
    for (const std::size_t i : at) s[i] = '\x1a';
    return s;
  };
  const struct {
    const char* what;
    std::string before;
    std::string text;
    std::string after;
  } cases[] = {
      {"at the end", "AB\r\n", "CD", "AB\r\nCD"},
      {"a final Ctrl-Z is overwritten", "AB\x1a", "CD", "ABCD"},
      {"the bytes after it are overwritten, the file is not cut", "AB\x1aXYZ", "1", "AB1XYZ"},
      {"and extended past them", "AB\x1aXYZ", "12345", "AB12345"},
      {"the first of two", "A\032B\032", "C", "ACB\032"},
      {"nothing written", "AB\x1aXY", "", "AB\x1aXY"},
      {"the first in the window, not the one further back", with_z(a200, {50, 150, 180}), "Q",
       with_z(a200, {50, 180}).replace(150, 1, "Q")},
      {"128 bytes back counts", with_z(a200, {72}), "Q",
       std::string(72, 'a') + "Q" + std::string(127, 'a')},
      {"129 bytes back is ignored", with_z(a200, {71}), "Q", with_z(a200, {71}) + "Q"},
      {"the empty file", "", "X", "X"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the starting place depends on the Ctrl-Z; bytes that the new text does not reach stay.
    // "AB", Ctrl-Z, "XYZ" plus "1" gives "AB1XYZ", and with no text even the Ctrl-Z remains.
    EXPECT_EQ(appended(c.before, c.text), c.after);
  }
}

TEST_F(ChannelsTest, LengthCountsBufferedOutput) {
  files.open(Text("OUT.TXT"), 5, OpenMode::kOutput);
  EXPECT_EQ(files.length(5), 0);
  files.write(5, Text("ABC"));
  EXPECT_EQ(files.length(5), 3);
  files.write_line(5, Text("D"));
  // Three bytes of "ABC", one of "D" and two for CR LF.
  EXPECT_EQ(files.length(5), 6);
  files.close(5);

  dir.write("LOG.TXT", "12345\x1a");
  files.open(Text("LOG.TXT"), 6, OpenMode::kAppend);
  // Opening for append leaves the Ctrl-Z in the file, so it still counts: five digits and the
  // mark.
  EXPECT_EQ(files.length(6), 6);
  files.write(6, Text("67"));
  // Writing starts on the Ctrl-Z at offset 5, so two bytes end at 7. Adding the text's length to
  // the old one would give 8.
  EXPECT_EQ(files.length(6), 7);
  files.close(6);

  files.open(Text("LOG.TXT"), 1, OpenMode::kInput);
  EXPECT_EQ(files.length(1), 7);
}

TEST_F(ChannelsTest, ReadBytesFromABinaryFile) {
  dir.write("BIN.DAT", bytes_of({'H', 'E', 0, 0x1a, '\r', 'O'}));
  // In this mode NUL, Ctrl-Z and CR are plain data and do not end or shorten a read.
  files.open(Text("BIN.DAT"), 1, OpenMode::kBinary);
  EXPECT_EQ(files.read_bytes(1, 0), Text());
  EXPECT_EQ(files.read_bytes(1, 2), Text("HE"));
  EXPECT_EQ(files.read_bytes(1, 10), Text(bytes_of({0, 0x1a, '\r', 'O'})));  // fewer at the end
  // At the end a binary read returns empty text, where read_line would raise kPastEnd.
  EXPECT_EQ(files.read_bytes(1, 1), Text());
  EXPECT_EQ(raised([&] { files.read_bytes(1, -1); }), err::kIllegalCall);
  EXPECT_EQ(raised([&] { files.read_bytes(1, 32768); }), err::kIllegalCall);
}

TEST_F(ChannelsTest, RecordsAreReadAndWrittenInPlace) {
  dir.write("IDX.DAT", "AAAABBBBCCCCDD");
  // Records count from 1, so record k starts at (k - 1) * 4. The 14 bytes hold three whole records
  // and the first half of a fourth.
  files.open(Text("IDX.DAT"), 1, OpenMode::kRandom, 4);
  EXPECT_EQ(files.read_record(1, 2), "BBBB");
  EXPECT_EQ(files.read_record(1, 4), bytes_of({'D', 'D', 0, 0}));  // cut short: zero-filled
  EXPECT_EQ(files.read_record(1, 9), std::string(4, '\0'));        // past the end
  EXPECT_EQ(files.read_record(1, 1), "AAAA");
  files.write_record(1, 2, "XXXX");
  EXPECT_EQ(dir.read("IDX.DAT"), "AAAAXXXXCCCCDD");  // written through at once
  // Record 6 starts at offset 20 and ends at 24. Bytes 14 to 19, which nobody wrote, must read as
  // zero; the last check counts those six.
  files.write_record(1, 6, "ZZZZ");
  EXPECT_EQ(files.length(1), 24);
  for (const long k : {0L, -1L}) {
    SCOPED_TRACE(k);
    EXPECT_EQ(raised([&] { files.read_record(1, k); }), err::kBadRecordNumber);
    EXPECT_EQ(raised([&] { files.write_record(1, k, "YYYY"); }), err::kBadRecordNumber);
  }
  files.close(1);
  EXPECT_EQ(dir.read("IDX.DAT"), "AAAAXXXXCCCCDD" + std::string(6, '\0') + "ZZZZ");
}

// A walk reads every record into the same bytes: each read must replace all of them, with zero
// bytes where the file ends, from the block read ahead as well as from the file.
TEST_F(ChannelsTest, RecordsReadIntoTheCallersBytesReplaceThemAll) {
  dir.write("IDX.DAT", "AAAABBBBCCCCDD");
  files.open(Text("IDX.DAT"), 1, OpenMode::kRandom, 4);
  std::array<unsigned char, 4> into{};
  auto read = [&](long k) {
    // A filler that occurs neither in the file nor in the zero padding makes any byte the read
    // failed to replace show up in the comparison.
    into.fill('?');
    files.read_record(1, k, into);
    return std::string(into.begin(), into.end());
  };
  EXPECT_EQ(read(9), std::string(4, '\0'));  // past the end
  EXPECT_EQ(read(4), bytes_of({'D', 'D', 0, 0}));
  EXPECT_EQ(read(3), "CCCC");  // walking back: from the block
  EXPECT_EQ(read(2), "BBBB");
  EXPECT_EQ(read(1), "AAAA");
  EXPECT_EQ(read(3), "CCCC");  // again: from the file
  // A target longer than the record is refused, since the record could not fill all of it.
  std::array<unsigned char, 5> too_long{};
  EXPECT_EQ(raised([&] { files.read_record(1, 1, too_long); }), err::kBadRecordLength);
  EXPECT_EQ(raised([&] { files.read_record(1, 0, into); }), err::kBadRecordNumber);
}

TEST_F(ChannelsTest, RecordsWalkedFromTheLastReadWhatTheFileHolds) {
  // 600 records of 272 bytes, each filled with its own number's last byte.
  constexpr long kCount = 600;
  constexpr long kLength = 272;
  std::string all;
  // The fill byte is k % 251, so neighbouring records differ and a read that lands a record or
  // more off shows at once; 251 gives 0 and 252 gives 1.
  for (long k = 1; k <= kCount; ++k) all.append(kLength, static_cast<char>(k % 251));
  dir.write("MAIL.DAT", all);
  files.open(Text("MAIL.DAT"), 1, OpenMode::kRandom, kLength);
  for (long k = kCount; k >= 1; --k) {
    SCOPED_TRACE(k);
    ASSERT_EQ(files.read_record(1, k), std::string(kLength, static_cast<char>(k % 251)));
    if (k % 97 == 0) {
      // A record marked and written back reads back as written, and so does the one before it
      // once written ahead of the walk.
      const std::string marked(kLength, 'H');
      // The record may sit in a block already read into memory, so the write must reach that copy
      // too, or the next read would return the old bytes.
      files.write_record(1, k, marked);
      EXPECT_EQ(files.read_record(1, k), marked);
      files.write_record(1, k - 1, marked);
      EXPECT_EQ(files.read_record(1, k - 1), marked);
      // The walk comes to record k - 1 next and expects its own byte again. After k = 582, record
      // 581 must read as 581 % 251 = 79. Record k can stay marked, as the walk does not return to
      // it.
      files.write_record(1, k - 1, std::string(kLength, static_cast<char>((k - 1) % 251)));
    }
  }
}

// A walk taken over one channel reads what the channel holds now: after the channel was closed
// and another file opened on it, the walk's records are the new file's, and after the records
// were read again alone (as a hold does) the walk goes on through the file.
TEST_F(ChannelsTest, ARecordWalkFollowsItsChannel) {
  constexpr std::size_t kLength = 272;
  const auto records = [&](char fill, std::size_t count) {
    return std::string(count * kLength, fill);
  };
  dir.write("MAIL.DAT", records('a', 40));
  dir.write("OTHER.DAT", records('b', 40));
  files.open(Text("MAIL.DAT"), 1, OpenMode::kRandom, static_cast<int64_t>(kLength));
  Channels::RecordWalk walk = files.walk_records(1);
  // As the scan takes a record: where the walk has it, or else read alone (the walk's first).
  const auto taken = [&](long record) {
    const unsigned char* at = walk.take(record);
    if (at == nullptr) return files.read_record(1, record);
    return std::string(reinterpret_cast<const char*>(at), kLength);
  };
  EXPECT_EQ(taken(40), std::string(kLength, 'a'));
  EXPECT_EQ(taken(39), std::string(kLength, 'a'));
  files.close(1);
  files.open(Text("OTHER.DAT"), 1, OpenMode::kRandom, static_cast<int64_t>(kLength));
  EXPECT_EQ(taken(38), std::string(kLength, 'b'));
  EXPECT_EQ(taken(37), std::string(kLength, 'b'));
  files.close(1);
  EXPECT_THROW(walk.take(36), RunError);  // no channel open: raised as any use of it is
}

// The byte ranges a walk reads and the ones it asks the disk for ahead of it.
class AdviceRecorder : public testing::OverRealFileSystem {
 public:
  struct Range {
    int64_t from;
    int64_t length;
  };
  // Notes the size asked for, not the size returned, and passes the call on, so the walk runs on
  // real data.
  int64_t pread(int fd, void* buf, std::size_t n, int64_t offset) override {
    reads.push_back({offset, static_cast<int64_t>(n)});
    return OverRealFileSystem::pread(fd, buf, n, offset);
  }
  int prefetch(int fd, int64_t offset, int64_t length) override {
    advice.push_back({offset, length});
    // Measures from the start of the block last read down to the start of the advice. reads must
    // not be empty here, so a first read has to come before any advice.
    ahead_of_walk = std::max(ahead_of_walk, reads.back().from - offset);
    return OverRealFileSystem::prefetch(fd, offset, length);
  }
  std::vector<Range> reads;
  std::vector<Range> advice;
  int64_t ahead_of_walk = 0;  // the farthest any advice reached below the block last read
};

// A walk from the last record towards the first: the disk is asked for the bytes before the walk
// in one unbroken stretch down to the file's start, every block after the first was asked for
// before it was read, and never more than a megabyte ahead of the walk, so that a walk that
// stops soon asked for no more than that.
TEST(ChannelsAdvice, AWalkAsksTheDiskForTheMegabyteAheadOfIt) {
  constexpr int64_t kLength = 272;
  constexpr int64_t kRecords = 150000;  // 40.8 MB, sparse
  ScratchDir dir;
  dir.write("MAIL.DAT", "");
  // Growing the file by size alone writes no data; its bytes read as zero, and the test looks only
  // at which ranges are read and advised.
  std::filesystem::resize_file(dir / "MAIL.DAT", kRecords * kLength);
  // The short walk covers 200 * 272 = 54,400 bytes and shows how much is asked for when a walk
  // stops early; the full one shows that the advice reaches the file's start.
  for (const int64_t walked : {int64_t{200}, kRecords}) {
    SCOPED_TRACE(walked);
    // A new recorder and new channels for each walk, so that no block or advice of the short walk
    // counts in the full one.
    AdviceRecorder fs;
    Channels files{fs};
    files.open(Text("MAIL.DAT"), 1, OpenMode::kRandom, kLength);
    std::array<unsigned char, kLength> into{};
    for (int64_t r = kRecords; r > kRecords - walked; --r) files.read_record(1, r, into);
    // An assertion that ends the test, because front() on an empty list is undefined.
    ASSERT_FALSE(fs.advice.empty());
    int64_t lowest = fs.advice.front().from + fs.advice.front().length;
    int64_t longest = 0;
    for (const AdviceRecorder::Range& a : fs.advice) {
      // Each range must end exactly where the one before it began: a gap would leave bytes unasked
      // for, an overlap would ask twice.
      EXPECT_EQ(a.from + a.length, lowest) << "advice at " << a.from;
      lowest = a.from;
      longest = std::max(longest, a.length);
    }
    // Starts at 1 because the first block is read before there is any advice to cover it.
    for (std::size_t i = 1; i < fs.reads.size(); ++i) {
      EXPECT_GE(fs.reads[i].from, lowest) << "block at " << fs.reads[i].from;
    }
    const int64_t asked = fs.advice.front().from + fs.advice.front().length - lowest;
    EXPECT_LE(fs.ahead_of_walk, int64_t{1} << 20);
    EXPECT_LE(longest, int64_t{1} << 20);
    // The total is bounded only for the short walk; the full walk asks for nearly the whole 40.8
    // MB, piece by piece.
    if (walked == kRecords) {
      EXPECT_EQ(lowest, 0);
    } else {
      EXPECT_LE(asked, int64_t{1} << 20);
    }
  }
}

// The rest of a binary file read into a string: a file as long as when it was opened takes one
// read for its bytes and one for its end, whatever its length; one that grew since is read on to
// its end; what the string held stays in front.
TEST(ChannelsReadRest, ReadsTheFileInOneReadAndOnToItsEnd) {
  ScratchDir dir;
  std::string bytes;
  for (int i = 0; i < 5000; ++i) bytes += std::to_string(i) + "\r\n";  // over 32 KiB
  dir.write("TWINEX.D5", bytes);
  AdviceRecorder fs;
  Channels files{fs};
  files.open(Text("TWINEX.D5"), 1, OpenMode::kBinary);
  std::string into = "held";
  files.read_rest(1, into);
  EXPECT_EQ(into, "held" + bytes);
  EXPECT_EQ(fs.reads.size(), 2u);
  files.close(1);

  files.open(Text("TWINEX.D5"), 1, OpenMode::kBinary);
  EXPECT_EQ(files.read_bytes(1, 10).str(), bytes.substr(0, 10));
  const std::string more(70000, 'x');
  dir.write("TWINEX.D5", bytes + more);  // written in place: the open file grows
  into.clear();
  files.read_rest(1, into);
  EXPECT_EQ(into, bytes.substr(10) + more);
  files.close(1);
}

TEST_F(ChannelsTest, ReadOnlyFiles) {
  dir.write("RO.DAT", "AAAABBBB");
  std::filesystem::permissions(dir / "RO.DAT", std::filesystem::perms(0444));
  // Random access falls back to reading only.
  files.open(Text("RO.DAT"), 1, OpenMode::kRandom, 4);
  EXPECT_EQ(files.read_record(1, 2), "BBBB");
  // The open succeeded by giving up write access, so the refusal comes only now, at the first
  // write.
  EXPECT_EQ(raised([&] { files.write_record(1, 1, "XXXX"); }), err::kAccessError);
  files.close(1);
  // Unlike random access, these modes have no fallback to reading only and are refused at the
  // open.
  for (const OpenMode mode : {OpenMode::kOutput, OpenMode::kAppend, OpenMode::kBinary}) {
    SCOPED_TRACE(static_cast<int>(mode));
    EXPECT_EQ(raised([&] { files.open(Text("RO.DAT"), 2, mode); }), err::kAccessError);
  }
  files.open(Text("RO.DAT"), 2, OpenMode::kInput);
  EXPECT_EQ(files.read_line(2), Text("AAAABBBB"));
  files.close(2);
  // POSIX removes a name by the directory's permissions and ignores the file's own, so this
  // refusal needs a check of the file itself before the removal.
  EXPECT_EQ(raised([&] { files.remove(Text("RO.DAT")); }), err::kAccessError);
  EXPECT_EQ(dir.read("RO.DAT"), "AAAABBBB");
}

// Channels that only read open what is there for reading, a read-only file too, and refuse
// whatever would make, change, rename or remove a file.
TEST_F(ChannelsTest, OnlyReadingChangesNoFile) {
  dir.write("IDX.DAT", "AAAABBBB");
  dir.write("RO.DAT", "CCCC");
  std::filesystem::permissions(dir / "RO.DAT", std::filesystem::perms(0444));
  const auto before = snapshot(dir.path());
  files.only_read();
  files.open(Text("IDX.DAT"), 1, OpenMode::kRandom, 4);
  EXPECT_EQ(files.read_record(1, 2), "BBBB");
  EXPECT_EQ(raised([&] { files.write_record(1, 1, "XXXX"); }), err::kAccessError);
  files.close(1);
  files.open(Text("RO.DAT"), 1, OpenMode::kBinary);
  EXPECT_EQ(files.read_bytes(1, 4), Text("CCCC"));
  files.close(1);
  const struct {
    const char* what;
    std::function<void()> call;
    int error;
  } refused[] = {
      {"output", [&] { files.open(Text("NEW.TXT"), 2, OpenMode::kOutput); }, err::kAccessError},
      {"append", [&] { files.open(Text("IDX.DAT"), 2, OpenMode::kAppend); }, err::kAccessError},
      {"a missing binary file", [&] { files.open(Text("NEW.DAT"), 2, OpenMode::kBinary); },
       err::kFileNotFound},
      {"a missing random file", [&] { files.open(Text("NEW.DAT"), 2, OpenMode::kRandom, 4); },
       err::kFileNotFound},
      {"remove", [&] { files.remove(Text("IDX.DAT")); }, err::kAccessError},
      {"replace", [&] { files.replace(Text("IDX.DAT"), Text("OTHER.DAT")); }, err::kAccessError},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(raised(c.call), c.error);
    files.close_all();
  }
  EXPECT_EQ(snapshot(dir.path()), before);
}

TEST_F(ChannelsTest, CloseAndCloseAll) {
  // Closing is the one channel operation that ignores an unopened or out-of-range number, so
  // clean-up code can close without asking first.
  files.close(3);  // never opened
  files.close(0);
  files.close(256);
  files.open(Text("ONE.TXT"), 1, OpenMode::kOutput);
  files.open(Text("TWO.TXT"), 2, OpenMode::kOutput);
  files.open(Text("SIX.TXT"), 6, OpenMode::kAppend);
  files.write_line(1, Text("1"));
  files.write_line(2, Text("2"));
  files.write_line(6, Text("6"));
  files.close(2);
  files.close(2);  // closed twice
  EXPECT_EQ(dir.read("TWO.TXT"), "2\r\n");
  files.close_all();
  EXPECT_EQ(dir.read("ONE.TXT"), "1\r\n");
  EXPECT_EQ(dir.read("SIX.TXT"), "6\r\n");
  // Every channel is free again.
  files.open(Text("ONE.TXT"), 1, OpenMode::kInput);
  files.open(Text("SIX.TXT"), 6, OpenMode::kInput);
  EXPECT_EQ(files.read_line(6), Text("6"));
  files.close_all();
  files.close_all();
}

TEST_F(ChannelsTest, Delete) {
  EXPECT_EQ(raised([&] { files.remove(Text("NONE.TXT")); }), err::kFileNotFound);
  dir.write("last.dup", "4700\r\n");
  files.open(Text("LAST.DUP"), 1, OpenMode::kInput);
  // Being open for input is enough to block the removal, and the open file is recognised although
  // it is stored as last.dup.
  EXPECT_EQ(raised([&] { files.remove(Text("LAST.DUP")); }), err::kFileAlreadyOpen);
  files.close(1);
  EXPECT_TRUE(dir.has("last.dup"));
  files.remove(Text("LAST.DUP"));
  EXPECT_FALSE(dir.has("last.dup"));
  EXPECT_EQ(raised([&] { files.remove(Text("LAST.DUP")); }), err::kFileNotFound);
}

TEST_F(ChannelsTest, ExistsForBareUpperCaseNamesOnly) {
  // Stored in lower case on purpose: LAST.DUP must find it, yet asking for last.dup must not. The
  // case of the name asked for decides, not that of the stored one.
  dir.write("last.dup", "4700\r\n");
  dir.write("NOTA.DUP", "");
  dir.write("SUB/NOTA.DUP", "");
  std::filesystem::create_directory(dir / "NOTYPE.DUP");
  const struct {
    const char* name;
    bool exists;
  } cases[] = {
      {"LAST.DUP", true},  // whatever the case of the stored name
      {"NOTA.DUP", true},       {"last.dup", false},
      {"Last.Dup", false},      {"C:LAST.DUP", false},
      {"SUB\\NOTA.DUP", false}, {"SUB/NOTA.DUP", false},
      {"NOTYPE.DUP", true},  // a directory there is refused when opened, never taken for none
      {"NOHOLD.DUP", false},    {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(files.exists(Text(c.name)), c.exists);
  }
  // With a drive that does exist, a name with a drive still does not test as existing.
  const std::string root = dir.path().string();
  // Maps drive C to the scratch directory, so that C:LAST.DUP leads to a real file. The false
  // answers below then come from the form of the name, not from a missing drive.
  Channels with_drive(native, [root](const std::string& name) -> std::optional<std::string> {
    if (name == "TWINEX_DRIVE_C") return root;
    return std::nullopt;
  });
  EXPECT_FALSE(with_drive.exists(Text("C:LAST.DUP")));
  EXPECT_FALSE(with_drive.exists(Text("C:\\LAST.DUP")));
  EXPECT_TRUE(with_drive.exists(Text("LAST.DUP")));
}

TEST(ChannelsDiskFullTest, AFailedAppendLeavesTheFileAsItWas) {
  ScratchDir dir;
  const struct {
    const char* what;
    std::string before;
  } cases[] = {
      {"appending at the end", "Error #61\r\n"},
      {"appending over a Ctrl-Z", "Error #61\r\n\032old tail"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dir.write("ERROR.LOG", c.before);
    // The disk fills up in the middle of the entry: part of it goes to the disk first.
    FaultInjectingFileSystem disk;
    disk.cut_write("ERROR.LOG", 1);
    Channels files(disk);
    files.open(Text("ERROR.LOG"), 6, OpenMode::kAppend);
    // Not expected to raise: the line is only buffered here, and the full disk is met when close
    // writes it out.
    files.write_line(6, Text("Execution Error #57 in line 12345"));
    EXPECT_EQ(raised([&] { files.close(6); }), err::kDiskFull);
    EXPECT_EQ(disk.failures(), 1);
    // In the second row the entry starts on the Ctrl-Z and overwrites part of the old tail, so
    // cutting the file to its former length would not do; the overwritten bytes must be put back
    // as well.
    EXPECT_EQ(dir.read("ERROR.LOG"), c.before);
    files.close(6);  // the channel is free; closing it again is ignored
    files.open(Text("ERROR.LOG"), 6, OpenMode::kAppend);
    files.close(6);
  }
}

TEST(ChannelsDiskFullTest, LengthAndCloseAllReportTheFailure) {
  ScratchDir dir;
  dir.write("TWINEX.D5", " 4711ALL < N0CALL = NET\r\n");
  FaultInjectingFileSystem disk;
  disk.cut_write("TWINEX.D5", 1);
  disk.cut_write("TWINEX.OUT", 1);
  Channels files(disk);
  files.open(Text("TWINEX.D5"), 2, OpenMode::kAppend);
  files.write_line(2, Text(" 4712ALL < N0CALL = NET"));
  // length has to write out the buffered line before it can answer, so the full disk shows up
  // here, before any close.
  EXPECT_EQ(raised([&] { files.length(2); }), err::kDiskFull);
  EXPECT_EQ(dir.read("TWINEX.D5"), " 4711ALL < N0CALL = NET\r\n");

  files.open(Text("TWINEX.OUT"), 5, OpenMode::kOutput);
  files.write(5, Text(std::string(40, 'x')));
  // The failure must reach the caller even though close_all goes on to free the channels;
  // swallowed, it would let a cut report pass for a whole one.
  EXPECT_EQ(raised([&] { files.close_all(); }), err::kDiskFull);
  files.open(Text("TWINEX.OUT"), 5, OpenMode::kOutput);  // the channel was freed all the same
}

// One use of a channel, opened as the run opens it.
struct ChannelUse {
  const char* what;
  const Text& name;
  int channel;
  OpenMode mode;
  Links links;
};

void open_use(Channels& files, const ChannelUse& use) {
  if (use.links == Links::kFollow) {
    files.open_following_links(use.name, use.channel, use.mode);
  } else {
    files.open(use.name, use.channel, use.mode);
  }
}

const Text kIndexName("MSGINDEX.DAT");

// Uses that share a channel number never overlap: whichever comes second is refused with error
// 55 before it touches a file, and the first keeps its file. Uses on channels of their own are
// open together, each on its own file.
TEST(ChannelUses, TwoUsesOfOneChannelNeverOverlap) {
  const ChannelUse uses[] = {
      {"the parameters", file_name::kParameters, channel::kConfig, OpenMode::kInput,
       Links::kFollow},
      {"a list", file_name::kTypeList, channel::kConfig, OpenMode::kInput, Links::kFollow},
      {"the checkpoint", file_name::kCheckpoint, channel::kConfig, OpenMode::kInput,
       Links::kRefuse},
      {"the checkpoint's draft", file_name::kCheckpointDraft, channel::kConfig, OpenMode::kOutput,
       Links::kRefuse},
      {"the journal read", file_name::kJournal, channel::kConfig, OpenMode::kBinary,
       Links::kRefuse},
      {"the old report", file_name::kReport, channel::kConfig, OpenMode::kBinary, Links::kRefuse},
      {"the index", kIndexName, channel::kIndex, OpenMode::kRandom, Links::kFollow},
      {"a history file", file_name::kHistory[4], channel::kHistory, OpenMode::kBinary,
       Links::kRefuse},
      {"a history file's draft", file_name::kHistoryDraft, channel::kHistory, OpenMode::kOutput,
       Links::kRefuse},
      {"the journal's draft", file_name::kJournalDraft, channel::kHistory, OpenMode::kOutput,
       Links::kRefuse},
      {"the report's draft", file_name::kReportDraft, channel::kReport, OpenMode::kAppend,
       Links::kRefuse},
      {"the error log", file_name::kErrorLog, channel::kErrorLog, OpenMode::kAppend,
       Links::kRefuse},
  };
  NativeFileSystem native;
  const auto identity = [&](const ChannelUse& use) {
    FileInfo info;
    EXPECT_EQ(native.lstat(use.name.str(), info), 0) << use.what;
    return std::pair(info.volume, info.file_id);
  };
  for (const ChannelUse& first : uses) {
    for (const ChannelUse& second : uses) {
      if (&first == &second) continue;
      SCOPED_TRACE(std::string(first.what) + ", then " + second.what);
      ScratchDir dir;
      for (const ChannelUse& use : uses) dir.write(use.name.str(), std::string(256, 'x'));
      Channels files(native);
      open_use(files, first);
      const auto before = snapshot(dir.path());
      if (first.channel == second.channel) {
        EXPECT_EQ(raised([&] { open_use(files, second); }), err::kFileAlreadyOpen);
        EXPECT_EQ(snapshot(dir.path()), before);
      } else {
        open_use(files, second);
        EXPECT_EQ(std::pair(files.info(second.channel).volume, files.info(second.channel).file_id),
                  identity(second));
      }
      EXPECT_EQ(std::pair(files.info(first.channel).volume, files.info(first.channel).file_id),
                identity(first));
      files.close_all();
    }
  }
}

}  // namespace
}  // namespace twinex
