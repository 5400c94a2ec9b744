#include "registry_hive.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <utility>

namespace plat::hive {
namespace {

constexpr std::string_view kStringTag = "string";
constexpr std::string_view kDwordTag = "dword";
constexpr size_t kMaxDwordDigits = 8;
constexpr char kSeparator = '\\';
constexpr std::string_view kHeader =
    "; DRAL registry hive. Written by the programs; see registry.h.";
constexpr const char* kKeyWithoutBracket =
    "key line without its closing ]: neither it nor the values below it up to the next key line "
    "are read";
constexpr const char* kBadKeyPath =
    "key line with a bad key path: neither it nor the values below it up to the next key line "
    "are read";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kBlanks = " \t";

std::string_view TrimBlanks(std::string_view s) {
  const size_t first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

char FoldAscii(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool IsControl(unsigned char c) {
  return c < 0x20 || c == 0x7F;
}

}  // namespace

// ---- names -------------------------------------------------------------------------------------

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

bool IsSameOrAncestor(std::string_view ancestor, std::string_view path) {
  if (ancestor.empty()) return true;
  if (path.size() < ancestor.size()) return false;
  if (!SameName(ancestor, path.substr(0, ancestor.size()))) return false;
  return path.size() == ancestor.size() || path[ancestor.size()] == kSeparator;
}

bool NormalisePath(std::string_view in, std::string* out) {
  if (in.size() + 2 > kMaxLineBytes) return false;  // its key line, "[" and "]", must be read
  if (!in.empty() && in.front() == kSeparator) in.remove_prefix(1);
  if (!in.empty() && in.back() == kSeparator) in.remove_suffix(1);
  size_t start = 0;
  while (!in.empty() && start <= in.size()) {
    size_t end = in.find(kSeparator, start);
    if (end == std::string_view::npos) end = in.size();
    std::string_view part = in.substr(start, end - start);
    if (part.empty() || part.size() > kMaxKeyNameBytes) return false;
    for (unsigned char c : part) {
      if (IsControl(c)) return false;
    }
    start = end + 1;
  }
  out->assign(in);
  return true;
}

bool ValidValueName(std::string_view name) {
  return name.size() <= kMaxValueNameBytes && name.find('\0') == std::string_view::npos;
}

namespace {

// ---- escapes -----------------------------------------------------------------------------------

constexpr char kHexDigits[] = "0123456789abcdef";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendEscaped(std::string_view in, bool isName, std::string* out) {
  for (size_t i = 0; i < in.size(); ++i) {
    const char ch = in[i];
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '\\':
        *out += "\\\\";
        continue;
      case '\n':
        *out += "\\n";
        continue;
      case '\r':
        *out += "\\r";
        continue;
      case '\t':
        *out += "\\t";
        continue;
      default:
        break;
    }
    // In a name, "=" would end it, "[", ";", "#" could make the line look like a key or a
    // comment, and a blank at either end would be trimmed by the reader.
    const bool edge = i == 0 || i + 1 == in.size();
    const bool special =
        isName && (ch == '=' || ch == '[' || ch == ';' || ch == '#' || (ch == ' ' && edge));
    if (IsControl(c) || special) {
      *out += "\\x";
      *out += kHexDigits[c >> 4];
      *out += kHexDigits[c & 0xF];
    } else {
      *out += ch;
    }
  }
}

bool Unescape(std::string_view in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\\') {
      *out += in[i];
      continue;
    }
    if (++i == in.size()) return false;
    switch (in[i]) {
      case '\\':
        *out += '\\';
        break;
      case 'n':
        *out += '\n';
        break;
      case 'r':
        *out += '\r';
        break;
      case 't':
        *out += '\t';
        break;
      case 'x': {
        if (in.size() - i < 3) return false;  // "x" and two digits
        const int hi = HexValue(in[i + 1]);
        const int lo = HexValue(in[i + 2]);
        if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return false;
        *out += static_cast<char>(hi << 4 | lo);
        i += 2;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

// ---- the hive in memory ------------------------------------------------------------------------

const Key* FindKey(const HiveData& data, std::string_view path) {
  for (const Key& k : data.keys) {
    if (SameName(k.path, path)) return &k;
  }
  return nullptr;
}

bool KeyExistsIn(const HiveData& data, std::string_view path) {
  return std::any_of(data.keys.begin(), data.keys.end(),
                     [&](const Key& k) { return IsSameOrAncestor(path, k.path); });
}

const Value* FindValue(const Key& key, std::string_view name) {
  for (const Value& v : key.values) {
    if (SameName(v.name, name)) return &v;
  }
  return nullptr;
}

// ---- text form ---------------------------------------------------------------------------------

namespace {

// Appends what follows the "=" of the value's line: "string:..." or "dword:XXXXXXXX".
void AppendTypedData(const Value& v, std::string* out) {
  if (v.type == RegType::String) {
    *out += kStringTag;
    *out += ':';
    AppendEscaped(v.text, false, out);
  } else {
    char digits[kMaxDwordDigits + 1];
    std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(v.dword));
    *out += kDwordTag;
    *out += ':';
    *out += digits;
  }
}

// The value's line without its ending: `head` (everything up to its "=", as the line it
// replaces spells it) and the data; the plain form "name=data" when there is no head or the
// line would grow too long to be read.
std::string ValueLineText(std::string_view head, std::string_view name, const Value& v) {
  std::string line(head);
  AppendTypedData(v, &line);
  if (!head.empty() && line.size() <= kMaxLineBytes) return line;
  line.clear();
  AppendEscaped(name, true, &line);
  line += '=';
  AppendTypedData(v, &line);
  return line;
}

}  // namespace

void AppendValueLine(const Value& v, std::string* out) {
  *out += ValueLineText({}, v.name, v);
  *out += '\n';
}

namespace {

bool ParseDword(std::string_view digits, uint32_t* out) {
  if (digits.empty() || digits.size() > kMaxDwordDigits) return false;
  uint32_t value = 0;
  for (char c : digits) {
    const int d = HexValue(c);
    if (d < 0) return false;
    value = value << 4 | static_cast<uint32_t>(d);
  }
  *out = value;
  return true;
}

// Null when the line is a value, else what is wrong with it.
const char* ParseValueLine(std::string_view line, Value* out) {
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return "line not read: neither a key, a value nor a comment";
  // Blanks around the name are layout: "  Port =string:x" is Port.
  if (!Unescape(TrimBlanks(line.substr(0, eq)), &out->name) || !ValidValueName(out->name)) {
    return "value not read: bad escape in its name";
  }
  std::string_view rest = line.substr(eq + 1);
  const size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return "value not read: no type (string: or dword:)";
  const std::string_view tag = rest.substr(0, colon);
  const std::string_view data = rest.substr(colon + 1);
  if (SameName(tag, kStringTag)) {
    out->type = RegType::String;
    return Unescape(data, &out->text) ? nullptr : "value not read: bad escape in the string";
  }
  if (SameName(tag, kDwordTag)) {
    out->type = RegType::Dword;
    return ParseDword(TrimBlanks(data), &out->dword)
               ? nullptr
               : "value not read: a dword needs 1 to 8 hex digits";
  }
  return "value not read: unknown type (string or dword expected)";
}

Key& FindOrAddKey(HiveData& data, std::string_view path) {
  for (Key& k : data.keys) {
    if (SameName(k.path, path)) return k;
  }
  data.keys.push_back(Key{std::string(path), {}, kNoLine});
  return data.keys.back();
}

// Adds the value or replaces the one of the same name, which keeps its place in the order.
void PutValue(Key& key, Value value) {
  for (Value& v : key.values) {
    if (SameName(v.name, value.name)) {
      v.type = value.type;
      v.text = std::move(value.text);
      v.dword = value.dword;
      v.line = value.line;
      return;
    }
  }
  key.values.push_back(std::move(value));
}

}  // namespace

// ---- the file ----------------------------------------------------------------------------------

HiveText::HiveText(std::string_view text) {
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    byteOrderMark_ = true;
    text.remove_prefix(kByteOrderMark.size());
  }
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines_.emplace_back(text.substr(pos));
      lastLineEnds_ = false;
      break;
    }
    lines_.emplace_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  // New lines end as the first line does; a lone line without its "\n" tells by its '\r'.
  crlf_ = !lines_.empty() && !lines_[0].empty() && lines_[0].back() == '\r';
  Index();
}

std::string HiveText::Text() const {
  std::string out;
  if (byteOrderMark_) out = kByteOrderMark;
  for (size_t i = 0; i < lines_.size(); ++i) {
    out += lines_[i];
    if (i + 1 < lines_.size() || lastLineEnds_) out += '\n';
  }
  return out;
}

void HiveText::Index() {
  data_.keys.clear();
  damaged_.clear();
  Key* current = nullptr;
  bool underDamagedKey = false;
  for (size_t i = 0; i < lines_.size(); ++i) {
    std::string_view line = lines_[i];
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Blanks at either end say nothing about what a line is. A value line is read untrimmed:
    // the blanks around its name are dropped there, and a string's trailing blanks are its own.
    const std::string_view shape = TrimBlanks(line);
    if (shape.empty()) continue;
    if (shape.front() == ';' || shape.front() == '#') continue;
    const char* what = nullptr;
    if (line.size() > kMaxLineBytes) {
      what = "line not read: longer than 1 MiB";
    } else if (std::any_of(line.begin(), line.end(), [](char c) {
                 return c != '\t' && IsControl(static_cast<unsigned char>(c));
               })) {
      what = "line not read: it holds a control character";
    }
    if (shape.front() == '[') {
      current = nullptr;
      underDamagedKey = true;
      std::string path;
      if (what == nullptr && shape.back() != ']') what = kKeyWithoutBracket;
      if (what == nullptr && !NormalisePath(shape.substr(1, shape.size() - 2), &path)) {
        what = kBadKeyPath;
      }
      if (what) {
        damaged_.push_back(LineDamage{i + 1, what, std::hash<std::string>{}(lines_[i])});
        continue;
      }
      underDamagedKey = false;
      current = &FindOrAddKey(data_, path);
      current->lastLine = i;
      continue;
    }
    // The lines under a damaged key line were reported with it.
    if (underDamagedKey) continue;
    Value value;
    if (what == nullptr && current == nullptr)
      what = "value not read: it stands before the first key line";
    if (what == nullptr) what = ParseValueLine(line, &value);
    if (what) {
      damaged_.push_back(LineDamage{i + 1, what, std::hash<std::string>{}(lines_[i])});
      continue;
    }
    value.line = i;
    current->lastLine = i;
    PutValue(*current, std::move(value));
  }
}

void HiveText::InsertLine(size_t at, std::string line) {
  // A last line without its "\n" gets one, the file's, when a line follows it.
  if (at == lines_.size() && !lastLineEnds_) {
    lastLineEnds_ = true;
    std::string& last = lines_.back();
    if (crlf_ && (last.empty() || last.back() != '\r')) last += '\r';
  }
  if (crlf_) line += '\r';
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), std::move(line));
}

