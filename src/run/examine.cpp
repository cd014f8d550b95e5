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
  if (plan_hold(st, io, bulletin) != HoldPlanned::kChanged) return;
  verdict.message_changed = true;
  ++st.changed_count;
}

void examine_bulletin(RunState& st, Io& io, const Bulletin& bulletin) {
  const HitList hits =
      st.history.search_and_record(io, history_reading(st), bulletin.msg_text, bulletin.key);
  Verdict verdict = judge_bulletin(st, bulletin, hits);
  plan_verdict_hold(st, io, bulletin, verdict);
  if (verdict.report) write_report_block(st, io, bulletin, hits, verdict);
}

Visit visit_record(RunState& st, Io& io, int64_t record_number, const RecordView& record) {
  return visit_bulletin(st, record_number, record, [&](int64_t r, const RecordView& bulletin) {
    examine_bulletin(st, io, take_bulletin(st, io, r, bulletin));
    return Visit::kNext;
  });
}

void scan_index(RunState& st, Io& io) {
  walk_index(st, io,
             [&](int64_t r, const RecordView& record) { return visit_record(st, io, r, record); });
  close_report(st, io);
  close_index(st, io);
}

}  // namespace twinex
