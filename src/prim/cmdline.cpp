#include "prim/cmdline.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <string>
#include <vector>

#include "prim/console.hpp"

namespace twinex {

namespace {

constexpr long kHighestMessage = 65535;  // message numbers are 16 bits

enum class Option { kDryRun, kQuiet, kKeepReport, kDirectory, kWait, kHelp, kVersion };

// Which requests use an option: any other request refuses it.
enum Uses : unsigned {
  kByRun = 1u << 0,
  kByCheck = 1u << 1,
  kByInit = 1u << 2,
  kByExplain = 1u << 3,
};

// A row of the table that both lookups search. A new option also needs its case in Parser::set.
struct OptionRule {
  Option option;
  char short_name;             // 0: none
  std::string_view long_name;  // empty: none
  bool takes_value;
  unsigned uses;
  std::string_view value_name;  // what a missing value is called in the complaint
};

constexpr unsigned kByAll = kByRun | kByCheck | kByInit | kByExplain;

constexpr std::array<OptionRule, 7> kOptions = {{
    {Option::kDryRun, 'n', "dry-run", false, kByRun | kByInit, ""},
    {Option::kQuiet, 'q', "quiet", false, kByRun, ""},
    {Option::kKeepReport, 0, "keep-report", false, kByRun, ""},
    {Option::kDirectory, 'C', "", true, kByAll, "a directory"},
    {Option::kWait, 0, "wait", true, kByRun | kByInit, "a number of seconds"},
    {Option::kHelp, 'h', "help", false, kByAll, ""},
    {Option::kVersion, 0, "version", false, kByAll, ""},
}};

// The words that ask for something other than a run, and what each asks for.
struct RequestWord {
  std::string_view word;
  Request request;
  unsigned uses;
  bool takes_value;  // the message number of --explain
};
// Of two of them, the first here names the option that does not take the other.
constexpr std::array<RequestWord, 3> kRequestWords = {{
    {"--init", Request::kInit, kByInit, false},
    {"--check", Request::kCheck, kByCheck, false},
    {"--explain", Request::kExplain, kByExplain, true},
}};

// A hold switch is used by a run, and by --check and --explain to say what that run would do.
constexpr unsigned kHoldUses = kByRun | kByCheck | kByExplain;

// "/H", "/v", "/HV": the way a host's batch file writes the hold switch.
bool is_hold_switch(std::string_view word) {
  // The size test keeps a lone slash out, since all_of is true for an empty range.
  return word.size() >= 2 && word[0] == '/' &&
         std::all_of(word.begin() + 1, word.end(),
                     [](char c) { return c == 'H' || c == 'h' || c == 'V' || c == 'v'; });
}

const OptionRule* short_option(char c) {
  for (const OptionRule& rule : kOptions) {
    // 0 marks a rule without a letter, so a NUL character in a word must not match it.
    if (rule.short_name != 0 && rule.short_name == c) return &rule;
  }
  return nullptr;
}

const OptionRule* long_option(std::string_view name) {
  for (const OptionRule& rule : kOptions) {
    // The word --=x yields an empty name, which would otherwise match the rule that has no long
    // name.
    if (!rule.long_name.empty() && rule.long_name == name) return &rule;
  }
  return nullptr;
}

const RequestWord* request_word(std::string_view word) {
  for (const RequestWord& r : kRequestWords) {
    if (r.word == word) return &r;
  }
  return nullptr;
}

std::string quoted(std::string_view word) {
  return "'" + std::string(word) + "'";
}

std::string does_not_take(std::string_view request, std::string_view word) {
  return "option " + quoted(request) + " does not take " + quoted(word);
}

// One option as the operator wrote it, for a complaint that names it so.
struct Given {
  // Null for a hold switch, which has no rule; check_uses then applies kHoldUses.
  const OptionRule* rule;
  std::string spelled;
};

class Parser {
 public:
  explicit Parser(std::span<const std::string_view> words) : words_(words) {}

