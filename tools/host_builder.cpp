/*
 * Builds a host directory from a line-based text description, so that runs can start from known
 * bytes. parse_host feeds each line to parse_line, which fills a HostDescription; write_host then
 * renders it as a parameter file, a binary index of fixed-length records, an optional checkpoint
 * and further text files. The parsing helpers throw BadLine without knowing their position, and
 * parse_host rethrows it with the line number. host_files_in goes the other way and finds which
 * files in a directory belong to such a host.
 */
#include "host_builder.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace twinex::fixture {

namespace {

// A line's problem in words; parse_host adds the line's number.
using BadLine = std::invalid_argument;

std::string in_quotes(std::string_view text) {
  return "'" + std::string(text) + "'";
}

// A whole decimal number from low to high, or the description's error naming what it was for.
long whole_number(std::string_view text, std::string_view what, long low, long high) {
  long value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // from_chars takes no leading blank or plus sign and reports overflow as an error. Comparing
  // stop with end rejects trailing characters, so "12x" fails although 12 was read.
  if (text.empty() || error != std::errc() || stop != end || value < low || value > high) {
    throw BadLine(std::string(what) + " " + in_quotes(text) + " is not a number from " +
                  std::to_string(low) + " to " + std::to_string(high));
  }
  return value;
}

// Returns -1 for a character that is no hexadecimal digit, which unescape also uses for a digit
// missing at the end of the text.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// \xHH stands for any byte and \\ for a backslash; any other backslash is itself.
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The doubled backslash must be tested before \x. In \\x41 the first two characters become one
    // backslash and x41 then follows as plain text, instead of the byte 0x41.
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\\') {
      out.push_back('\\');
      ++i;
    } else if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'x') {
      const int high = i + 2 < s.size() ? hex_digit(s[i + 2]) : -1;
      const int low = i + 3 < s.size() ? hex_digit(s[i + 3]) : -1;
      if (high < 0 || low < 0) {
        throw BadLine(in_quotes(s.substr(i, 4)) + " in " + in_quotes(s) +
                      " is not a byte: \\xHH takes two hexadecimal digits (\\\\ is a backslash)");
      }
      out.push_back(static_cast<char>(high * 16 + low));
      // The loop's own ++i adds the fourth step, so the whole \xHH is passed over.
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string field_text(const std::string& word) {
  return word == "-" ? "" : unescape(word);
}

// Cuts at the first space after any leading ones and drops just that space. Further spaces stay in
// the second part: "file A  x" leaves " x" as the text of A. A line of spaces alone gives two
// empty strings.
std::pair<std::string, std::string> split_word(std::string_view line) {
  const std::size_t start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) return {"", ""};
  line.remove_prefix(start);
  const std::size_t end = line.find(' ');
  if (end == std::string_view::npos) return {std::string(line), ""};
  return {std::string(line.substr(0, end)), std::string(line.substr(end + 1))};
}

// The one word an item takes: a file name or a number, with nothing after it.
std::string one_word(std::string_view keyword, std::string_view rest, std::string_view what) {
  auto [word, more] = split_word(rest);
  if (word.empty()) throw BadLine(std::string(keyword) + " needs " + std::string(what));
  // Trailing spaces are accepted; anything else after the word is an error.
  if (more.find_first_not_of(' ') != std::string::npos) {
    throw BadLine(std::string(keyword) + " takes only " + std::string(what) + ", not " +
                  in_quotes(more));
  }
  return word;
}

constexpr long kByteMax = 255;
// The largest number that fits the two bytes make_record gives it.
constexpr long kMessageNumberMax = 65535;

void apply_option(Message& m, const std::string& option) {
  const std::size_t eq = option.find('=');
  if (eq == std::string::npos) {
    throw BadLine(in_quotes(option) +
                  " is not an option NAME=N (a, b, hold, tolen, fromlen, subjlen) before ' : '");
  }
  const std::string name = option.substr(0, eq);
  const std::string value = option.substr(eq + 1);
  // The value is parsed only once the name is known, so an unknown name is reported before a bad
  // value. The range check makes the narrowing to int lossless. An option given twice keeps its
  // last value.
  const auto byte = [&](std::string_view what) {
    return static_cast<int>(whole_number(value, what, 0, kByteMax));
  };
  if (name == "a")
    m.status_a = byte("status byte A");
  else if (name == "b")
    m.status_b = byte("status byte B");
  else if (name == "hold")
    m.hold = byte("hold marker");
  else if (name == "tolen")
    m.to_length = byte("addressee length");
  else if (name == "fromlen")
    m.from_length = byte("sender length");
  else if (name == "subjlen")
    m.subject_length = byte("subject length");
  else
    throw BadLine("unknown option " + in_quotes(name) + " (a, b, hold, tolen, fromlen, subjlen)");
}

