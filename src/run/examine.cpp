#include "run/examine.hpp"

#include "dupe/history.hpp"
#include "dupe/verdict.hpp"
#include "index/hold.hpp"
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

void plan_verdict_hold(RunState& st, Io& io, const Bulletin& bulletin, Verdict& verdict) {
  if (!verdict.hold) return;
  const HoldPlanning planning = plan_hold(walk_rules(st), st.run_mode, io, bulletin);
  switch (planning.outcome) {
    case HoldPlanned::kPlanned:
      // A dry run plans nothing: it only counts what it would hold.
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

void examine_bulletin(RunState& st, Io& io, const Bulletin& bulletin) {
  const HitList hits =
      st.history.search_and_record(io, history_reading(st), bulletin.msg_text, bulletin.key);
  Verdict verdict = judge_bulletin(st, bulletin, hits);
  plan_verdict_hold(st, io, bulletin, verdict);
  if (verdict.report) st.report.write_block(io, bulletin, hits, verdict);
}

Visit visit_record(RunState& st, Io& io, const WalkRules& rules, int64_t record_number,
                   const RecordView& record) {
  return visit_bulletin(rules, st.walk, record_number, record,
                        [&](int64_t r, const RecordView& bulletin) {
                          examine_bulletin(st, io, take_bulletin(st.walk, io, r, bulletin));
                          return Visit::kNext;
                        });
}

void scan_index(RunState& st, Io& io) {
  const WalkRules rules = walk_rules(st);
  walk_index(rules, st.walk, io, [&](int64_t r, const RecordView& record) {
    return visit_record(st, io, rules, r, record);
  });
  st.report.close(io);
  close_index(st.index_path, io);
}

}  // namespace twinex
