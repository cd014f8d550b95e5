/*
 * Builds hosts for the benchmark in memory: history files, an index of messages and, for a service
 * case, a checkpoint. Both makers draw bulletins oldest first from a BulletinSource, have number()
 * settle their numbers and clashing subjects, and only then write out history lines and messages.
 * In make_case the history comes before the index's first record; in make_service_case it is made
 * from the index's own older records, and the newest ones stay fresh. The seeded generator is the
 * only source of chance, so the same arguments give the same host.
 */
#include "host_cases.hpp"

#include <algorithm>
#include <array>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace twinex::bench {

namespace {

constexpr std::size_t kHistoryLimit = 32000;
constexpr int kHistoryFileCount = 5;
constexpr long kLowestNumber = 3;  // 0 to 2 would end a first run's scan
constexpr long kNumberSpan = 65536 - kLowestNumber;
constexpr std::size_t kSubjectWidth = 128;
constexpr std::size_t kRepeatWindow = 1500;  // a repeat comes within this many bulletins
// On an alike host repeats reach further back, past what the history remembers, as the
// numbered bulletins of a busy host do.
constexpr std::size_t kAlikeRepeatWindow = 16000;

struct Bulletin {
  std::string to;
  std::string from;
  std::string subject;
  // Stays 0 until number() runs, which must be before any history line or message is written out.
  long number = 0;
};

// The subject comes last, so a subject with words added gives a key that the shorter key is a
// prefix of.
std::string key_of(const Bulletin& b) {
  return b.to + " < " + b.from + " = " + b.subject;
}

std::string history_line(const Bulletin& b) {
  // Right-aligns the number in five columns: 3 becomes four blanks and a 3, while 65535 fills the
  // field. The width is the same for any number up to 65535, so a line's length is known before
  // its number is.
  const std::string number = "    " + std::to_string(b.number);
  return number.substr(number.size() - 5) + key_of(b) + "\r\n";
}

const std::vector<std::string_view> kWords = {
    "WEATHER",  "NET",     "SWAP",    "MEET",     "KEPS",    "AMSAT",    "ORBIT",   "DX",
    "NEWS",     "CONTEST", "RESULTS", "HF",       "VHF",     "UHF",      "ANTENNA", "FOR",
    "SALE",     "WANTED",  "RIG",     "TNC",      "PACKET",  "BBS",      "NODE",    "LINK",
    "SOLAR",    "FLUX",    "INDEX",   "BULLETIN", "QSL",     "INFO",     "BEACON",  "REPEATER",
    "ISS",      "SSTV",    "RTTY",    "CW",       "SSB",     "FM",       "LOG",     "UPDATE",
    "NEW",      "CALL",    "BOOK",    "CLUB",     "MEETING", "FIELD",    "DAY",     "EMERGENCY",
    "DRILL",    "TEST",    "HELP",    "QUESTION", "MODEM",   "SOFTWARE", "VERSION", "RELEASE",
    "FIX",      "POWER",   "SUPPLY",  "AMP",      "TUBE",    "COAX",     "TOWER",   "ROTATOR",
    "LICENSE",  "EXAM",    "CLASS",   "GENERAL",  "EXTRA",   "WEEKLY",   "DAILY",   "REPORT",
    "LIST",     "MAP",     "GRID",    "SQUARE",   "AWARD",   "HAMFEST",  "TRAFFIC", "MAIL",
    "GATEWAY",  "PORT",    "SPEED",   "9600",     "1200",    "BAUD",     "SKED",    "AURORA",
    "FORECAST", "WARNING", "STORM",   "EME",      "MOON",    "SPORADIC", "OPENING", "BAND"};
// Repeated entries weight the draw: ALL comes up four times in fifteen.
const std::vector<std::string_view> kAddressees = {"ALL",  "ALL",  "ALL", "ALL",   "WW",
                                                   "EU",   "USA",  "DX",  "AMSAT", "KEPS",
                                                   "SALE", "TECH", "QST", "SWL",   "PACKET"};
const std::vector<std::string_view> kPrefixes = {"DL", "G",  "K",  "W",  "N",  "F",  "I",  "EA",
                                                 "ON", "PA", "OH", "SM", "VK", "JA", "VE", "OK"};

// The bulletins of a host, oldest first.
class BulletinSource {
 public:
  BulletinSource(HostKind kind, uint64_t seed) : kind_(kind), rng_(seed) {
    const int senders = kind == HostKind::kAlike ? kAlikeSenders : 400;
    for (int i = 0; i < senders; ++i) senders_.push_back(callsign());
  }

