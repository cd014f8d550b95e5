#include "run/explain.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/lists.hpp"
#include "config/parameters.hpp"
#include "dupe/history.hpp"
#include "dupe/journal.hpp"
#include "dupe/verdict.hpp"
#include "fail/trap.hpp"
#include "index/checkpoint.hpp"
#include "index/index_record.hpp"
#include "index/scan.hpp"
#include "prim/error.hpp"
#include "prim/exit_status.hpp"
#include "prim/signals.hpp"
#include "report/report.hpp"
#include "run/examine.hpp"
#include "run/run.hpp"
#include "run/run_state.hpp"

namespace twinex {

namespace {

// Bytes as plain text on any terminal: printable ASCII as it stands, a backslash doubled, every
// other byte as \xHH, so that a control byte of a record neither vanishes nor reaches the
// terminal, and a trailing space shows inside the quotes.
std::string visible(std::string_view bytes) {
  static constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b == '\\') {
      out += "\\\\";
    } else if (b >= 0x20 && b < 0x7F) {
      out.push_back(c);
    } else {
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
  return out;
}

std::string quoted(std::string_view bytes) {
  return "\"" + visible(bytes) + "\"";
}
std::string quoted(const Text& text) {
  return quoted(text.view());
}
// A number as the host's language writes it, without its sign space.
std::string number(Real n) {
  return trim_left(number_to_text(static_cast<double>(n))).str();
}

// The most other records of the same number that are named one by one.
constexpr std::size_t kOthersNamed = 10;

class Explainer {
 public:
  Explainer(Io& io, long message, const Text& command_tail)
      : io_(io), message_(message), tail_(command_tail) {
    // The run's own functions then write nothing: a hold is only counted, a block only shown,
    // and an unfinished commit's journal is read as the files it would leave.
    st_.dry_run = true;
    io_.files.only_read();
  }

  Explanation run() {
    if (!configured()) {
      result_.status = kExitConfiguration;
      return result_;
    }
    if (!walked()) return result_;
    if (!result_.found) {
      say("twinex: message " + std::to_string(message_) + " is not in the index " +
          quoted(st_.index_path) + " (" + std::to_string(records_) + " whole records)");
      result_.status = kExitNoSuchMessage;
      return result_;
    }
    tell();
    result_.status = kExitOk;
    return result_;
  }

 private:
  // Where a run's walk ended before the message: the first record not above the checkpoint.
  struct WalkEnd {
    int64_t record = 0;
    Real message = 0;
  };

  // The configuration as a run reads it, with the same files named when one cannot be read.
  bool configured() {
    try {
      read_configuration(st_, io_, tail_);
      return true;
    } catch (const RunError& e) {
      std::string line = "twinex: Couldn't find " + io_.file_in_use.name().str();
      if (!e.detail().empty()) line += " (" + e.detail() + ")";
      io_.screen.report_error(Text(line));
      close_quietly();
      return false;
    }
  }

  bool walked() {
    try {
      walk_index(walk_rules(st_), st_.walk, io_,
                 [&](int64_t r, const RecordView& record) { return visit(r, record); });
      records_ = io_.files.length(channel::kIndex) / kRecordLength;
      if (records_ >= 1) look_at_first_record();
      close_index(st_.index_path, io_);
      return true;
    } catch (const RunError& e) {
      const std::string detail = e.detail().empty() ? error_message(e.number()).str() : e.detail();
      io_.screen.report_error(failure_line(io_.file_in_use.name(), detail));
      result_.status = kExitRunFailure;
    } catch (const StopSignal& s) {
      io_.screen.report_warning(stop_line(s.signal_number()));
      result_.status = kExitStopped;
    }
    close_quietly();
    return false;
  }

  void close_quietly() {
    try {
      io_.files.close_all();
    } catch (const RunError&) {
      // Nothing was written that a failed close could lose.
    }
  }

