// A journal left by a run that was cut short after its commit point: one that cannot be read or
// finished stops the next run while it starts, naming the file, and changes nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "dupe/journal.hpp"
#include "fail/trap.hpp"
#include "index/hold.hpp"
#include "index/index_record.hpp"
#include "prim/error.hpp"
#include "test_support.hpp"

namespace twinex {
namespace {

namespace stdfs = std::filesystem;
using testing::Machine;
using testing::ScratchDir;
using testing::snapshot;

const char* const kHost =
    "checkpoint  100\n"
    "msg 101 B ALL W1AW : WEATHER NET\n"
    "msg 102 B ALL W1AW : WEATHER NET\n";

const std::string kLine = "  102ALL < W1AW = WEATHER NET\r\n";
// A journal as a run leaves it: the checkpoint line and TWINEX.D5.
const std::string kJournal = "TWINEX JOURNAL\r\nLAST.DUP 6\r\n 102\r\nTWINEX.D5 " +
                             std::to_string(kLine.size()) + "\r\n" + kLine + "END\r\n";

TEST(Journal, AWholeJournalIsFinishedFirst) {
  ScratchDir dir;
  dir.build_host(kHost);
  dir.write("TWINEX.JNL", kJournal);
  Machine m;
  ASSERT_EQ(m.run("/V"), kExitOk) << testing::screen_text(m.screen);
  EXPECT_FALSE(dir.has("TWINEX.JNL"));
  EXPECT_EQ(dir.read("LAST.DUP"), " 102\r\n");  // nothing above the journal's checkpoint
  EXPECT_EQ(dir.read("TWINEX.D5"), kLine);
}

TEST(Journal, ADamagedJournalStopsTheRunNamingIt) {
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"cut short in its last section", kJournal.substr(0, kJournal.size() - 10)},
      {"without its end line", kJournal.substr(0, kJournal.size() - 5)},
      {"another first line", "TWINEX JOURNEY" + kJournal.substr(14)},
      {"a file that is not one of the history's",
       "TWINEX JOURNAL\r\nLAST.DUP 6\r\n 102\r\n"
       "MAIL.DAT 3\r\nabcEND\r\n"},
      {"a length past its end", "TWINEX JOURNAL\r\nLAST.DUP 60\r\n 102\r\nEND\r\n"},
      {"a length that is no number", "TWINEX JOURNAL\r\nLAST.DUP six\r\n 102\r\nEND\r\n"},
      {"bytes after the end line", kJournal + "X"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    dir.build_host(kHost);
    dir.write("TWINEX.JNL", c.bytes);
    const auto before = snapshot(dir.path());
    Machine m;
    EXPECT_EQ(m.run("/V"), kExitConfiguration);
    EXPECT_EQ(testing::couldnt_find_name(m.screen), "TWINEX.JNL");
    EXPECT_EQ(snapshot(dir.path()), before);
  }
}

// A history file the journal is to replace cannot be: the run stops naming it, and the journal
// stays for the run after the operator has mended the cause.
TEST(Journal, AHistoryFileThatCannotBeReplacedIsNamed) {
  const struct {
    const char* what;
    bool directory;
  } cases[] = {{"read-only", false}, {"a directory", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    dir.build_host(kHost);
    dir.write("TWINEX.JNL", kJournal);
    if (c.directory) {
      stdfs::create_directory(dir / "TWINEX.D5");
    } else {
      dir.write("TWINEX.D5", "   90ALL < X = Y\r\n");
      stdfs::permissions(dir / "TWINEX.D5", stdfs::perms(0444));
    }
    const auto before = snapshot(dir.path());
    Machine m;
    EXPECT_EQ(m.run("/V"), kExitConfiguration);
    EXPECT_EQ(testing::couldnt_find_name(m.screen), "TWINEX.D5");
    EXPECT_EQ(snapshot(dir.path()), before);

    // Mended, the next run finishes the journal and goes on. (Writable first: Windows keeps a
    // read-only file from being removed.)
    stdfs::permissions(dir / "TWINEX.D5", stdfs::perms::owner_write, stdfs::perm_options::add);
    stdfs::remove_all(dir / "TWINEX.D5");
    Machine again;
    EXPECT_EQ(again.run("/V"), kExitOk);
    EXPECT_FALSE(dir.has("TWINEX.JNL"));
    EXPECT_EQ(dir.read("TWINEX.D5"), kLine);
  }
}

// The whole program, its index reached through a drive letter: C: stands for the directory in
// TWINEX_DRIVE_C, and every part of the path is found whatever its letter case.
// A journal whose history file is longer than a run reads (an older run's rotation could leave
// one so) is mended as that file on the disk would be, whether it is finished first or, in a dry
// run, only read: the file keeps its newest whole lines that fit, and the operator is told.
TEST(Journal, AHistoryFileTooLongIsWrittenWithTheNewestLinesThatFit) {
  const std::string kept = testing::filler_history(32700, "");
  const std::string big = std::string(7298, '.') + "\r\n" + kept;
  const std::string journal = "TWINEX JOURNAL\r\nLAST.DUP 6\r\n 100\r\nTWINEX.D1 " +
                              std::to_string(big.size()) + "\r\n" + big + "END\r\n";
  for (const bool dry_run : {true, false}) {
    SCOPED_TRACE(dry_run ? "dry run" : "run");
    ScratchDir dir;
    dir.build_host(kHost);
    dir.write("TWINEX.JNL", journal);
    Machine m;
    EXPECT_EQ(m.run(RunOptions{Text("/V"), dry_run, false}), kExitOk) << m.screen.error_lines();
    EXPECT_NE(m.screen.error_lines().find("TWINEX.D1"), std::string::npos);
    EXPECT_NE(m.screen.error_lines().find("oldest 1 line(s)"), std::string::npos);
    if (dry_run) {
      EXPECT_EQ(dir.read("TWINEX.JNL"), journal);
    } else {
      EXPECT_EQ(dir.read("TWINEX.D1"), kept);
      EXPECT_FALSE(dir.has("ERROR.LOG"));
    }
  }
}

// TWINEX.JNL is read whole, so one longer than the largest journal a run writes is refused from
// its length, before a byte of it is read (a sparse file of gigabytes costs nothing), naming it;
// the largest a run writes, five history files at the most a run reads, is finished.
TEST(Journal, AJournalLargerThanAnyARunWritesIsRefusedUnread) {
  Journal largest;
  largest.checkpoint_line = Text(" 100\r\n");
  for (const Text& name : file_name::kHistory) {
    largest.files.push_back(Journal::File{name, true, testing::filler_history(32767, "")});
  }
  const std::string most = encode_journal(largest);
  ASSERT_LE(most.size(), kMostJournalBytes);
  const struct {
    const char* what;
    std::uintmax_t size;  // 0: the largest journal itself
  } cases[] = {
      {"the largest a run writes", 0},
      {"one byte more than a run writes", kMostJournalBytes + 1},
      {"three gigabytes", std::uintmax_t{3} << 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    dir.build_host(kHost);
    dir.write("TWINEX.JNL", most);
    if (c.size != 0) std::filesystem::resize_file(dir / "TWINEX.JNL", c.size);
    const std::string index = dir.read("MAIL.DAT");
    const std::string checkpoint = dir.read("LAST.DUP");
    Machine m;
    const int status = m.run("/V");
    if (c.size == 0) {
      EXPECT_EQ(status, kExitOk) << m.screen.error_lines();
      EXPECT_EQ(dir.read("TWINEX.D1"), largest.files.front().bytes);
      continue;
    }
    EXPECT_EQ(status, kExitConfiguration);
    EXPECT_EQ(testing::couldnt_find_name(m.screen), "TWINEX.JNL");
    EXPECT_NE(m.screen.error_lines().find("TWINEX.JNL: " + std::to_string(c.size) + " bytes"),
              std::string::npos)
        << m.screen.error_lines();
    EXPECT_EQ(std::filesystem::file_size(dir / "TWINEX.JNL"), c.size);
    EXPECT_EQ(dir.read("MAIL.DAT"), index);
    EXPECT_EQ(dir.read("LAST.DUP"), checkpoint);
    EXPECT_FALSE(dir.has("TWINEX.D1"));
  }
}

TEST(DriveLetters, AWholeRunReachesTheIndexThroughItsDrive) {
  ScratchDir dir;
  dir.build_host(kHost);
  stdfs::create_directories(dir / "srv" / "bbs");
  stdfs::rename(dir / "MAIL.DAT", dir / "srv" / "bbs" / "mail.dat");
  dir.write("PARMS.ZQ", "ZQ_SIGN=N0CALL\r\nMSG_FILE=C:\\BBS\\MAIL.DAT\r\n");
  const std::string drive = (dir / "srv").string();
  const testing::ScopedEnv variable("TWINEX_DRIVE_C", drive.c_str());
  const testing::ProgramResult r = testing::run_program(dir.path(), "/V");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(dir.read("LAST.DUP"), " 102\r\n");
  EXPECT_NE(dir.read("TWINEX.OUT").find("Msg. #101 Possible 1 dupe(s)"), std::string::npos);
  const std::string index = dir.read("srv/bbs/mail.dat");
  EXPECT_EQ(static_cast<unsigned char>(index[272 + 4]), 1);  // record 2, message 101: held
  EXPECT_EQ(static_cast<unsigned char>(index[272 + 142]), 199);
  EXPECT_EQ(static_cast<unsigned char>(index[544 + 4]), 0);  // message 102: the first seen
}

// ---- Holds in the journal --------------------------------------------------------------------

IndexRecord record_at(const std::string& index, int record) {
  return IndexRecord(
      std::string_view(index).substr(static_cast<std::size_t>(record - 1) * 272, 272));
}

std::array<unsigned char, 3> changed_bytes(const IndexRecord& r) {
  return {r.status_a(), r.status_b(), r.hold_marker()};
}

// The hold of a record by status byte B, as a run plans it.
PlannedHold hold_of(const IndexRecord& r, std::uint32_t record_number) {
  IndexRecord held = r;
  held.set_status_word(r.status_a() + 256);
  held.set_hold_marker(kHeldMarker);
  return PlannedHold{hold_hash(r), record_number, static_cast<std::uint16_t>(r.message_number()),
                     changed_bytes(r), changed_bytes(held)};
}

// A journal left by one build is finished by another: the hash of a hold is FNV-1a's step over
// the bytes as little-endian words of eight, the last filled out with zeros, then their count.
// Its values are pinned here, for lengths around a word's and for the span a hold hashes.
TEST(Journal, TheHoldHashIsTheSameInEveryBuild) {
  std::string span(137, '\0');
  for (std::size_t i = 0; i < span.size(); ++i) span[i] = static_cast<char>(i * 37 + 11);
  const struct {
    std::string_view bytes;
    std::uint64_t hash;
  } cases[] = {
      {"", 0x08328807b4eb6fedULL},          {"A", 0x0908a307b5a158b7ULL},
      {"ALL < W", 0x5c3e785d213d8151ULL},   {"ALL < W1", 0x60ab453f7b85ad64ULL},
      {"ALL < W1A", 0x5fd52a3f7acfc49aULL}, {span, 0xe917acc9fd4740e6ULL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(word_hash(c.bytes), c.hash) << c.bytes.size() << " bytes";
  }
}

TEST(Journal, HoldsKeepTheirValuesThroughItsLayout) {
  Journal journal;
  journal.checkpoint_line = Text(" 102");
  journal.files.push_back(Journal::File{Text("TWINEX.D5"), true, kLine});
  journal.holds = {PlannedHold{0x0123456789abcdefULL, 2, 101, {0, 5, 0}, {0, 1, 199}},
                   PlannedHold{~0ULL, 7895160, 65535, {255, 255, 255}, {0, 0, 0}}};
  const std::string bytes = encode_journal(journal);
  const Journal back = decode_journal(bytes);
  EXPECT_EQ(back.holds, journal.holds);
  EXPECT_EQ(back.checkpoint_line, journal.checkpoint_line);
  EXPECT_EQ(encode_journal(back), bytes);

  // A hold entry that is not whole, or not of its form, is refused as the rest of a journal is.
  const std::size_t first = bytes.find("HOLDS ");
  const std::size_t entries = bytes.find("\r\n", first) + 2;
  const auto with = [&](std::size_t at, const std::string& put) {
    std::string damaged = bytes;
    damaged.replace(at, put.size(), put);
    return damaged;
  };
  const struct {
    const char* what;
    std::string bytes;
  } damaged[] = {
      {"an entry cut short", bytes.substr(0, first) + "HOLDS " +
                                 std::to_string(kHoldEntryBytes - 1) + "\r\n" +
                                 bytes.substr(entries, kHoldEntryBytes - 1) + "END\r\n"},
      {"a record number that is no number", with(entries, "00000000x2")},
      {"record 1, which is never examined", with(entries, "0000000001")},
      {"a message number past 65535", with(entries + 11, "65536")},
      {"a hash that is not hexadecimal", with(entries + 17, "g")},
      {"a hash in capitals", with(entries + 17, "A")},
      {"a field without its space", with(entries + 33, "0")},
      {"a record number past what an index holds", with(entries, "9999999999")},
      {"an entry without its line end", with(entries + kHoldEntryBytes - 2, "XX")},
  };
  for (const auto& c : damaged) {
    SCOPED_TRACE(c.what);
    try {
      decode_journal(c.bytes);
      ADD_FAILURE() << "read";
    } catch (const RunError& e) {
      EXPECT_EQ(e.number(), err::kPastEnd);
    }
  }
}

// A planned hold is written only over the record it was planned on: a change of any byte of its
// key (the subject's bytes and the counts of its fields among them) or of its span that the hold
// leaves alone makes the record another one; the three bytes a hold changes may be old or new.
TEST(Journal, AHoldTellsEveryByteItLeavesAloneFromThePlannedOne) {
  ScratchDir dir;
  dir.build_host(kHost);
  const std::string index = dir.read("MAIL.DAT");
  const IndexRecord planned = record_at(index, 2);
  const PlannedHold hold = hold_of(planned, 2);
  ASSERT_TRUE(old_new_or_mixed(planned, hold));
  const std::size_t subject_end = 144 + planned.subject_bytes().size();
  std::vector<std::size_t> told;
  for (std::size_t at = 0; at < 272; ++at) {
    std::string bytes(reinterpret_cast<const char*>(planned.data()), 272);
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    if (!old_new_or_mixed(IndexRecord(bytes), hold)) told.push_back(at);
  }
  std::vector<std::size_t> expected;
  for (std::size_t at = 0; at < 272; ++at) {
    const bool changed_by_hold = at == 3 || at == 4 || at == 142;
    const bool in_span = at >= 3 && at <= 142;
    const bool in_subject = at >= 143 && at < subject_end;
    if ((in_span && !changed_by_hold) || in_subject) expected.push_back(at);
  }
  // Status byte A's and B's low bits and the marker's, flipped, are neither old nor new.
  for (const std::size_t at : {std::size_t{3}, std::size_t{4}, std::size_t{142}}) {
    const auto old_byte = static_cast<unsigned char>(index[272 + at]);
    const auto flipped = static_cast<unsigned char>(old_byte ^ 0x01);
    const bool new_byte = (at == 3 && flipped == hold.new_bytes[0]) ||
                          (at == 4 && flipped == hold.new_bytes[1]) ||
                          (at == 142 && flipped == hold.new_bytes[2]);
    if (!new_byte) expected.push_back(at);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(told, expected);
}

// The journal the largest run could write: five history files as long as a history file is read,
// the most holds, each with the longest key.
TEST(Journal, NoJournalARunWritesIsLargerThanItsLimit) {
  Journal journal;
  journal.checkpoint_line = Text("-1.701412E+38");
  for (const Text& name : file_name::kHistory) {
    journal.files.push_back(Journal::File{name, true, std::string(kMaxTextLength, 'x')});
  }
  const PlannedHold longest{~0ULL, 7895160, 65535, {255, 255, 255}, {255, 255, 255}};
  journal.holds.assign(kMostHolds, longest);
  const std::size_t size = encode_journal(journal).size();
  EXPECT_LE(size, kMostJournalBytes);
  EXPECT_EQ(most_journal_bytes(), kMostJournalBytes);
  EXPECT_GT(size + 1024, kMostJournalBytes) << "the limit is far above the largest journal";
  // The same bytes as the run writes them a piece at a time.
  EXPECT_EQ(encode_journal(decode_journal(encode_journal(journal))).size(), size);
}

// A run that finds the journal of a run that stopped after its commit writes its holds: over the
// record's old bytes, over a hold torn part-way; a record the host changed since is left alone,
// and said so.
TEST(Journal, ItsHoldsAreWrittenByTheNextRunOverOldOrTornBytes) {
  const struct {
    const char* what;
    int status_a;  // record 2 before the run
    int status_b;
    int marker;
    bool held;
  } cases[] = {
      {"the old bytes", 0, 0, 0, true},
      {"a hold torn: the marker without the status", 0, 0, 199, true},
      {"a hold torn: the status without the marker", 0, 1, 0, true},
      {"held whole already", 0, 1, 199, true},
      {"killed by the host since", 0x60, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    dir.build_host(kHost);
    std::string index = dir.read("MAIL.DAT");
    const IndexRecord planned = record_at(index, 2);
    Journal journal = decode_journal(kJournal);
    journal.holds = {hold_of(planned, 2)};
    index[272 + 3] = static_cast<char>(c.status_a);
    index[272 + 4] = static_cast<char>(c.status_b);
    index[272 + 142] = static_cast<char>(c.marker);
    dir.write("MAIL.DAT", index);
    dir.write("TWINEX.JNL", encode_journal(journal));
    Machine m;
    ASSERT_EQ(m.run("/V"), kExitOk) << m.screen.error_lines();
    EXPECT_FALSE(dir.has("TWINEX.JNL"));
    const IndexRecord after = record_at(dir.read("MAIL.DAT"), 2);
    if (c.held) {
      IndexRecord held = planned;
      held.set_status_word(256);
      held.set_hold_marker(kHeldMarker);
      EXPECT_EQ(after.bytes(), held.bytes());
    } else {
      EXPECT_EQ(after.bytes(), record_at(index, 2).bytes());
    }
    EXPECT_EQ(m.screen.error_lines().find("twinex: Msg. #101 not held: the message changed") !=
                  std::string::npos,
              !c.held)
        << m.screen.error_lines();
  }
}

}  // namespace
}  // namespace twinex
