#include "run/examine.hpp"

#include <algorithm>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "dupe/history.hpp"
#include "dupe/verdict.hpp"
#include "index/hold.hpp"
#include "prim/signals.hpp"
#include "report/report.hpp"
#include "run/run_state.hpp"

namespace twinex {

Verdict judge_bulletin(RunState& st, const Bulletin& bulletin, const HitList& hits) {
  Verdict verdict =
      decide(VerdictRules{st.subject_exemptions, st.no_hold, st.run_mode != RunMode::kReportOnly},
             bulletin, hits);
  if (verdict.exempt) ++st.exempt_count;
  if (verdict.report) ++st.reported_count;
  if (verdict.kept_by_no_hold) ++st.not_held_count;
  return verdict;
}

namespace {
// What planning found goes into the run: the hold into the plan (a dry run only counts it), a
// message the host changed into the verdict, for its report block, and the count.
void take_planning(RunState& st, const HoldPlanning& planning, Verdict& verdict) {
  switch (planning.outcome) {
    case HoldPlanned::kPlanned:
      if (st.dry_run) {
        ++st.held_count;
      } else {
        st.hold_plan.push_back(planning.hold);
      }
      return;
    case HoldPlanned::kHeldAlready:
      return;
    case HoldPlanned::kChanged:
      verdict.message_changed = true;
      ++st.changed_count;
      return;
  }
}
}  // namespace

void plan_verdict_hold(RunState& st, Io& io, const Bulletin& bulletin, Verdict& verdict) {
  if (!verdict.hold) return;
  take_planning(st, plan_hold(walk_rules(st), st.run_mode, io, bulletin), verdict);
}

void ExaminedBulletins::add(Bulletin bulletin, HitList hits, Verdict verdict) {
  if (verdict.hold) {
    if (highest_ == 0) highest_ = bulletin.record_number;
    lowest_ = bulletin.record_number;
  }
  waiting_.push_back({std::move(bulletin), std::move(hits), std::move(verdict)});
}

bool ExaminedBulletins::due_before(int64_t record_number) const {
  return highest_ != 0 && highest_ - record_number >= kRecordsReadAgain;
}

void ExaminedBulletins::finish(RunState& st, Io& io) {
  if (waiting_.empty()) return;
  const WalkRules rules = walk_rules(st);
  io.file_in_use.set(rules.index_path);
  constexpr auto kLength = static_cast<std::size_t>(kRecordLength);
  if (!read_again_) read_again_ = std::make_unique_for_overwrite<unsigned char[]>(kReadAgainBytes);
  const std::span<unsigned char> records(
      read_again_.get(), static_cast<std::size_t>(highest_ - lowest_ + 1) * kLength);
  const std::size_t in_file = io.files.reread_records(channel::kIndex, lowest_, records);
  for (Examined& e : waiting_) {
    if (e.verdict.hold) {
      const auto at = static_cast<std::size_t>(e.bulletin.record_number - lowest_) * kLength;
      const std::size_t record_in_file = std::min(in_file - std::min(in_file, at), kLength);
      const IndexRecord record(
          std::string_view(reinterpret_cast<const char*>(records.data()) + at, kLength));
      take_planning(st, plan_hold_on(rules, st.run_mode, io, e.bulletin, record, record_in_file),
                    e.verdict);
    }
    st.report.write_block(io, e.bulletin, e.hits, e.verdict);
    // A stop between two blocks ends the run there, as it does between two records: a dry run's
    // output that nobody reads must not hold it up block after block.
    stop_if_signalled();
  }
  waiting_.clear();
  highest_ = lowest_ = 0;
}

void examine_bulletin(RunState& st, Io& io, Bulletin bulletin, ExaminedBulletins& waiting) {
  HitList hits =
      st.history.search_and_record(io, history_reading(st), bulletin.msg_text, bulletin.key);
  Verdict verdict = judge_bulletin(st, bulletin, hits);
  if (!verdict.report) return;
  // A report block waits while an earlier one waits for its hold, so that the blocks keep the
  // walk's order.
  if (verdict.hold || !waiting.empty()) {
    waiting.add(std::move(bulletin), std::move(hits), std::move(verdict));
    return;
  }
  st.report.write_block(io, bulletin, hits, verdict);
}

Visit visit_record(RunState& st, Io& io, const WalkRules& rules, ExaminedBulletins& waiting,
                   int64_t record_number, const RecordView& record) {
  if (waiting.due_before(record_number)) waiting.finish(st, io);
  return visit_bulletin(
      rules, st.walk, record_number, record, [&](int64_t r, const RecordView& bulletin) {
        examine_bulletin(st, io, take_bulletin(st.walk, io, r, bulletin), waiting);
        return Visit::kNext;
      });
}

void scan_index(RunState& st, Io& io) {
  const WalkRules rules = walk_rules(st);
  ExaminedBulletins waiting;
  walk_index(rules, st.walk, io, [&](int64_t r, const RecordView& record) {
    return visit_record(st, io, rules, waiting, r, record);
  });
  waiting.finish(st, io);
  st.report.close(io);
  close_index(st.index_path, io);
}

}  // namespace twinex
