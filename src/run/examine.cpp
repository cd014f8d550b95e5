#include "run/examine.hpp"

#include "dupe/history.hpp"
#include "dupe/verdict.hpp"
#include "report/report.hpp"
#include "run/run_state.hpp"

namespace twinex {

void examine_bulletin(RunState& st, Io& io, const Bulletin& bulletin) {
  const HitList hits = st.history.search_and_record(st, io, bulletin.msg_text, bulletin.key);
  const Verdict verdict = decide(st, bulletin, hits);
  if (verdict.hold) hold_record(st, io, bulletin.record_number);
  if (verdict.report) write_report_block(st, io, bulletin, hits, verdict.no_hold_entry);
}

Visit scan_record(RunState& st, Io& io, long record_number, const IndexRecord& record) {
  Bulletin bulletin;
  const Visit visit = visit_record(st, io, record_number, record, bulletin);
  if (visit == Visit::kExamine) examine_bulletin(st, io, bulletin);
  return visit;
}

void scan_index(RunState& st, Io& io) {
  walk_index(st, io, [&](const Bulletin& bulletin) { examine_bulletin(st, io, bulletin); });
  sync_holds(st, io);
  close_report(st, io);
  close_index(st, io);
}

}  // namespace twinex