  // The walk goes down the whole index to find every record of the number; as far as a run's
  // walk would go, and up to the newest of them, it does what the run does.
  Visit visit(int64_t r, const RecordView& record) {
    if (record.message_number() != static_cast<Real>(message_)) {
      if (walking_as_a_run_) pass(r, record);
      return Visit::kNext;
    }
    if (result_.found) {
      others_.push_back(r);
      return Visit::kNext;
    }
    result_.found = true;
    at_ = r;
    record_ = IndexRecord(record.bytes());
    if (walking_as_a_run_) judge(r);
    walking_as_a_run_ = false;
    return Visit::kNext;
  }

  // A bulletin newer than the message is looked up and recorded as a run would have done by the
  // time it comes to the message: a key line it adds can be one of the message's hits. Its own
  // verdict changes nothing the message's depends on.
  void pass(int64_t r, const RecordView& record) {
    const Eligibility eligibility = classify_record(walk_rules(st_), st_.walk, record);
    if (eligibility == Eligibility::kEndOfWalk) {
      walk_end_ = WalkEnd{r, record.message_number()};
      walking_as_a_run_ = false;
    } else if (eligibility == Eligibility::kBulletin) {
      const Bulletin bulletin = take_bulletin(st_.walk, io_, r, record);
      st_.history.search_and_record(io_, history_reading(st_), bulletin.msg_text, bulletin.key);
    }
  }

  // The message itself, through the same steps as a run's examine_bulletin: the hold is the dry
  // run's, which reads the record again and makes every check of a real hold before counting it.
  void judge(int64_t r) {
    const Eligibility eligibility = classify_record(walk_rules(st_), st_.walk, record_);
    if (eligibility == Eligibility::kEndOfWalk) {
      ends_the_walk_ = true;
      return;
    }
    if (eligibility == Eligibility::kPassedOver) {
      pass_over_ = pass_over_reason(walk_rules(st_), record_);
      return;
    }
    result_.examined = true;
    bulletin_ = take_bulletin(st_.walk, io_, r, record_);
    st_.history.tell_places();
    hits_ =
        st_.history.search_and_record(io_, history_reading(st_), bulletin_.msg_text, bulletin_.key);
    verdict_ = judge_bulletin(st_, bulletin_, hits_);
    result_.reported = verdict_.report;
    if (verdict_.hold) {
      const long held_before = st_.held_count;
      plan_verdict_hold(st_, io_, bulletin_, verdict_);
      result_.held = st_.held_count > held_before;
    }
  }

  void look_at_first_record() {
    const IndexRecord first = read_index_record(st_.index_path, io_, 1);
    if (first.message_number() != static_cast<Real>(message_)) return;
    if (result_.found) {
      others_.push_back(1);
      return;
    }
    result_.found = true;
    at_ = 1;
    record_ = first;
  }

  // ---------------------------------------------------------------------------------------------
  // What is told, one item a line.

  void tell() {
    say("twinex --explain " + std::to_string(message_) + ": what " + mode_words() +
        " would do with it now");
    if (st_.pending_journal) {
      say(file_name::kJournal.str() +
          ": an unfinished commit, which the next run finishes first: the checkpoint and the "
          "history are those it leaves");
    }
    tell_record();
    say(checkpoint_words());
    say("examined: " + examined_words());
    say("key: " + quoted(bulletin_key(record_)));
    if (!result_.examined) {
      say("verdict: not reported, not held: a run does not examine it");
      return;
    }
    tell_hits();
    tell_matches(file_name::kExemptionList, st_.subject_exemptions);
    tell_matches(file_name::kNoHoldList, st_.no_hold);
    tell_verdict();
  }

  std::string mode_words() const {
    switch (st_.run_mode) {
      case RunMode::kReportOnly:
        break;
      case RunMode::kHoldByStatusA:
        return "a run with " + st_.command_tail.str() + " (holding by status byte A)";
      case RunMode::kHoldByStatusB:
        return "a run with " + st_.command_tail.str() + " (holding by status byte B)";
    }
    return "a plain run (reporting only)";
  }

