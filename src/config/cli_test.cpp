/*
 * Pins what the command-line parser accepts, refuses and prints, by feeding it argument lists and
 * comparing the ParseOutcome. Accepted forms are rows that pair arguments with a check on the
 * resulting Cli, refused forms are bare argument lists, and help and version are matched by their
 * text. Only the form of a value is at stake: an empty id or a NaN ratio passes here and is turned
 * down later by the resolution steps in common.cpp.
 */
#include "src/config/cli.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <functional>

namespace qel::config {
namespace {

// The views point at string literals, so they outlive the vector, which itself lives until the
// call returns.
ParseOutcome parse(std::vector<std::string_view> args) { return parse_command_line(args); }

TEST(CommandLine, NoArgumentsLeaveEveryKeyEmpty) {
  // An absent flag must stay distinguishable from a given one, because the merge falls back to the
  // file key and then the default only when the flag is empty.
  const ParseOutcome out = parse({});
  ASSERT_EQ(out.action, ParseOutcome::Action::Run);
  EXPECT_FALSE(out.cli.config);
  EXPECT_FALSE(out.cli.id);
  EXPECT_FALSE(out.cli.meta_etcd_endpoints);
  EXPECT_FALSE(out.cli.fuse_clone_fd);
  EXPECT_FALSE(out.cli.print_config);
  EXPECT_FALSE(out.cli.build_info);
}

TEST(CommandLine, FlagsAreDerivedFromKeysInDeclarationOrder) {
  const auto f = flags();
  // The size and the last index move together: 94 flags put build_info at 93. A row added between
  // config and advertise_endpoint shifts 26, 92, 93 and the size.
  ASSERT_EQ(f.size(), 94u);
  EXPECT_EQ(f.front().key, "config");
  EXPECT_EQ(f[26].key, "advertise_endpoint");
  EXPECT_EQ(f[92].key, "print_config");
  EXPECT_EQ(f[93].key, "build_info");
  EXPECT_EQ(f[93].kind, ValueKind::Switch);
}

// The check runs only after a successful parse, so it may dereference the optionals that its
// arguments fill.
struct Accepted {
  std::vector<std::string_view> args;
  std::function<void(const Cli&)> check;
};

TEST(CommandLine, AcceptedForms) {
  // Numbers are read as decimal: +5 gives 5 and 010 gives 10, not octal 8. 65535 and
  // 18446744073709551615 are the largest 16-bit and 64-bit unsigned values. A value with a leading
  // dash is given in the = form, and data_dir keeps a byte that is not UTF-8, which id refuses.
  const Accepted cases[] = {
      {{"--fuse-clone-fd", "false"}, [](const Cli& c) { EXPECT_EQ(c.fuse_clone_fd, false); }},
      {{"--fuse-clone-fd=true"}, [](const Cli& c) { EXPECT_EQ(c.fuse_clone_fd, true); }},
      {{"--dfs-read-crc-mode", "off"},
       [](const Cli& c) { EXPECT_EQ(c.dfs_read_crc_mode, DfsReadCrcMode::Off); }},
      {{"--data-mode", "auto"}, [](const Cli& c) { EXPECT_EQ(c.data_mode, DataMode::Auto); }},
      {{"--meta-store", "redis"},
       [](const Cli& c) { EXPECT_EQ(c.meta_store, MetaStoreBackend::Redis); }},
      {{"--grpc-listen", "0.0.0.0:7500", "--rest-listen", "[::1]:80"},
       [](const Cli& c) {
         EXPECT_EQ(c.grpc_listen->text(), "0.0.0.0:7500");
         EXPECT_EQ(c.rest_listen->text(), "[::1]:80");
       }},
      {{"--meta-etcd-endpoints", "http://a:1,http://b:2", "--meta-etcd-endpoints=http://c:3"},
       [](const Cli& c) {
         // Each occurrence adds one element and commas are not split, so two flags give two
         // strings, the first still holding both URIs.
         EXPECT_EQ(c.meta_etcd_endpoints,
                   (std::vector<std::string>{"http://a:1,http://b:2", "http://c:3"}));
       }},
      {{"--id", ""}, [](const Cli& c) { EXPECT_EQ(c.id, ""); }},
      {{"--id=-dash"}, [](const Cli& c) { EXPECT_EQ(c.id, "-dash"); }},
      {{"--timeout-ms", "+5"}, [](const Cli& c) { EXPECT_EQ(c.timeout_ms, 5u); }},
      {{"--timeout-ms", "010"}, [](const Cli& c) { EXPECT_EQ(c.timeout_ms, 10u); }},
      {{"--fuse-threads", "65535"}, [](const Cli& c) { EXPECT_EQ(c.fuse_threads, 65535); }},
      {{"--meta-wal-max-bytes", "18446744073709551615"},
       [](const Cli& c) { EXPECT_EQ(c.meta_wal_max_bytes, 18446744073709551615ULL); }},
      {{"--trace-sample-ratio", "1e-2"},
       [](const Cli& c) { EXPECT_DOUBLE_EQ(*c.trace_sample_ratio, 0.01); }},
      {{"--trace-sample-ratio", "NaN"},
       [](const Cli& c) { EXPECT_TRUE(std::isnan(*c.trace_sample_ratio)); }},
      {{"--config", "/nonexistent.toml"},
       [](const Cli& c) { EXPECT_EQ(c.config, "/nonexistent.toml"); }},
      {{"--data-dir", "/srv/\xff"}, [](const Cli& c) { EXPECT_EQ(c.data_dir, "/srv/\xff"); }},
      {{"--print-config", "--build-info"},
       [](const Cli& c) {
         EXPECT_TRUE(c.print_config);
         EXPECT_TRUE(c.build_info);
       }},
  };
  for (const auto& c : cases) {
    const ParseOutcome out = parse(c.args);
    // ASSERT ends the test at the first refused row, since the check that follows could
    // dereference an empty optional.
    ASSERT_EQ(out.action, ParseOutcome::Action::Run) << c.args.front() << "\n" << out.text;
    c.check(out.cli);
  }
}

TEST(CommandLine, UsageErrors) {
  // 70000 exceeds 65535, and 18446744073709551616 is one above the 64-bit maximum. A second --id
  // is an error, unlike a second --meta-etcd-endpoints, which extends a list. Flags are spelled
  // with dashes, so --meta_store is refused although the key has an underscore.
  const std::vector<std::vector<std::string_view>> cases = {
      {"--fuse-clone-fd"},
      {"--fuse-clone-fd", "no"},
      {"--fuse-clone-fd", "0"},
      {"--fuse-clone-fd", "False"},
      {"--allow-volatile-meta", "yes"},
      {"--print-config=true"},
      {"--print-config", "--print-config"},
      {"--dfs-read-crc-mode", "both"},
      {"--meta-store", "Redis"},
      {"--grpc-listen", "localhost:7500"},
      {"--grpc-listen", "127.0.0.1"},
      {"--grpc-listen", "::1:7500"},
      {"--id", "a", "--id", "b"},
      {"--data-dir="},
      {"--config", ""},
      {"--id", "\xff"},
      {"--fuse-threads", "70000"},
      {"--fuse-threads", "-1"},
      {"--fuse-threads", "0x10"},
      {"--timeout-ms", " 5"},
      {"--timeout-ms", "18446744073709551616"},
      {"--trace-sample-ratio", "0x1p-3"},
      {"--trace-sample-ratio", "one"},
      // A value is never taken from the next flag.
      {"--id", "--print-config"},
      {"--meta_store", "redis"},
      {"--unknown"},
      {"-x"},
      {"positional"},
      {"--"},
      // Parsing precedes --build-info.
      {"--build-info", "--fuse-threads", "x"},
  };
  for (const auto& args : cases) {
    const ParseOutcome out = parse(args);
    // EXPECT lets the remaining rows run after a failure; the row is named by its first argument,
    // so it needs at least one.
    EXPECT_EQ(out.action, ParseOutcome::Action::UsageError) << args.front();
    EXPECT_TRUE(out.text.starts_with("error: ")) << out.text;
  }
  const ParseOutcome words = parse({"--dfs-local-copy", "all"});
  EXPECT_NE(words.text.find("--dfs-local-copy"), std::string::npos);
  EXPECT_NE(words.text.find("[possible values: required, preferred, none]"), std::string::npos);
}

TEST(CommandLine, HelpAndVersionPrintWithoutParsingFurther) {
  // -V wins over the unknown flag behind it. --build-info is an ordinary switch by contrast: in
  // UsageErrors a bad value after it still fails.
  const ParseOutcome version = parse({"-V", "--bogus"});
  ASSERT_EQ(version.action, ParseOutcome::Action::PrintText);
  EXPECT_EQ(version.text, "qel 0.1.0\n");
  EXPECT_EQ(parse({"--version"}).text, "qel 0.1.0\n");

  const ParseOutcome short_help = parse({"-h"});
  ASSERT_EQ(short_help.action, ParseOutcome::Action::PrintText);
  EXPECT_TRUE(short_help.text.starts_with("QEL process foundation\n"));
  EXPECT_NE(short_help.text.find("--dfs-read-crc-mode <DFS_READ_CRC_MODE>"), std::string::npos);
  EXPECT_NE(short_help.text.find("对外发布的本 Node gRPC URI"), std::string::npos);
  // The same fragment must be missing here and present under --help, which shows that only the
  // latter uses the long text.
  EXPECT_EQ(short_help.text.find("peers learn it from the Meta session snapshot"),
            std::string::npos);

  const ParseOutcome long_help = parse({"--help"});
  EXPECT_NE(long_help.text.find("peers learn it from the Meta session snapshot"),
            std::string::npos);
  EXPECT_NE(long_help.text.find("need to prove which binary is running."), std::string::npos);
  EXPECT_NE(long_help.text.find("- strict:  Fail the write unless every synchronous copy persists"),
            std::string::npos);
}

TEST(CommandLine, BuildIdentityLine) {
  const std::string line = Cli::build_identity();
  ASSERT_TRUE(line.starts_with("qel 0.1.0 (")) << line;
  ASSERT_TRUE(line.ends_with(")"));
  // The prefix up to the parenthesis has 11 characters and the closing one adds 1, hence 11 and
  // size - 12. The two asserts above guarantee at least 12 characters, so the subtraction cannot
  // wrap.
  const std::string inner = line.substr(11, line.size() - 12);
  const std::size_t comma = inner.find(", ");
  // The revision takes nine lowercase hex digits, so the platform starts at 11, behind the comma
  // and the space. This must be an ASSERT because substr(11) throws on a shorter string.
  ASSERT_EQ(comma, 9u) << line;
  for (char c : inner.substr(0, 9)) EXPECT_TRUE(std::isxdigit(c) && !std::isupper(c)) << line;
  EXPECT_TRUE(inner.substr(11).starts_with("linux/")) << line;
}

}  // namespace
}  // namespace qel::config
