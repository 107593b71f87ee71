#pragma once
// The member manifests: every field whose members are described, with its members in order,
// transcribed apart from the member lists. One file per group of lists:
//   ordergate_members.txt  the fields the order-entry core declares
//   members_query.txt, members_session.txt, members_basedata.txt, members_command.txt
// A line: field member type_name value_type size offset key   (offset "-": not stated)
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fdtest {

struct ManifestMember {
  std::string member, type_name, offset;
  int type = 0, size = 0, key = 0;
};

inline const std::map<std::string, std::vector<ManifestMember>>& member_manifest() {
  static const std::map<std::string, std::vector<ManifestMember>> fields = [] {
    std::map<std::string, std::vector<ManifestMember>> r;
    for (const char* file : {"ordergate_members.txt", "members_query.txt", "members_session.txt",
                             "members_basedata.txt", "members_command.txt"}) {
      std::ifstream in(std::string(VELO_SOURCE_DIR "/tests/cpp/orderapi/dictionary/") + file);
      for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream s(line);
        std::string field;
        ManifestMember m;
        EXPECT_TRUE(s >> field >> m.member >> m.type_name >> m.type >> m.size >> m.offset >> m.key)
            << file << ": " << line;
        r[field].push_back(m);
      }
    }
    EXPECT_FALSE(r.empty()) << "member manifests missing";
    return r;
  }();
  return fields;
}

}  // namespace fdtest