  CommandLine parse() {
    // next_ moves past a word before take sees it, so value_from_next_word finds the value at
    // next_ and advances it again.
    for (next_ = 0; next_ < words_.size() && line_.complaint.empty();) take(words_[next_++]);
    if (!line_.complaint.empty()) return refused();
    line_.command_tail = command_tail(switches_);
    if (help_) {
      line_.request = Request::kHelp;
    } else if (version_) {
      line_.request = Request::kVersion;
    } else {
      check_uses();
      if (!line_.complaint.empty()) return refused();
    }
    return line_;
  }

 private:
  void take(std::string_view w) {
    // After --, only a hold switch is accepted: -n, --check and even /? become unknown words.
    if (options_ended_) return operand(w);
    if (w == "--") {
      options_ended_ = true;
    } else if (w.size() > 2 && w.substr(0, 2) == "--") {
      long_word(w);
    } else if (w.size() > 1 && w[0] == '-' && w[1] != '-') {
      short_bundle(w);
    } else {
      operand(w);
    }
  }

  void operand(std::string_view w) {
    if (w == "/?" && !options_ended_) {
      help_ = true;
    } else if (is_hold_switch(w)) {
      switches_.push_back(w);
      given_.push_back(Given{nullptr, std::string(w)});
    } else {
      complain("unknown word " + quoted(w));
    }
  }

  void long_word(std::string_view w) {
    const std::size_t equals = w.find('=');
    if (const RequestWord* r = request_word(w)) return request(*r, w, std::string_view::npos);
    if (const RequestWord* r = request_word(w.substr(0, equals)); r != nullptr && r->takes_value) {
      return request(*r, w, equals);
    }
    const std::string_view name =
        w.substr(2, equals == std::string_view::npos ? w.npos : equals - 2);
    const OptionRule* rule = long_option(name);
    if (rule == nullptr) return complain("unknown word " + quoted(w));
    const std::string spelled = "--" + std::string(name);
    if (equals != std::string_view::npos && !rule->takes_value) {
      return complain("option " + quoted(spelled) + " takes no value");
    }
    if (!rule->takes_value) return set(*rule, spelled, {});
    if (equals != std::string_view::npos) return set(*rule, spelled, w.substr(equals + 1));
    value_from_next_word(*rule, spelled);
  }

  void request(const RequestWord& r, std::string_view w, std::size_t equals) {
    if (asked_ != nullptr && asked_ != &r) {
      const bool first = &r < asked_;
      complain(does_not_take(first ? r.word : asked_->word, first ? asked_->word : r.word));
    }
    if (asked_ == nullptr || &r < asked_) asked_ = &r;
    if (!r.takes_value) return;
    if (equals != std::string_view::npos) return message(r.word, w.substr(equals + 1));
    if (next_ == words_.size()) {
      return complain("option " + quoted(r.word) + " needs a message number");
    }
    message(r.word, words_[next_++]);
  }

  // A message number as the host numbers its messages: a whole number from 0 to 65535.
  void message(std::string_view spelled, std::string_view value) {
    long number = -1;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (ec != std::errc() || end != value.data() + value.size() || value.empty() || number < 0 ||
        number > kHighestMessage) {
      return complain("option " + quoted(spelled) + " needs a message number from 0 to " +
                      std::to_string(kHighestMessage) + ", not " + quoted(value));
    }
    line_.message = number;
  }

  void short_bundle(std::string_view w) {
    for (std::size_t i = 1; i < w.size(); ++i) {
      const OptionRule* rule = short_option(w[i]);
      if (rule == nullptr) {
        // A lone bad letter is the whole word, so it is quoted once; in -nx the complaint names
        // both -x and -nx.
        if (w.size() == 2) return complain("unknown word " + quoted(w));
        return complain("unknown option " + quoted(std::string{'-', w[i]}) + " in " + quoted(w));
      }
      const std::string spelled{'-', w[i]};
      if (!rule->takes_value) {
        set(*rule, spelled, {});
        continue;
      }
      // The rest of the word is the value, even where it spells other options: -nCq sets the dry
      // run and then the directory q.
      if (i + 1 < w.size()) return set(*rule, spelled, w.substr(i + 1));
      return value_from_next_word(*rule, spelled);
    }
  }

