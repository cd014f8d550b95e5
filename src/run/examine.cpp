#include "run/examine.hpp"

#include "dupe/history.hpp"
#include "dupe/verdict.hpp"
#include "report/report.hpp"
#include "run/run_state.hpp"

namespace twinex {

void examine_bulletin(RunState& st, Io& io, const Bulletin& bulletin) {
  const HitList hits = st.history.search_and_record(st, io, bulletin.msg_text, bulletin.key);
  Verdict verdict = decide(st, bulletin, hits);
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
