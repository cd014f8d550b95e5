/*
 * Flattens a Plan into one string in a fixed order, with the journal after all blocks and an end
 * line last. Byte counts in the item headers, not separators, mark where raw contents stop.
 */
#include "plan.hpp"

namespace twinex::bench {

namespace {
// No LF follows the bytes, so the next header starts right behind them and contents may hold LFs
// themselves.
std::string item(const std::string& head, const std::string& bytes) {
  return head + " " + std::to_string(bytes.size()) + "\n" + bytes;
}
}  // namespace

std::string encode_plan(const Plan& plan) {
  std::string out = "TWINEX FLOOR PLAN\n";
  out += "index " + plan.index_name + "\n";
  out += "walk " + std::to_string(plan.walk_first) + " " + std::to_string(plan.walk_last) + "\n";
  out += item("header", plan.header);
  for (const Plan::Block& b : plan.blocks) {
    // to_string promotes the unsigned char fields to int, so a marker of 199 is written as three
    // digits.
    out += item("block " + std::to_string(b.record) + " " + std::to_string(b.hold) + " " +
                    std::to_string(b.status_a) + " " + std::to_string(b.status_b) + " " +
                    std::to_string(b.marker) + " " + std::to_string(b.time_at),
                b.bytes);
  }
  if (plan.has_journal) out += item("journal", plan.journal);
  for (const Plan::File& f : plan.files) {
    out += f.present ? item("file " + f.name, f.bytes) : "gone " + f.name + "\n";
  }
  out += item("checkpoint", plan.checkpoint);
  out += std::string("empty ") + (plan.empty_report ? "1" : "0") + "\n";
  return out + "end\n";
}

}  // namespace twinex::bench
