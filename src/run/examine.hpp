// The scan phase as the run drives it: the walk over the index hands over each record, and the
// sequence for each bulletin is kept here, in one place: its key looked up in the history (and
// added to it), the verdict, the hold, the report block, in that order.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "dupe/history.hpp"
#include "dupe/verdict.hpp"
#include "index/index_record.hpp"
#include "index/scan.hpp"

namespace twinex {
struct RunState;
struct Io;

// The verdict on a bulletin (decide), counted in the run's figures.
Verdict judge_bulletin(RunState& st, const Bulletin& bulletin, const HitList& hits);
// Plans the hold the verdict calls for (plan_hold, index/hold.hpp). A message the host changed
// since the walk read it is not held: the verdict says so, for its report block, and it is
// counted apart.
void plan_verdict_hold(RunState& st, Io& io, const Bulletin& bulletin, Verdict& verdict);

// The bulletins examined whose report blocks wait for their holds to be planned. Planning reads
// each record to hold again, to see it as the file holds it now; the records of the walk's last
// stretch are read again in one read, when the walk has gone kRecordsReadAgain records past the
// first of them or has ended, and only then are their holds planned and their blocks written,
// in the walk's order. A block that comes after one waiting waits with it.
class ExaminedBulletins {
 public:
  // At most one read of the walk's block: 64 KiB of records.
  static constexpr int64_t kRecordsReadAgain = 65536 / kRecordLength;

  bool empty() const { return waiting_.empty(); }
  void add(Bulletin bulletin, HitList hits, Verdict verdict);
  // Whether the waiting ones are to be finished before the walk visits this record.
  bool due_before(int64_t record_number) const;
  // Their records read again, their holds planned, their blocks written.
  void finish(RunState& st, Io& io);

 private:
  struct Examined {
    Bulletin bulletin;
    HitList hits;
    Verdict verdict;
  };
  std::vector<Examined> waiting_;
  int64_t highest_ = 0;  // the record numbers of the first and last to hold; 0: none
  int64_t lowest_ = 0;
  static constexpr auto kReadAgainBytes =
      static_cast<std::size_t>(kRecordsReadAgain * kRecordLength);
  std::unique_ptr<unsigned char[]> read_again_;  // their records as read again, kept for the next
};

// The bulletin looked up, judged and reported: at once, or after the holds it waits for.
void examine_bulletin(RunState& st, Io& io, Bulletin bulletin, ExaminedBulletins& waiting);
// One record of the walk: skip it, examine it, or end the walk; first the waiting bulletins
// when the walk has gone far enough past them.
Visit visit_record(RunState& st, Io& io, const WalkRules& rules, ExaminedBulletins& waiting,
                   int64_t record_number, const RecordView& record);
// The whole scan: the walk, each bulletin examined, then what the run changed in the index and
// the report put on the disk before the commit that moves the checkpoint past those bulletins,
// and the index closed.
void scan_index(RunState& st, Io& io);
}  // namespace twinex