  Bulletin next() {
    Bulletin b;
    // One roll from 0 to 99 picks the branch: below 10 is an exact repeat, from 10 up to
    // longer_below() a longer variant, the rest new. The first bulletin has nothing to repeat and
    // is new whatever the roll.
    const uint64_t roll = below(100);
    if (!earlier_.empty() && roll < 10) {
      b = earlier_[recent()];  // sent again
    } else if (!earlier_.empty() && roll < longer_below()) {
      b = earlier_[recent()];  // the same subject with more added: the earlier key is a prefix
      b.subject.append(" ").append(kind_ == HostKind::kAlike ? addition() : word());
      // A variant can itself be lengthened later, so subjects grow until one passes 128
      // characters. A fresh subject has at most five words and a short number, well under the
      // width, so it needs no second check.
      if (b.subject.size() > kSubjectWidth) b.subject = fresh_subject();
    } else {
      const auto& addressees = kind_ == HostKind::kAlike ? kAlikeAddressees : kAddressees;
      b.to = std::string(addressees[below(addressees.size())]);
      b.from = senders_[below(senders_.size())];
      b.subject = fresh_subject();
    }
    // Repeats and variants are kept too, so they can be drawn again in their turn.
    earlier_.push_back(b);
    return b;
  }

 private:
  static constexpr int kAlikeSenders = 12;
  inline static const std::vector<std::string_view> kAlikeAddressees = {"ALL", "ALL", "WW",
                                                                        "EU",  "USA", "QST"};
  inline static const std::vector<std::string_view> kAdditions = {"UPDATE", "REV", "2", "CORR"};

  // Plain modulo gives the same sequence with any standard library, which the standard
  // distributions do not promise. n must not be 0.
  uint64_t below(std::size_t n) { return rng_() % n; }
  // One bulletin in twenty-five has a longer variant on a varied host, one in ten on an alike one.
  uint64_t longer_below() const { return kind_ == HostKind::kAlike ? 20 : 14; }
  // Needs at least one earlier bulletin, which next() checks. With 2000 kept and a window of 1500,
  // the result lies between 500 and 1999.
  std::size_t recent() {
    const std::size_t limit = kind_ == HostKind::kAlike ? kAlikeRepeatWindow : kRepeatWindow;
    const std::size_t window = std::min(earlier_.size(), limit);
    return earlier_.size() - 1 - static_cast<std::size_t>(below(window));
  }
  std::string_view word() { return kWords[below(kWords.size())]; }
  std::string_view addition() { return kAdditions[below(kAdditions.size())]; }
  std::string callsign() {
    std::string call(kPrefixes[below(kPrefixes.size())]);
    call.push_back(static_cast<char>('0' + below(10)));
    const uint64_t letters = 1 + below(3);
    for (uint64_t i = 0; i < letters && call.size() < 6; ++i) {
      call.push_back(static_cast<char>('A' + below(26)));
    }
    return call;
  }
  std::string fresh_subject() {
    // Numbered subjects also overlap by themselves: BULLETIN 1 is a prefix of BULLETIN 10.
    if (kind_ == HostKind::kAlike) return "BULLETIN " + std::to_string(++numbered_);
    std::string s(word());
    const uint64_t more = below(5);
    for (uint64_t i = 0; i < more; ++i) s.append(" ").append(word());
    if (below(5) == 0) s.append(" #").append(std::to_string(below(1000)));
    return s;
  }

  HostKind kind_;
  std::mt19937_64 rng_;
  std::vector<std::string> senders_;
  std::vector<Bulletin> earlier_;
  long numbered_ = 0;
};

// Every bulletin is numbered in one sequence ending at 65535. The largest index uses every
// number from 3 up, so there the numbers wrap: the history's numbers, and the two oldest
// records', occur again further up. Where that would put a key behind its own number (a line
// the program takes for its own, left by a run that did not finish), the later bulletin's
// subject is made unique, so that the case tests duplicates and not that recovery.
void number(std::vector<Bulletin>& all, std::size_t history_count) {
  const long total = static_cast<long>(all.size());
  // Shifts the sequence so that the last bulletin gets 65535: ten bulletins give offset 65523 and
  // numbers 65526 to 65535. With more than 65533 bulletins the inner remainder can be negative, so
  // the span is added before the last modulo.
  const long offset = ((kNumberSpan - total) % kNumberSpan + kNumberSpan) % kNumberSpan;
  for (long i = 0; i < total; ++i) {
    all[static_cast<std::size_t>(i)].number = kLowestNumber + (i + offset) % kNumberSpan;
  }
  std::unordered_map<long, std::vector<std::size_t>> by_number;
  for (std::size_t i = 0; i < all.size(); ++i) by_number[all[i].number].push_back(i);
  // A changed subject could clash anew, so only a pass that changes nothing ends the loop. The
  // numbers stay as they are, so by_number holds for every pass.
  for (int pass = 0;; ++pass) {
    if (pass == 10) throw std::runtime_error("cannot keep keys apart from their own numbers");
    bool changed = false;
    for (const auto& entry : by_number) {
      const std::vector<std::size_t>& members = entry.second;
      for (const std::size_t a : members) {
        for (const std::size_t b : members) {
          if (a == b || b < history_count) continue;  // b is an index record, searched
          const std::string key_a = key_of(all[a]);
          const std::string key_b = key_of(all[b]);
          if (key_a.compare(0, key_b.size(), key_b) == 0) {
            // The later of the two is at or after b, so it is an index record and never a history
            // bulletin. make_case relies on this, having already measured its history lines.
            Bulletin& changed_one = all[std::max(a, b)];
            // The mark goes in front because text added at the end would leave a shorter key still
            // a prefix. It also survives the cut to 128 characters below.
            std::string unique = "Z";
            unique.append(std::to_string(std::max(a, b))).append(" ").append(changed_one.subject);
            changed_one.subject = std::move(unique);
            changed_one.subject.resize(std::min(changed_one.subject.size(), kSubjectWidth));
            changed = true;
          }
        }
      }
    }
    if (!changed) return;
  }
}

}  // namespace