Message parse_message(const std::string& rest) {
  // The first " :" ends the head, so a subject may contain more of them, while a TYPE, TO or FROM
  // that starts with a colon has to be written with \x3A.
  const std::size_t colon = rest.find(" :");
  if (colon == std::string::npos) {
    throw BadLine(
        "msg has no ' : ' before its subject (msg NUMBER TYPE TO FROM [NAME=N ...] : "
        "SUBJECT)");
  }
  std::string subject = rest.substr(colon + 2);
  // Only the one separating space goes; further leading spaces belong to the subject.
  if (!subject.empty() && subject[0] == ' ') subject.erase(0, 1);
  std::istringstream words(rest.substr(0, colon));
  std::string number, type, to, from, option;
  if (!(words >> number >> type >> to >> from)) {
    throw BadLine("msg needs NUMBER TYPE TO FROM before ' : SUBJECT'");
  }
  Message m;
  m.number = whole_number(number, "message number", 0, kMessageNumberMax);
  // Unescaping first lets a type be any byte: \x01 is four characters in the description but one
  // here.
  const std::string t = unescape(type);
  if (t.size() != 1) throw BadLine("message type " + in_quotes(type) + " is not one character");
  m.type = static_cast<unsigned char>(t[0]);
  m.to = field_text(to);
  m.from = field_text(from);
  // The subject does not go through field_text, so a lone "-" is a real dash here; an empty
  // subject is written by ending the line after the colon.
  m.subject = unescape(subject);
  while (words >> option) apply_option(m, option);
  return m;
}

// Items may come in any order. For sign, index, msgdir, checkpoint and partial a repeated item
// replaces the earlier one, while parms, file and msg add up in the order given.
void parse_line(HostDescription& host, const std::string& line) {
  auto [keyword, rest] = split_word(line);
  // split_word has already skipped leading spaces, so an indented # line is ignored too.
  if (keyword.empty() || keyword[0] == '#') return;
  if (keyword == "sign")
    host.sign = unescape(rest);
  else if (keyword == "index")
    host.index = one_word(keyword, rest, "a file name");
  else if (keyword == "msgdir")
    host.message_directory = rest;
  else if (keyword == "parms")
    host.extra_parameters.push_back(unescape(rest));
  else if (keyword == "checkpoint")
    host.checkpoint = unescape(rest);
  else if (keyword == "partial")
    host.partial_bytes = whole_number(one_word(keyword, rest, "a byte count"),
                                      "partial record length", 0, kRecordLength - 1);
  else if (keyword == "msg")
    host.messages.push_back(parse_message(rest));
  else if (keyword == "file") {
    auto [name, text] = split_word(rest);
    if (name.empty()) throw BadLine("file needs a file NAME");
    host.add_file_line(name, unescape(text));
  } else {
    throw BadLine("unknown item " + in_quotes(keyword) +
                  " (sign, index, msgdir, parms, file, checkpoint, msg, partial)");
  }
}

// The length byte and the text are set independently, so a record can be made to contradict
// itself: tolen=200 with ALL stores 200 beside three letters. The copy stops at the field's width,
// which keeps long text out of the bytes that follow.
void put_counted(IndexRecord& r, std::size_t length_at, std::size_t text_at, std::size_t width,
                 const std::string& text, std::optional<int> length) {
  auto& raw = r.raw();
  raw[length_at] = static_cast<unsigned char>(length.value_or(static_cast<int>(text.size())));
  std::copy_n(text.begin(), std::min(text.size(), width), raw.begin() + static_cast<long>(text_at));
}

// Changes ASCII letters only, whatever the locale.
std::string upper_case(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Every name a host or a run over it keeps in its directory, besides the index.
constexpr std::array<std::string_view, 17> kHostFileNames = {
    "PARMS.ZQ",  "LAST.DUP",  "NOTYPE.DUP", "NOTA.DUP",   "NOHOLD.DUP", "TWINEX.D1",
    "TWINEX.D2", "TWINEX.D3", "TWINEX.D4",  "TWINEX.D5",  "TWINEX.OUT", "TWINEX.JNL",
    "ERROR.LOG", "LAST.$$$",  "TWINEX.$$$", "TWINEX.$$H", "TWINEX.JN$"};

}  // namespace

void HostDescription::add_file_line(const std::string& name, const std::string& line) {
  auto it =
      std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.first == name; });
  // insert may move the elements, so the iterator is taken from its result. Names are compared
  // exactly, and files keep the order of their first mention.
  if (it == files.end()) it = files.insert(files.end(), {name, ""});
  it->second += line + "\r\n";
}

// The view points at a string literal and stays valid for the whole program. The text repeats the
// items, defaults and ranges that the parser applies, so both have to change together.
std::string_view description_format() {
  return "One item a line; blank lines and lines starting with # are ignored.\n"
         "  sign CALL            ZQ_SIGN of PARMS.ZQ (default N0CALL)\n"
         "  index NAME           MSG_FILE of PARMS.ZQ and the index file's name (default "
         "MAIL.DAT)\n"
         "  msgdir TEXT          MSG_DIR of PARMS.ZQ (default MAIL)\n"
         "  parms TEXT           a further PARMS.ZQ line, after the three keys\n"
         "  file NAME TEXT       a line added to file NAME (\"file NAME\" alone: an empty line)\n"
         "  checkpoint TEXT      LAST.DUP holding TEXT\n"
         "  msg NUMBER TYPE TO FROM [a=N] [b=N] [hold=N] [tolen=N] [fromlen=N] [subjlen=N] : "
         "SUBJECT\n"
         "                       one index record, oldest first; NUMBER from 0 to 65535, TYPE one\n"
         "                       character, TO or FROM \"-\" empty; a, b, hold: status bytes A "
         "and\n"
         "                       B and the hold marker byte; the lengths override the stored ones\n"
         "  partial N            N zero bytes (0 to 271) after the last record\n"
         "In TO, FROM, SUBJECT and TEXT, \\xHH stands for any byte and \\\\ for a backslash.\n";
}