  void tell_record() {
    say("record: " + std::to_string(at_) + " of " + std::to_string(records_) + " in the index " +
        quoted(st_.index_path));
    if (!others_.empty()) {
      std::string line = "  the newest of " + std::to_string(others_.size() + 1) +
                         " records with this number; the others: record";
      const char* sep = others_.size() > 1 ? "s " : " ";
      for (std::size_t i = 0; i < others_.size() && i < kOthersNamed; ++i) {
        line += sep + std::to_string(others_[i]);
        sep = ", ";
      }
      if (others_.size() > kOthersNamed) {
        line += " and " + std::to_string(others_.size() - kOthersNamed) + " more";
      }
      say(line);
    }
    const unsigned char marker = record_.hold_marker();
    say("  type " + quoted(std::string(1, static_cast<char>(record_.type()))) + ", status byte A " +
        std::to_string(record_.status_a()) + ", status byte B " +
        std::to_string(record_.status_b()) + ", hold marker " + std::to_string(marker) +
        (marker == kHeldMarker ? " (marked held)" : " (not marked held)"));
    say("  addressee " + quoted(record_.addressee_bytes()) + ", sender " +
        quoted(record_.sender_bytes()));
    say("  subject " + quoted(record_.subject_bytes()));
  }

  std::string checkpoint_words() {
    const std::string value = number(st_.walk.from.number);
    if (st_.pending_journal)
      return "checkpoint: " + value + " (from " + file_name::kJournal.str() + ")";
    if (io_.files.exists(file_name::kCheckpoint)) {
      return "checkpoint: " + value + " (" + file_name::kCheckpoint.str() + ")";
    }
    return "checkpoint: none (no " + file_name::kCheckpoint.str() +
           "): every record above record 1 is examined";
  }

  std::string examined_words() {
    if (at_ == 1) return "no: record 1 is never examined";
    if (walk_end_) {
      return "no: a run's walk ends before it, at record " + std::to_string(walk_end_->record) +
             " (message " + number(walk_end_->message) + ", not above the checkpoint " +
             number(st_.walk.from.number) + ")";
    }
    if (ends_the_walk_) {
      return "no: its number is not above the checkpoint " + number(st_.walk.from.number) +
             ": a run's walk ends here";
    }
    switch (pass_over_) {
      case PassOver::kByStatus:
        return "no: status byte A is " + std::to_string(record_.status_a()) + ", above " +
               std::to_string(kHighestStatusA);
      case PassOver::kOperatorToOperator:
        return "no: it is from the operator to the operator (" + quoted(st_.sign) + ")";
      case PassOver::kExcludedType:
        return "no: its type " + quoted(std::string(1, static_cast<char>(record_.type()))) +
               " is among the types passed over, " + quoted(st_.type_exclusion) +
               (io_.files.exists(file_name::kTypeList) ? " (" : " (without ") +
               file_name::kTypeList.str() + ")";
      case PassOver::kNone:
        break;
    }
    return "yes";
  }

  std::string place_words(const HitPlace& place) const {
    if (place.file < 0) return "a line this run adds first, for a newer bulletin";
    return file_name::kHistory[static_cast<std::size_t>(place.file)].str() + " line " +
           std::to_string(place.line);
  }

  void tell_hits() {
    if (hits_.places.empty()) {
      say("hits: none: no line of the history begins with this key after its number");
    } else {
      say("hits: " + std::to_string(hits_.places.size()) +
          ", in the order the report lists them (newest file first):");
      for (std::size_t i = 0; i < hits_.places.size(); ++i) {
        const HitPlace& place = hits_.places[i];
        say("  " + place_words(place) + ": message " + visible(hits_.entries[i].view()) + ": " +
            quoted(place.stored));
      }
    }
    if (hits_.past_limit > 0) {
      say("  and " + std::to_string(hits_.past_limit) + " more, past the " +
          std::to_string(kMaxHits) + " a report lists");
    }
    if (hits_.own_place) {
      say("its own line: " + place_words(*hits_.own_place) + ": " +
          quoted(hits_.own_place->stored) + ": a run before this one judged it");
    } else {
      say("its own line: none (not judged before)");
    }
  }

