/*
 * Checks the group lookup in three layers: the two text parsers on literal lines, request_groups
 * on a made-up proc tree, and request_groups on the test's own process. A last test covers the
 * trace switch parser. kStat and status_text supply the texts, and FakeProc gives its test a fresh
 * directory for pid 42, removed afterwards.
 */
#include "src/node/fuse/groups.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "src/node/fuse/trace.h"

namespace qel::node::fuse::groups {
namespace {

// A stat line whose command name holds spaces and parentheses; the start
// time (field 22) is 777.
const char* kStat =
    "42 (a) b (c)) S 1 42 42 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 777 1000 10 "
    "18446744073709551615";

// The caller passes whole lines with their keys, so a case can shape one line while the rest stays
// well formed.
std::string status_text(const std::string& uid_line, const std::string& gid_line,
                        const std::string& groups_line) {
  return "Name:\tx\nUmask:\t0022\n" + uid_line + "\n" + gid_line + "\nFDSize:\t64\n" + groups_line +
         "\nNSpid:\t42\n";
}

TEST(RequestGroups, StartTimeIsTakenAfterTheLastParenthesis) {
  // Counting S after the last parenthesis as 0, 777 is at index 19. Split after the first
  // parenthesis instead, index 19 would be 1.
  EXPECT_EQ(process_start(kStat), "777");
  EXPECT_EQ(process_start("42 (x) S 1 2"), std::nullopt);
  EXPECT_EQ(process_start("no parenthesis at all"), std::nullopt);
}

TEST(RequestGroups, StatusGroupsNeedTheRequestsFileSystemIds) {
  struct Case {
    const char* what;
    std::string status;
    std::optional<std::vector<std::uint32_t>> want;
  };
  // The first row sets the other three ids to 5 and 6, so it passes only if the fourth is
  // compared. An empty Groups line is a valid empty list, while a missing one is nullopt.
  // 4294967296 is 2^32, one more than 32 bits hold.
  const std::vector<Case> cases = {
      {"sorted and de-duplicated",
       status_text("Uid:\t5\t5\t5\t1000", "Gid:\t6\t6\t6\t100", "Groups:\t30 4 30 12 "),
       std::vector<std::uint32_t>{4, 12, 30}},
      {"no groups",
       status_text("Uid:\t1000\t1000\t1000\t1000", "Gid:\t100\t100\t100\t100", "Groups:"),
       std::vector<std::uint32_t>{}},
      {"another file-system uid",
       status_text("Uid:\t1000\t1000\t1000\t0", "Gid:\t100\t100\t100\t100", "Groups:\t4"),
       std::nullopt},
      {"another file-system gid",
       status_text("Uid:\t1000\t1000\t1000\t1000", "Gid:\t100\t100\t100\t0", "Groups:\t4"),
       std::nullopt},
      {"a group that is no number",
       status_text("Uid:\t1000\t1000\t1000\t1000", "Gid:\t100\t100\t100\t100", "Groups:\t4 x"),
       std::nullopt},
      {"a group past 32 bits",
       status_text("Uid:\t1000\t1000\t1000\t1000", "Gid:\t100\t100\t100\t100",
                   "Groups:\t4294967296"),
       std::nullopt},
      {"no Groups line", "Uid:\t1000\t1000\t1000\t1000\nGid:\t100\t100\t100\t100\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(status_groups(c.status, 1000, 100), c.want) << c.what;
}

class FakeProc : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qel-proc-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ::mkdir((root_ + "/42").c_str(), 0755);
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + root_ + "'";
    (void)std::system(cmd.c_str());
  }
  void put(const std::string& name, const std::string& text) {
    std::ofstream(root_ + "/42/" + name) << text;
  }
  std::string root_;
};

TEST_F(FakeProc, GroupsOfAMatchingProcessAndNoneOtherwise) {
  put("stat", kStat);
  put("status", status_text("Uid:\t7\t7\t7\t1000", "Gid:\t8\t8\t8\t100", "Groups:\t9 3"));
  EXPECT_EQ(request_groups(42, 1000, 100, root_), (std::vector<std::uint32_t>{3, 9}));
  // Another file-system uid than the request's, or a missing process.
  EXPECT_TRUE(request_groups(42, 0, 100, root_).empty());
  // Pid 43 has no directory, so the first read already fails.
  EXPECT_TRUE(request_groups(43, 1000, 100, root_).empty());
  // The status file still matches, so the empty list here comes from the stat text having too few
  // fields.
  put("stat", "42 (x) S 1");
  EXPECT_TRUE(request_groups(42, 1000, 100, root_).empty());
}

TEST(RequestGroups, OwnProcessGivesItsSupplementaryGroups) {
  std::vector<gid_t> mine(static_cast<std::size_t>(::getgroups(0, nullptr)));
  ASSERT_EQ(::getgroups(static_cast<int>(mine.size()), mine.data()), static_cast<int>(mine.size()));
  std::vector<std::uint32_t> want(mine.begin(), mine.end());
  std::sort(want.begin(), want.end());
  want.erase(std::unique(want.begin(), want.end()), want.end());
  // The file-system ids normally follow the effective ones, so those are passed; real ids could
  // differ and give an empty list.
  EXPECT_EQ(request_groups(static_cast<std::uint32_t>(::getpid()), ::geteuid(), ::getegid()), want);
}

TEST(FuseTraceSwitch, OnlyOneOrTrueInAnyAsciiCase) {
  struct Case {
    std::optional<std::string_view> value;
    bool on;
  };
  // Nothing is trimmed and no prefix counts, so a stray space, newline or second digit leaves the
  // switch off, as does an absent value.
  const Case cases[] = {{"1", true},       {"true", true}, {"TRUE", true},       {"tRuE", true},
                        {"yes", false},    {"0", false},   {"", false},          {" true", false},
                        {"true\n", false}, {"11", false},  {std::nullopt, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(trace::parse_switch(c.value), c.on) << (c.value ? *c.value : "<absent>");
  }
}

}  // namespace
}  // namespace qel::node::fuse::groups
