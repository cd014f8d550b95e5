#include "host_builder.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace twinex::fixture {

namespace {

std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\\') {
      out.push_back('\\');
      ++i;
    } else if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 2, 2)), nullptr, 16)));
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

std::pair<std::string, std::string> split_word(std::string_view line) {
  const std::size_t start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) return {"", ""};
  line.remove_prefix(start);
  const std::size_t end = line.find(' ');
  if (end == std::string_view::npos) return {std::string(line), ""};
  return {std::string(line.substr(0, end)), std::string(line.substr(end + 1))};
}

void apply_option(Message& m, const std::string& option) {
  const std::size_t eq = option.find('=');
  if (eq == std::string::npos) throw std::invalid_argument("bad option " + option);
  const std::string name = option.substr(0, eq);
  const int value = std::stoi(option.substr(eq + 1));
  if (name == "a")
    m.status_a = value;
  else if (name == "b")
    m.status_b = value;
  else if (name == "hold")
    m.hold = value;
  else if (name == "tolen")
    m.to_length = value;
  else if (name == "fromlen")
    m.from_length = value;
  else if (name == "subjlen")
    m.subject_length = value;
  else
    throw std::invalid_argument("unknown option " + name);
}

Message parse_message(const std::string& rest) {
  const std::size_t colon = rest.find(" :");
  if (colon == std::string::npos) throw std::invalid_argument("msg needs ' : SUBJECT'");
  std::string subject = rest.substr(colon + 2);
  if (!subject.empty() && subject[0] == ' ') subject.erase(0, 1);
  std::istringstream words(rest.substr(0, colon));
  std::string number, type, to, from, option;
  if (!(words >> number >> type >> to >> from)) {
    throw std::invalid_argument("msg needs NUMBER TYPE TO FROM");
  }
  Message m;
  m.number = std::stol(number);
  const std::string t = unescape(type);
  if (t.size() != 1) throw std::invalid_argument("TYPE is one character");
  m.type = static_cast<unsigned char>(t[0]);
  m.to = field_text(to);
  m.from = field_text(from);
  m.subject = unescape(subject);
  while (words >> option) apply_option(m, option);
  return m;
}

void parse_line(HostDescription& host, const std::string& line) {
  auto [keyword, rest] = split_word(line);
  if (keyword.empty() || keyword[0] == '#') return;
  if (keyword == "sign")
    host.sign = unescape(rest);
  else if (keyword == "index")
    host.index = rest;
  else if (keyword == "msgdir")
    host.message_directory = rest;
  else if (keyword == "parms")
    host.extra_parameters.push_back(unescape(rest));
  else if (keyword == "checkpoint")
    host.checkpoint = unescape(rest);
  else if (keyword == "partial")
    host.partial_bytes = std::stol(rest);
  else if (keyword == "msg")
    host.messages.push_back(parse_message(rest));
  else if (keyword == "file") {
    auto [name, text] = split_word(rest);
    host.add_file_line(name, unescape(text));
  } else {
    throw std::invalid_argument("unknown keyword " + keyword);
  }
}

void put_counted(IndexRecord& r, std::size_t length_at, std::size_t text_at, std::size_t width,
                 const std::string& text, std::optional<int> length) {
  auto& raw = r.raw();
  raw[length_at] = static_cast<unsigned char>(length.value_or(static_cast<int>(text.size())));
  std::copy_n(text.begin(), std::min(text.size(), width), raw.begin() + static_cast<long>(text_at));
}

}  // namespace

void HostDescription::add_file_line(const std::string& name, const std::string& line) {
  auto it =
      std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.first == name; });
  if (it == files.end()) it = files.insert(files.end(), {name, ""});
  it->second += line + "\r\n";
}

HostDescription parse_host(std::string_view description) {
  HostDescription host;
  std::istringstream in{std::string(description)};
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    try {
      parse_line(host, line);
    } catch (const std::exception& e) {
      throw std::invalid_argument("line " + std::to_string(number) + ": " + e.what());
    }
  }
  return host;
}

IndexRecord make_record(const Message& m) {
  IndexRecord r;
  auto& raw = r.raw();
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
  if (host.checkpoint) write_file(dir / "LAST.DUP", *host.checkpoint + "\r\n");
  for (const auto& [name, content] : host.files) write_file(dir / name, content);
}

std::string read_file(const std::filesystem::path& path) {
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
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace twinex::fixture