namespace {

fixture::Message message_of(const Bulletin& b) {
  fixture::Message m;
  m.number = b.number;
  m.to = b.to;
  m.from = b.from;
  m.subject = b.subject;
  return m;
}

void check_size(long records) {
  if (records < 1 || records > kLargestIndex) throw std::invalid_argument("1 to 65535 records");
}

}  // namespace

fixture::HostDescription make_case(long records, HostKind kind, uint64_t seed) {
  check_size(records);
  BulletinSource source(kind, seed);
  std::vector<Bulletin> all;
  std::array<std::size_t, kHistoryFileCount> file_end{};  // one past each file's last bulletin
  Bulletin pending = source.next();
  for (std::size_t& end : file_end) {
    std::size_t size = 0;
    // Fills each file up to the limit, line ends included. The bulletin that does not fit is
    // carried into the next file, and after the fifth it becomes the first index record, so none
    // is lost between history and index.
    while (size + history_line(pending).size() <= kHistoryLimit) {
      size += history_line(pending).size();
      all.push_back(pending);
      pending = source.next();
    }
    end = all.size();
  }
  const std::size_t history_count = all.size();
  all.push_back(pending);
  while (all.size() < history_count + static_cast<std::size_t>(records)) {
    all.push_back(source.next());
  }
  number(all, history_count);

  fixture::HostDescription host;
  std::size_t from = 0;
  for (std::size_t f = 0; f < file_end.size(); ++f) {
    std::string content;
    for (; from < file_end[f]; ++from) content += history_line(all[from]);
    host.files.emplace_back("TWINEX.D" + std::to_string(f + 1), std::move(content));
  }
  for (std::size_t i = history_count; i < all.size(); ++i) {
    host.messages.push_back(message_of(all[i]));
  }
  return host;
}

fixture::HostDescription make_service_case(long records, long fresh, HostKind kind, uint64_t seed) {
  check_size(records);
  if (fresh < 0 || fresh >= records) throw std::invalid_argument("0 to records - 1 fresh");
  BulletinSource source(kind, seed);
  std::vector<Bulletin> all;
  while (all.size() < static_cast<std::size_t>(records)) all.push_back(source.next());
  // A history count of 0 makes every bulletin an index record, so any of them may have its subject
  // changed. The history lines must therefore be made after this call.
  number(all, 0);

  // The history, newest file first, filled from the checkpoint's record down.
  fixture::HostDescription host;
  // At least 1, as fresh is below records, so the checkpoint below has a record to name. With 1000
  // records and 50 fresh, seen is 950 and the checkpoint is number 65485.
  const std::size_t seen = all.size() - static_cast<std::size_t>(fresh);
  std::size_t next = seen;
  std::array<std::string, kHistoryFileCount> content;
  // Starts with TWINEX.D5, the newest, and moves to older files as each fills up. On a small host
  // the older files are left with empty content.
  for (std::size_t f = kHistoryFileCount; f-- > 0;) {
    std::vector<std::string> lines;
    std::size_t size = 0;
    while (next > 0 && size + history_line(all[next - 1]).size() <= kHistoryLimit) {
      lines.push_back(history_line(all[next - 1]));
      size += lines.back().size();
      --next;
    }
    // The lines were gathered newest first; reversing them puts the oldest at the top of the file,
    // as in make_case.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) content[f] += *it;
  }
  for (std::size_t f = 0; f < content.size(); ++f) {
    host.files.emplace_back("TWINEX.D" + std::to_string(f + 1), std::move(content[f]));
  }
  host.checkpoint = " " + std::to_string(all[seen - 1].number);
  for (const Bulletin& b : all) host.messages.push_back(message_of(b));
  return host;
}

}  // namespace twinex::bench