// what() gives the position and the problem joined, while the two parts are also kept separately.
DescriptionError::DescriptionError(int line, const std::string& problem)
    : std::invalid_argument("line " + std::to_string(line) + ": " + problem),
      line_(line),
      problem_(problem) {}

HostDescription parse_host(std::string_view description) {
  HostDescription host;
  std::istringstream in{std::string(description)};
  std::string line;
  // Blank and # lines are counted as well, so the number matches what an editor shows.
  for (int number = 1; std::getline(in, line); ++number) {
    // getline removes only the \n; without this a description with CRLF ends would carry a \r into
    // its last word or text.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    try {
      parse_line(host, line);
    } catch (const BadLine& e) {
      // The first bad line ends the parse, and no partly filled host is returned.
      throw DescriptionError(number, e.what());
    }
  }
  return host;
}

IndexRecord make_record(const Message& m) {
  IndexRecord r;
  auto& raw = r.raw();
  // Low byte first: 4711 is 0x1267, stored as 0x67 and then 0x12.
  raw[field::kNumber] = static_cast<unsigned char>(m.number & 0xFF);
  raw[field::kNumber + 1] = static_cast<unsigned char>((m.number >> 8) & 0xFF);
  raw[field::kType] = m.type;
  raw[field::kStatusA] = static_cast<unsigned char>(m.status_a);
  raw[field::kStatusB] = static_cast<unsigned char>(m.status_b);
  raw[field::kHoldMarker] = static_cast<unsigned char>(m.hold);
  put_counted(r, field::kToLength, field::kTo, field::kToWidth, m.to, m.to_length);
  put_counted(r, field::kFromLength, field::kFrom, field::kFromWidth, m.from, m.from_length);
  put_counted(r, field::kSubjectLength, field::kSubject, field::kSubjectWidth, m.subject,
              m.subject_length);
  return r;
}

std::string index_bytes(const HostDescription& host) {
  // Because of this record the first msg lands in record 2. Three messages and partial 10 give 4 *
  // 272 + 10 = 1098 bytes.
  std::string bytes(static_cast<std::size_t>(kRecordLength), '\0');  // record 1, never examined
  for (const Message& m : host.messages) bytes.append(make_record(m).bytes());
  bytes.append(static_cast<std::size_t>(host.partial_bytes), '\0');
  return bytes;
}

std::string parameter_file(const HostDescription& host) {
  std::string text = "ZQ_SIGN=" + host.sign + "\r\nMSG_FILE=" + host.index +
                     "\r\nMSG_DIR=" + host.message_directory + "\r\n";
  for (const std::string& line : host.extra_parameters) text += line + "\r\n";
  return text;
}

void write_host(const std::filesystem::path& dir, const HostDescription& host) {
  std::filesystem::create_directories(dir);
  write_file(dir / "PARMS.ZQ", parameter_file(host));
  write_file(dir / host.index, index_bytes(host));
  // A checkpoint item without text still writes the file, holding one empty line; without the
  // item, a LAST.DUP already in the directory stays as it is.
  if (host.checkpoint) write_file(dir / "LAST.DUP", *host.checkpoint + "\r\n");
  // Written last, so a file item named PARMS.ZQ, LAST.DUP or like the index replaces what was
  // generated above.
  for (const auto& [name, content] : host.files) write_file(dir / name, content);
}

std::string read_file(const std::filesystem::path& path) {
  // Binary mode keeps \r\n and zero bytes as they are on disk, which byte-for-byte comparisons
  // rely on.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return std::move(bytes).str();
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open shows up here too, since writing to such a stream leaves it in its failed state.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::filesystem::path> host_files_in(const std::filesystem::path& dir,
                                                 const HostDescription& host) {
  std::set<std::string> names(kHostFileNames.begin(), kHostFileNames.end());
  // Both sides are compared in upper case, so mail.dat on disk is found for an index named
  // MAIL.DAT.
  names.insert(upper_case(host.index));
  for (const auto& file : host.files) names.insert(upper_case(file.first));
  std::vector<std::filesystem::path> found;
  // A missing directory counts as holding no host files; directory_iterator would throw on it.
  if (!std::filesystem::is_directory(dir)) return found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (names.contains(upper_case(entry.path().filename().string()))) {
      found.push_back(entry.path());
    }
  }
  // Directory iteration has no specified order, so sorting makes the result repeatable.
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace twinex::fixture