  // Every entry of the list that the subject matches, as stored; the first one is the one that
  // counts.
  void tell_matches(const Text& name, const std::vector<Text>& list) {
    std::vector<const Text*> found;
    std::span<const Text> rest(list);
    while (const Text* entry = matching_entry(rest, bulletin_.subject())) {
      found.push_back(entry);
      rest = rest.subspan(static_cast<std::size_t>(entry - rest.data()) + 1);
    }
    if (found.empty()) {
      say(name.str() + ": no entry matches the subject");
      return;
    }
    std::string line = name.str() + ": ";
    for (std::size_t i = 0; i < found.size(); ++i) {
      line += (i == 0 ? "" : ", ") + quoted(*found[i]);
      if (i == 0 && found.size() > 1) line += " (the first: it counts)";
    }
    say(line + (found.size() == 1 ? " matches" : " match"));
  }

  std::string hold_words() const {
    const int a = record_.status_a();
    if (st_.run_mode == RunMode::kHoldByStatusA) {
      return "status byte A " + std::to_string(a) + " becomes " + std::to_string(a + 1) +
             ", status byte B becomes 0, the hold marker 199";
    }
    return "status byte A stays " + std::to_string(a) +
           ", status byte B becomes 1, the hold marker 199";
  }

  std::string not_held_words() const {
    if (st_.run_mode == RunMode::kReportOnly) {
      return verdict_.no_hold_entry.empty()
                 ? "a plain run only reports (/H or /V holds)"
                 : "a plain run only reports; the block notes the NOHOLD.DUP entry";
    }
    if (!verdict_.no_hold_entry.empty()) return "NOHOLD.DUP keeps it from holding";
    if (record_.hold_marker() == kHeldMarker) {
      return "its record is marked held already, and a record held before keeps its status bytes";
    }
    return "its record changed as it was read";
  }

  void tell_verdict() {
    if (hits_.judged_before) {
      say("verdict: not reported, not held: an earlier run judged it, and that verdict stands");
      return;
    }
    if (hits_.count() == 0) {
      say("verdict: not reported, not held: no earlier bulletin has its key");
      return;
    }
    if (!verdict_.report) {
      say("verdict: not reported, not held: " + file_name::kExemptionList.str() +
          " exempts its subject");
      return;
    }
    say("verdict: reported, " +
        (result_.held ? "held: " + hold_words() : "not held: " + not_held_words()));
    say("the block the report would get:");
    HitList shown = hits_;
    shown.lines.clear();  // told with their places above
    // A dry run's report: the block is shown, no file is written.
    st_.report.start(io_, report_settings(st_));
    st_.report.write_block(io_, bulletin_, shown, verdict_);
  }

  void say(const std::string& line) { io_.screen.emit(line + "\n"); }

  Io& io_;
  RunState st_;
  long message_;
  Text tail_;
  Explanation result_;
  int64_t records_ = 0;
  bool walking_as_a_run_ = true;  // the walk is where a run's would be, before the message
  std::optional<WalkEnd> walk_end_;
  // The newest record of the number, where it is, and what a run makes of it.
  int64_t at_ = 0;
  IndexRecord record_;
  std::vector<int64_t> others_;  // the other records of the number, newest first
  bool ends_the_walk_ = false;
  PassOver pass_over_ = PassOver::kNone;
  Bulletin bulletin_;
  HitList hits_;
  Verdict verdict_;
};

}  // namespace

Explanation explain_message(Io& io, long message, const Text& command_tail) {
  io.file_in_use.set(file_name::kParameters);
  return Explainer(io, message, command_tail).run();
}

}  // namespace twinex
