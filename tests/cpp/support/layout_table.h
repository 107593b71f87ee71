#pragma once
// Reader of the layout tables typed by hand for the tests (expected_layout.txt of a module's
// test folder): the API structures or records and the wire fields, each followed by its
// members, one line each; '#' starts a comment line.
//   S <structure> <member count> <size, or - where not listed>
//   M <member> <kind> <bytes> [<offset>]
//   W <field> <id, hex> <size> <member count>
//   F <member> <kind> <bytes> <offset>
//   F <member> <dictionary type> <value type> <bytes> <offset> <packed offset>
// A member line belongs to the S or W line above it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace velotest {

struct LayoutMember {
  std::string name;
  std::string kind;     // the kind (text, char, int, ...), or the dictionary type where listed
  unsigned value_type = 0;  // listed with the dictionary type only
  unsigned bytes = 0;
  long offset = -1;  // -1: not listed
  long packed = -1;  // offset in the packed form; -1: not listed
};

struct LayoutRecord {
  std::string name;
  unsigned id = 0;  // wire fields only
  long size = -1;   // -1: not listed
  unsigned count = 0;
  std::vector<LayoutMember> members;
};

struct LayoutTable {
  std::vector<LayoutRecord> structs, fields;  // in the order of the table
};

inline LayoutTable read_layout_table(const std::filesystem::path& path) {
  LayoutTable table;
  std::ifstream in(path);
  EXPECT_TRUE(in) << path << " not found";
  std::string line;
  LayoutRecord* cur = nullptr;
  while (std::getline(in, line)) {
    std::istringstream is(line);
    std::vector<std::string> words;
    for (std::string word; is >> word;) words.push_back(word);
    if (words.empty() || words[0] == "#") continue;
    const std::string& tag = words[0];
    if (tag == "S" && words.size() == 4) {
      cur = &table.structs.emplace_back();
      cur->name = words[1];
      cur->count = static_cast<unsigned>(std::stoul(words[2]));
      cur->size = words[3] == "-" ? -1 : std::stol(words[3]);
    } else if (tag == "W" && words.size() == 5) {
      cur = &table.fields.emplace_back();
      cur->name = words[1];
      cur->id = static_cast<unsigned>(std::stoul(words[2], nullptr, 16));
      cur->size = std::stol(words[3]);
      cur->count = static_cast<unsigned>(std::stoul(words[4]));
    } else if ((tag == "M" || tag == "F") && cur != nullptr && words.size() >= 4) {
      LayoutMember& m = cur->members.emplace_back();
      m.name = words[1];
      m.kind = words[2];
      std::size_t next = 3;
      if (words.size() == 7) m.value_type = static_cast<unsigned>(std::stoul(words[next++]));
      m.bytes = static_cast<unsigned>(std::stoul(words[next++]));
      if (next < words.size()) m.offset = std::stol(words[next++]);
      if (next < words.size()) m.packed = std::stol(words[next++]);
    } else {
      ADD_FAILURE() << path << ": unreadable line: " << line;
      cur = nullptr;
    }
  }
  return table;
}

// The table expected_layout.txt in the folder of the test source `file` (its __FILE__),
// read once.
inline const LayoutTable& layout_table_beside(const char* file) {
  static std::map<std::filesystem::path, LayoutTable> tables;
  const std::filesystem::path folder = std::filesystem::path(file).parent_path();
  auto it = tables.find(folder);
  if (it == tables.end()) it = tables.emplace(folder, read_layout_table(folder / "expected_layout.txt")).first;
  return it->second;
}

}  // namespace velotest