  // Takes the next word as it stands, a leading dash included: -C -n names the directory -n and
  // sets no dry run.
  void value_from_next_word(const OptionRule& rule, const std::string& spelled) {
    if (next_ == words_.size()) {
      return complain("option " + quoted(spelled) + " needs " + std::string(rule.value_name));
    }
    set(rule, spelled, words_[next_++]);
  }

  // Records the option for check_uses, then stores its effect. When an option is repeated, the
  // later value replaces the earlier one.
  void set(const OptionRule& rule, const std::string& spelled, std::string_view value) {
    given_.push_back(Given{&rule, spelled});
    switch (rule.option) {
      case Option::kDryRun:
        line_.dry_run = true;
        break;
      case Option::kQuiet:
        line_.quiet = true;
        break;
      case Option::kKeepReport:
        line_.keep_report = true;
        break;
      case Option::kDirectory:
        line_.directory = std::string(value);
        break;
      case Option::kWait:
        wait(spelled, value);
        break;
      case Option::kHelp:
        help_ = true;
        break;
      case Option::kVersion:
        version_ = true;
        break;
    }
  }

  void wait(const std::string& spelled, std::string_view value) {
    int64_t seconds = -1;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    // from_chars skips no spaces and takes no plus sign, and it stops at the first character that
    // is not a digit, so 5s fails the end test. A number too big for int64_t fails through ec, and
    // -1 parses but fails the range.
    if (ec != std::errc() || end != value.data() + value.size() || value.empty() || seconds < 0 ||
        seconds > kLongestWaitSeconds) {
      return complain("option " + quoted(spelled) + " needs a whole number of seconds from 0 to " +
                      std::to_string(kLongestWaitSeconds) + ", not " + quoted(value));
    }
    line_.wait_seconds = seconds;
  }

  // Every option given must be one the request uses: --check changes nothing, so a dry-run
  // switch or --keep-report there would promise what it cannot keep.
  void check_uses() {
    const unsigned request_uses = asked_ != nullptr ? asked_->uses : kByRun;
    if (asked_ != nullptr) line_.request = asked_->request;
    for (const Given& g : given_) {
      const unsigned uses = g.rule != nullptr ? g.rule->uses : kHoldUses;
      // For --check -n the option's bits are 1 + 4 = 5 and the request's bit is 2; they share
      // none, so the option is refused.
      if ((uses & request_uses) == 0) {
        // asked_ is not null here: without a request word the mask is kByRun, which every rule and
        // kHoldUses include. A new rule must include it too.
        return complain(does_not_take(asked_->word, g.spelled));
      }
    }
  }

  void complain(std::string text) {
    if (line_.complaint.empty()) line_.complaint = std::move(text);
  }

  CommandLine refused() {
    // Fields filled before the complaint keep their values in the result.
    line_.request = Request::kUsageError;
    return line_;
  }

  std::span<const std::string_view> words_;
  std::size_t next_ = 0;
  CommandLine line_;
  // Views into the caller's words, which must outlive the parse.
  std::vector<std::string_view> switches_;
  std::vector<Given> given_;
  const RequestWord* asked_ = nullptr;
  bool options_ended_ = false;
  bool help_ = false;
  bool version_ = false;
};

}  // namespace

CommandLine parse_command_line(std::span<const std::string_view> words) {
  return Parser(words).parse();
}

Text command_tail(std::span<const std::string_view> words) {
  std::string tail;
  for (const std::string_view w : words) {
    if (!tail.empty()) tail.push_back(' ');
    tail.append(w);
  }
  // The cut comes before the trim, so leading spaces count towards the limit and the end of the
  // joined words is what gets lost.
  if (tail.size() > kMaxTextLength) tail.resize(kMaxTextLength);
  return upper(trim_left(Text(tail)));
}

int tell_usage_error(Console& out, const std::string& complaint) {
  out.report_error(Text("twinex: " + complaint));
  std::string_view usage = kUsageLine;
  usage.remove_suffix(1);  // report_error ends the line itself
  out.report_error(Text(usage));
  return kExitUsage;
}

}  // namespace twinex