void HiveText::AppendSection(std::string_view path) {
  if (lines_.empty()) {
    InsertLine(0, std::string(kHeader));
    InsertLine(1, "");
  } else if (lines_.back().find_first_not_of(" \t\r") != std::string::npos) {
    InsertLine(lines_.size(), "");  // a blank line between sections
  }
  InsertLine(lines_.size(), "[" + std::string(path) + "]");
  Index();
}

bool HiveText::AddKey(std::string_view path) {
  if (KeyExistsIn(data_, path)) return false;
  AppendSection(path);
  return true;
}

bool HiveText::SetValue(std::string_view path, const Value& value) {
  // A key that exists only as an ancestor of others gets a section of its own too.
  if (FindKey(data_, path) == nullptr) AppendSection(path);
  const Key* found = FindKey(data_, path);
  if (found == nullptr) return false;  // NormalisePath keeps every key line readable
  const Key& key = *found;
  const Value* old = FindValue(key, value.name);
  if (old == nullptr) {
    InsertLine(key.lastLine + 1, ValueLineText({}, value.name, value));
  } else {
    if (old->type == value.type && old->text == value.text && old->dword == value.dword) {
      return false;
    }
    // The line keeps its form: everything up to its "=" (indent, the name as spelled, blanks)
    // and its "\r"; what follows the "=" is written anew.
    std::string& target = lines_[old->line];
    const bool cr = !target.empty() && target.back() == '\r';
    std::string line =
        ValueLineText(std::string_view(target).substr(0, target.find('=') + 1), old->name, value);
    if (cr) line += '\r';
    target = std::move(line);
  }
  Index();
  return true;
}

bool HiveText::DeleteValue(std::string_view path, std::string_view name) {
  bool removed = false;
  for (;;) {
    const Key* key = FindKey(data_, path);
    const Value* v = key ? FindValue(*key, name) : nullptr;
    if (v == nullptr) return removed;
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(v->line));
    removed = true;
    Index();  // a hidden duplicate shows now, and goes next
  }
}

}  // namespace plat::hive
