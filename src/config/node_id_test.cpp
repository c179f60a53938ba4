#include "src/config/node_id.h"

#include <gtest/gtest.h>

#include <string>

namespace qel::config {
namespace {

TEST(NodeId, SafeIdentifiers) {
  struct Row {
    std::string id;
    bool safe;
  };
  const Row rows[] = {
      {"node-7a", true},
      {"NODE_B-9", true},
      {"-", true},
      {std::string(128, 'x'), true},
      {"", false},
      {std::string(129, 'x'), false},
      {"node.1", false},
      {"node 1", false},
      {"node/1", false},
      {"n\xc3\xa9ud", false},  // a letter with a diacritic, as UTF-8
      {"@", false},            // before "A"
      {"[", false},            // after "Z"
      {"`", false},            // before "a"
      {"{", false},            // after "z"
      {std::string("a\0b", 3), false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(is_safe_node_id(row.id), row.safe) << row.id.size() << " bytes: " << row.id;
  }
}

}  // namespace
}  // namespace qel::config
