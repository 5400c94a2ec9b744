// The hive text format of the registry (see registry.h for the format): the hive in memory, its
// names, and reading and writing its text. Pure functions on strings; the files and their locks
// are registry_store's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "plat/registry.h"

namespace plat::hive {

inline constexpr size_t kNoLine = static_cast<size_t>(-1);

struct Value {
  std::string name;
  RegType type = RegType::String;
  std::string text;
  uint32_t dword = 0;
  size_t line = kNoLine;  // index of the file line it was read from
};

struct Key {
  std::string path;
  std::vector<Value> values;
  // Index of the line a new value of the key goes after: the last value line of the key's last
  // section, or that section's key line.
  size_t lastLine = kNoLine;
};

struct HiveData {
  std::vector<Key> keys;  // in file order
};

// A line of a hive file that could not be read.
struct LineDamage {
  size_t lineNo = 0;  // from 1
  const char* what = "";
  size_t contentHash = 0;  // of the line's bytes: tells an edited line from the one before
};

// ---- names ----

// Names compare without regard to the case of ASCII letters.
bool SameName(std::string_view a, std::string_view b);
// True when `ancestor` names `path` itself or a key above it.
bool IsSameOrAncestor(std::string_view ancestor, std::string_view path);
// Strips one leading and one trailing separator and checks every component; false when a
// component is empty, too long or holds a control character, or when its key line would be longer
// than kMaxLineBytes.
bool NormalisePath(std::string_view in, std::string* out);
bool ValidValueName(std::string_view name);

// ---- the hive in memory ----

const Key* FindKey(const HiveData& data, std::string_view path);
// True when `path` was created or is an ancestor of a key that was.
bool KeyExistsIn(const HiveData& data, std::string_view path);
const Value* FindValue(const Key& key, std::string_view name);

// ---- the file ----

// Appends the value's line, "\n" included.
void AppendValueLine(const Value& v, std::string* out);

// A hive file as its lines, kept as they are, and the keys and values read from them. A change
// edits only the lines of what it changes, so comments, blank lines, names of no meaning to the
// programs and lines that cannot be read stay byte for byte. After each change the lines are
// read again, so Data() always matches them.
//
// Reading: a UTF-8 byte order mark at the start is passed over (and kept); a line may end in
// "\r\n"; the last line counts with or without its "\n". Blanks (spaces, tabs) at either end of
// a line and around a value's name are layout, not meaning. A later duplicate of a value hides an
// earlier one. A key line that cannot be read (no closing "]", a bad path) hides the value lines
// below it up to the next key line: they belong to no key the programs can name.
class HiveText {
 public:
  explicit HiveText(std::string_view text = {});

  const HiveData& Data() const { return data_; }
  // The lines that could not be read, in file order.
  const std::vector<LineDamage>& Damaged() const { return damaged_; }
  std::string Text() const;

  // Adds a section for the key at the end of the file; false when the key exists already.
  bool AddKey(std::string_view path);
  // Replaces the line of the value (the one that is read; up to its "=" and its "\r" it stays as
  // it was), or adds one after the last value of its key (a section is added for a missing key);
  // new lines end as the first complete line of the file does. False when the value was already
  // so.
  bool SetValue(std::string_view path, const Value& value);
  // Removes the value's lines (hidden duplicates too); false when there is none.
  bool DeleteValue(std::string_view path, std::string_view name);

 private:
  void Index();
  // Adds the key's line at the end of the file (after a blank line, or the header comment when
  // the file is empty).
  void AppendSection(std::string_view path);
  // Inserts `line` before index `at`.
  void InsertLine(size_t at, std::string line);

  bool byteOrderMark_ = false;
  bool lastLineEnds_ = true;        // the last line has its "\n"
  bool crlf_ = false;               // new lines end in "\r\n" (as the first complete line)
  std::vector<std::string> lines_;  // without "\n" (a "\r" before it stays) and without the mark
  HiveData data_;
  std::vector<LineDamage> damaged_;
};

}  // namespace plat::hive
