// TWINEX.OUT: the message the host imports for its operator, one block per suspected duplicate.
//
// The host takes the report in whenever it likes (it reads the file, then deletes it), also while
// a run goes on. A run therefore never writes TWINEX.OUT itself: it writes its report into the
// draft TWINEX.$$$ and renames the draft over TWINEX.OUT once, at the end, before the commit that
// stands for its blocks. A reader of TWINEX.OUT finds no file, the old report, or a header and
// whole blocks; no block goes into a report the host has already taken.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dupe/history.hpp"
#include "dupe/verdict.hpp"
#include "index/hold.hpp"
#include "prim/files.hpp"
#include "prim/text.hpp"

namespace twinex {
struct Io;
struct Bulletin;

// A report shorter than this holds no block (the header alone is 39 bytes and twice the sign).
inline constexpr long kEmptyReportBelow = 60;

// How a run writes its report, as it is started.
struct ReportSettings {
  Text sign;  // the operator's call, in the header
  RunMode run_mode = RunMode::kReportOnly;
  bool dry_run = false;  // blocks shown on standard output, no file written
  // The blocks of TWINEX.OUT are kept, this run's added after them (--keep-report, or the run
  // finished the commit of an earlier one whose report is complete).
  bool keep_old = false;
};

// The run's report: its draft TWINEX.$$$, from its start to its publication as TWINEX.OUT or its
// removal. What it keeps of the draft is its own.
class Report {
 public:
  // Starts the draft: the header, or when the run keeps the report and TWINEX.OUT holds blocks, a
  // copy of TWINEX.OUT. A draft left by a killed run is removed first.
  void start(Io& io, ReportSettings settings);
  // Appends one block to the draft in one write, as soon as it is complete.
  // A duplicate the host changed before it could be held gets a note line saying so.
  void write_block(Io& io, const Bulletin& bulletin, const HitList& hits, const Verdict& verdict);
  // Closes the draft at the end of the scan, synced when it gained blocks.
  void close(Io& io);
  // At the end of a good run, before the commit: a draft that gained blocks becomes TWINEX.OUT;
  // the commit makes the new name durable before its own.
  // When the run kept the old report and the host took it or it changed since the start, the
  // draft is first made again from TWINEX.OUT as it is now (or a fresh header) and this run's
  // blocks.
  void publish(Io& io);
  // After the commit: a draft without blocks is removed, and so is an old TWINEX.OUT the run did
  // not keep, so that the host never posts a message without a block.
  void finish(Io& io);
  // The same on the way out of a failed or stopped run, as far as it goes: the blocks completed
  // before the failure are published, a draft without blocks is removed.
  // Returns whether the run's blocks are now in TWINEX.OUT.
  bool save_after_failure(Io& io);
  // The draft removed unpublished, for a run that records nothing.
  void discard(Io& io);

  long blocks_written() const { return blocks_written_; }  // the blocks this run added
  bool published() const { return published_; }            // renamed over TWINEX.OUT by this run

 private:
  Text header() const;
  long uncollected_blocks(Io& io) const;
  void append_to_draft(Io& io);
  std::string own_blocks(Io& io) const;
  bool kept_report_moved(const std::optional<FileInfo>& now) const;
  void make_draft_again(Io& io, const std::optional<FileInfo>& now);

  ReportSettings settings_;
  bool open_ = false;       // made by this run, not yet renamed or removed
  bool keeps_old_ = false;  // it began as a copy of TWINEX.OUT, whose blocks it keeps
  FileInfo old_;            // TWINEX.OUT as copied: which file, and its length
  int64_t own_from_ = 0;    // where this run's blocks begin in it
  bool published_ = false;
  long blocks_written_ = 0;
};

// The blocks a report's bytes hold: each begins with an empty line and "Msg. #".
long report_block_count(std::string_view report);
// The blocks of TWINEX.OUT as it is now; 0 when there is none.
long blocks_in_report(Io& io);
// CR, LF, Ctrl-Z and NUL shown as "?": a subject must not start or end a line of the message.
Text report_safe(const Text& line);
}  // namespace twinex
