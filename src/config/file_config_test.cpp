/*
 * Checks the TOML reader from the outside: text goes through parse_file_text, or a file on disk
 * through common::read_file, and the result is compared field by field or by the exact error text.
 * Two helpers turn a parse into a string, failure_of giving the whole message and reason_of its
 * last line, with "<accepted>" standing for success, so good and bad inputs can share one table.
 * Full messages are compared where place and carets matter, and just the start of the reason
 * elsewhere. The file tests run inside a fixture that gives them a temporary directory and deletes
 * it afterwards.
 */
#include "src/config/file_config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace qel::config {
namespace {

using qel_error::code::CONFIG_INVALID;

// Returns the message of a refused document, or the marker "<accepted>" when parsing succeeds. A
// caller that expects a failure therefore sees a readable mismatch instead of touching the error
// of a successful result.
std::string failure_of(std::string_view text) {
  auto r = parse_file_text(text);
  if (r) return "<accepted>";
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and does not
  // compile in a function that returns a string. The message is still handed back after a wrong
  // code.
  EXPECT_EQ(r.error().code(), CONFIG_INVALID);
  return r.error().message();
}

// The last line of a reader message: the reason.
std::string reason_of(std::string_view text) {
  std::string m = failure_of(text);
  // The marker has no trailing newline, so it must leave before the newline check and the cut
  // below.
  if (m == "<accepted>") return m;
  EXPECT_TRUE(m.ends_with("\n")) << m;
  // The closing newline has to go first, or rfind would find it and the result would be empty.
  // With it removed, a message ending in "  | ^^\nduplicate key\n" yields "duplicate key".
  m.pop_back();
  return m.substr(m.rfind('\n') + 1);
}

TEST(FileConfig, EmptyAndCommentOnlyDocumentsLeaveEveryKeyUnset) {
  // The second text holds comments, a blank line and an indented comment, so none of these may
  // count as a key or as a syntax error.
  for (std::string_view text : {"", "# nothing here\n\n   # more\n"}) {
    auto r = parse_file_text(text);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->id);
    EXPECT_FALSE(r->connectors);
    EXPECT_FALSE(r->meta_etcd_endpoints);
    EXPECT_FALSE(r->dfs_read_pipeline);
  }
  // Having no path is a success with nothing set, not an I/O error.
  auto none = common::read_file(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->timeout_ms);
}

TEST(FileConfig, KeyTableHasTheTopLevelKeysInOrderAndFlagsMatchTheCommandLine) {
  const auto keys = file_keys();
  // Fatal, since front() and back() below need a non-empty span. The number is fixed here, so
  // adding or removing a top-level key means changing it along with the key list in the
  // unknown-field message of the next test.
  ASSERT_EQ(keys.size(), 101u);
  EXPECT_EQ(keys.front().key, "connectors");
  EXPECT_EQ(keys.back().key, "trace_sample_ratio");
  std::vector<std::string_view> with_flag;
  for (const auto& k : keys) {
    if (k.has_flag) with_flag.push_back(k.key);
  }
  std::vector<std::string_view> config_flags;
  for (const auto& f : flags()) {
    // These three flags have no counterpart among the file keys that carry a flag, so they are
    // left out before comparing.
    if (f.key != "config" && f.key != "print_config" && f.key != "build_info") {
      config_flags.push_back(f.key);
    }
  }
  // Vector equality compares position by position, so a flag listed in a different order in the
  // two tables fails as well as a missing one.
  EXPECT_EQ(with_flag, config_flags);
}

// The full text is compared, including the complete list of accepted names, so adding, renaming or
// moving a top-level key changes the expected string. The five carets match the five letters of
// `bogus`: the span is the key, not its value.
TEST(FileConfig, MessageShowsLineColumnSourceLineAndCaretsUnderTheKey) {
  EXPECT_EQ(failure_of("id = \"a\"\nbogus = 1\n"),
            "TOML parse error at line 2, column 1\n"
            "  |\n"
            "2 | bogus = 1\n"
            "  | ^^^^^\n"
            "unknown field `bogus`, expected one of `connectors`, `dfs_read_parallelism`, "
            "`dfs_read_stripe_bytes`, `dfs_read_cache_bytes`, `id`, `grpc_listen`, "
            "`rest_listen`, `meta_endpoint`, `meta_store`, `meta_redis_url`, "
            "`meta_etcd_endpoints`, `meta_etcd_max_request_bytes`, `meta_store_prefix`, "
            "`meta_record_max_bytes`, `meta_batch_max_bytes`, `meta_wal_max_bytes`, "
            "`meta_checkpoint_wal_bytes`, `meta_checkpoint_wal_records`, "
            "`meta_checkpoint_interval_ms`, `meta_wal_segment_bytes`, "
            "`meta_request_retention_ms`, `meta_request_outcomes_max`, "
            "`meta_request_bytes_max`, `meta_watch_events_max`, `meta_watch_bytes_max`, "
            "`meta_watch_retention_ms`, `allow_volatile_meta`, `ownerfs_mkdir_load_balance`, "
            "`peer_endpoint`, `advertise_endpoint`, `tls_encryption_enabled`, "
            "`tls_ca_certificate`, `tls_identity_certificate`, `tls_identity_private_key`, "
            "`tls_server_name`, `trusted_node_certs`, `fs`, `data_mode`, `rdma_device`, "
            "`data_dir`, `uds_path`, `ownerfs_mount`, `experimental_ownerfs_workspace_bind`, "
            "`ownerfs_workspace_bind`, `ownerfs_workspace_egress_root`, `outlet_public_root`, "
            "`outlet_import_root`, `outlet_mirror_interval_ms`, `outlet_import_mount_options`, "
            "`outlet_users_root`, `outlet_nfs_addr`, `dfs_mount`, `fuse_threads`, "
            "`fuse_clone_fd`, `fuse_workers`, `fuse_max_tasks`, `dfs_read_pipeline`, "
            "`fuse_max_readahead_bytes`, `dfs_version_cache_entries`, "
            "`dfs_version_cache_bytes`, `dfs_outboard_work_wait_ms`, "
            "`dfs_catalog_commit_queue`, `dfs_write_queue_bytes`, `dfs_dirty_budget_bytes`, "
            "`dfs_write_timeout_ms`, `dfs_gc_grace_ms`, `dfs_unpublished_descriptors`, "
            "`dfs_upload_inflight_chunks`, `dfs_background_commit_ms`, "
            "`dfs_sidecar_install_queue`, `dfs_external_gc_list_pages_per_pass`, "
            "`dfs_fetch_max_inflight_objects`, `dfs_readahead_max_bytes`, "
            "`dfs_peer_serve_resident_objects`, `dfs_peer_serve_payload_bytes`, "
            "`dfs_peer_serve_wait_ms`, `dfs_scrub_bytes_per_second`, "
            "`dfs_scrub_start_delay_seconds`, `dfs_scrub_round_interval_seconds`, "
            "`dfs_external_backend`, `dfs_peer_cache`, `dfs_write_buffer_idle_bytes`, "
            "`dfs_desired_copies`, `dfs_sync_required_copies`, `dfs_min_distinct_nodes`, "
            "`dfs_min_distinct_failure_domains`, `dfs_local_copy`, "
            "`dfs_replica_failure_policy`, `dfs_min_degraded_copies`, "
            "`dfs_read_max_ops_per_batch`, `dfs_read_max_inflight_bytes`, "
            "`dfs_source_cache_max_ms`, `dfs_source_lookahead_chunks`, "
            "`dfs_source_cache_bytes`, `dfs_read_diagnostics_enabled`, `dfs_read_crc_mode`, "
            "`timeout_ms`, `log_level`, `trace_enabled`, `trace_endpoint`, "
            "`trace_sample_ratio`\n");
}

TEST(FileConfig, ValueFailuresPointAtTheValueWithCharacterColumns) {
  // Ten-line gutter and a value span of five bytes.
  EXPECT_EQ(failure_of("\n\n\n\n\n\n\n\n\ntimeout_ms = \"5000\"\n"),
            "TOML parse error at line 10, column 14\n"
            "   |\n"
            "10 | timeout_ms = \"5000\"\n"
            "   |              ^^^^^^\n"
            "invalid type: string \"5000\", expected u64\n");
  // "é" is two bytes but one character: the column counts characters, so
  // the carets sit under `-1` as the line is shown.
  EXPECT_EQ(failure_of("connectors = { nydus = { root_name = \"é\", uid = -1 } }\n"),
            "TOML parse error at line 1, column 49\n"
            "  |\n"
            "1 | connectors = { nydus = { root_name = \"é\", uid = -1 } }\n"
            "  |                                                 ^^\n"
            "invalid value: integer `-1`, expected u32\n");
  // Also for syntax errors and duplicate keys after multi-byte text.
  EXPECT_EQ(failure_of("id = \"éé\"\nid = \"b\"\n"),
            "TOML parse error at line 2, column 1\n"
            "  |\n"
            "2 | id = \"b\"\n"
            "  | ^^\n"
            "duplicate key\n");
  // `fs = ` is 5 characters, the quoted text 4 and the blank 1, which puts `x` at column 11;
  // counting bytes would give 13. The reason for the syntax error is left open here.
  EXPECT_TRUE(failure_of("fs = \"éé\" x\n").starts_with("TOML parse error at line 1, column 11\n"))
      << failure_of("fs = \"éé\" x\n");
}

// One table row, used by two tests. The reason is matched as a prefix, so a row may stop before a
// long list of names.
struct ReasonCase {
  const char* text;
  const char* reason;  // "<accepted>" when the document passes
};

TEST(FileConfig, ReasonsForTypesValuesVariantsAndKeys) {
  // A wrong TOML type gives "invalid type", while an integer outside the range of the key gives
  // "invalid value": 65535 fits u16, 65536 and -1 do not. A float key takes an integer, but an
  // integer key refuses even 5000.0. Names and variants are matched exactly, so `Id`,
  // `fuse-threads` and `local_file` are refused. In the last two rows the key whose name sorts
  // first is reported although it stands second in the text.
  const ReasonCase cases[] = {
      {"fuse_threads = 65535", "<accepted>"},
      {"fuse_threads = 65536", "invalid value: integer `65536`, expected u16"},
      {"fuse_threads = -1", "invalid value: integer `-1`, expected u16"},
      {"fuse_max_readahead_bytes = 4294967296",
       "invalid value: integer `4294967296`, expected u32"},
      {"fuse_max_tasks = -3", "invalid value: integer `-3`, expected usize"},
      {"timeout_ms = 5000.0", "invalid type: floating point `5000.0`, expected u64"},
      {"timeout_ms = true", "invalid type: boolean `true`, expected u64"},
      {"fuse_clone_fd = \"true\"", "invalid type: string \"true\", expected a boolean"},
      {"id = 5", "invalid type: integer `5`, expected a string"},
      {"meta_etcd_endpoints = \"a\"", "invalid type: string \"a\", expected a sequence"},
      {"meta_etcd_endpoints = [\"a\", 1]", "invalid type: integer `1`, expected a string"},
      {"trace_sample_ratio = 1", "<accepted>"},
      {"trace_sample_ratio = \"x\"", "invalid type: string \"x\", expected f64"},
      {"meta_store = \"local-file\"", "<accepted>"},
      {"meta_store = \"Local-file\"",
       "unknown variant `Local-file`, expected one of `local-file`, `memory`, `redis`, `etcd`"},
      {"meta_store = \"local_file\"",
       "unknown variant `local_file`, expected one of `local-file`, `memory`, `redis`, `etcd`"},
      {"dfs_read_crc_mode = \"both\"", "unknown variant `both`, expected `receiver` or `off`"},
      {"dfs_replica_failure_policy = 1", "wanted string or table"},
      {"grpc_listen = \"localhost:7500\"", "invalid socket address syntax"},
      {"grpc_listen = \"0.0.0.0:7500\"", "<accepted>"},
      {"grpc_listen = \"[::]:7500\"", "<accepted>"},
      {"grpc_listen = 7500", "invalid type: integer `7500`, expected socket address"},
      {"trusted_node_certs = { n1 = 1 }", "invalid type: integer `1`, expected path string"},
      {"fuse-threads = 4", "unknown field `fuse-threads`, expected one of"},
      {"Id = \"a\"", "unknown field `Id`, expected one of"},
      {"dfs_read_pipeline = { max_rpc = 1 }",
       "unknown field `max_rpc`, expected one of `max_rpcs`, `max_reply_bytes`, "
       "`max_disk_reads`, `max_batch_ops`, `max_pending`, `task_timeout_ms`"},
      {"dfs_read_pipeline = { max_rpcs = -1 }", "invalid value: integer `-1`, expected usize"},
      {"dfs_read_pipeline = { task_timeout_ms = 1.5 }",
       "invalid type: floating point `1.5`, expected u64"},
      {"connectors = { other = {} }", "unknown field `other`, expected `nydus`"},
      {"[connectors.nydus]\nsource = {}",
       "unknown field `source`, expected one of `enabled`, `root_name`, `uid`, `gid`, "
       "`timeout_ms`, `max_requests`, `http_token_file`, `sources`"},
      {"[connectors.nydus.sources.hub]\nregistry = \"r\"", "missing field `repository`"},
      {"[connectors.nydus.sources.hub]\nrepository = \"r\"\nregion = 1",
       "unknown field `region`, expected one of `registry`, `allow_insecure_http`, "
       "`repository`, `username`, `password_file`, `bearer_token_file`, `auth_realm`"},
      {"[dfs_peer_cache]\ndirectory = \"/c\"", "missing field `capacity_bytes`"},
      {"ownerfs_workspace_bind = {}", "missing field `workspace`"},
      {"ownerfs_workspace_bind = { workspace = \"w\", extra = 1 }",
       "unknown field `extra`, expected `workspace`"},
      {"[dfs_external_backend]\nstore_id = \"s\"\ngeneration = \"g\"\nendpoint = \"e\"\nbucket "
       "= \"b\"\nregion = \"r\"\ncache = { directory = \"/d\", capacity_bytes = 1 }",
       "missing field `pending_bytes`"},
      {"dfs_peer_cache = 3", "invalid type: integer `3`, expected struct DfsPeerCacheConfig"},
      {"id = \"a\"\nid = \"b\"", "duplicate key"},
      {"[dfs_peer_cache]\ndirectory = \"/a\"\n[dfs_peer_cache]\ncapacity_bytes = 1",
       "duplicate key"},
      // Examined in byte order of the names, not file order.
      {"timeout_ms = \"x\"\nbogus = 1", "unknown field `bogus`, expected one of"},
      {"trace_sample_ratio = \"x\"\nfuse_threads = -1",
       "invalid value: integer `-1`, expected u16"},
  };
  for (const auto& c : cases) {
    const std::string reason = reason_of(c.text);
    // The text and the actual reason are printed because the rows share this one assertion, and
    // the loop goes on to the rest after a mismatch.
    EXPECT_TRUE(reason.starts_with(c.reason)) << c.text << "\n got: " << reason;
  }
}

// TOML integers are commonly held as signed 64-bit, which ends at 9223372036854775807, yet
// unsigned keys must reach 18446744073709551615. Covered here are values between those limits, one
// past either end, and the same literals under keys of other kinds, where the error must still
// quote the digits as written.
TEST(FileConfig, UnsignedKeysAcceptTheWholeUnsignedRange) {
  // Underscores and a leading plus sign are allowed in a large literal. The value
  // 18446744073709551616 is one too many for u64, so an integer key reports a value error, a
  // string key a type error, and a float key accepts it.
  const ReasonCase cases[] = {
      {"meta_wal_max_bytes = 18446744073709551615", "<accepted>"},
      {"meta_wal_max_bytes = 18_446_744_073_709_551_615", "<accepted>"},
      {"meta_wal_max_bytes = 9223372036854775808", "<accepted>"},
      {"meta_wal_max_bytes = +18446744073709551615", "<accepted>"},
      {"dfs_read_pipeline = { max_rpcs = 18446744073709551615, max_pending = "
       "18446744073709551614 }",
       "<accepted>"},
      {"fuse_threads = 18446744073709551615",
       "invalid value: integer `18446744073709551615`, expected u16"},
      {"meta_wal_max_bytes = -9223372036854775809",
       "invalid value: integer `-9223372036854775809`, expected u64"},
      {"id = 18446744073709551615",
       "invalid type: integer `18446744073709551615`, expected a string"},
      {"meta_wal_max_bytes = 18446744073709551616",
       "invalid value: integer `18446744073709551616`, expected u64"},
      {"fuse_max_tasks = 99999999999999999999999",
       "invalid value: integer `99999999999999999999999`, expected usize"},
      {"id = 18446744073709551616",
       "invalid type: integer `18446744073709551616`, expected a string"},
      {"trace_sample_ratio = 18446744073709551616", "<accepted>"},
  };
  for (const auto& c : cases) {
    const std::string reason = reason_of(c.text);
    EXPECT_TRUE(reason.starts_with(c.reason)) << c.text << "\n got: " << reason;
  }
  // The table above shows that such literals are accepted; this document checks the numbers
  // actually stored. A trailing comment, an empty list, a float key and an inline table surround
  // the large literals, so their handling must not disturb neighbouring text.
  auto r = parse_file_text(
      "meta_wal_max_bytes = 18446744073709551615 # max\n"
      "meta_etcd_endpoints = []\n"
      "trace_sample_ratio = 18446744073709551615\n"
      "dfs_read_pipeline = { max_rpcs = 18446744073709551615 }\n");
  // Fatal, because the lines below dereference the result and its optional fields.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->meta_wal_max_bytes, 18446744073709551615ULL);
  // An empty list in the file is a set value holding no elements, which differs from an absent
  // key: an unset optional would not compare equal here.
  EXPECT_EQ(r->meta_etcd_endpoints, std::vector<std::string>{});
  // A double cannot hold this integer exactly, so both sides are rounded and the comparison allows
  // a few units in the last place.
  EXPECT_DOUBLE_EQ(*r->trace_sample_ratio, 18446744073709551615.0);
  EXPECT_EQ(r->dfs_read_pipeline->max_rpcs, 18446744073709551615ULL);
  // max_reply_bytes was not written in the inline table, so it takes its default of 268435456,
  // which is 256 * 1024 * 1024. Giving one field of a table does not leave the others at zero.
  EXPECT_EQ(r->dfs_read_pipeline->max_reply_bytes, 268435456u);
  EXPECT_EQ(failure_of("meta_wal_max_bytes = 18446744073709551616\n"),
            "TOML parse error at line 1, column 22\n"
            "  |\n"
            "1 | meta_wal_max_bytes = 18446744073709551616\n"
            "  |                      ^^^^^^^^^^^^^^^^^^^^\n"
            "invalid value: integer `18446744073709551616`, expected u64\n");
  // Above the signed range but refused by the kind: one caret per digit.
  EXPECT_EQ(failure_of("fuse_threads = 9223372036854775808\n"),
            "TOML parse error at line 1, column 16\n"
            "  |\n"
            "1 | fuse_threads = 9223372036854775808\n"
            "  |                ^^^^^^^^^^^^^^^^^^^\n"
            "invalid value: integer `9223372036854775808`, expected u16\n");
  // The minus sign belongs to the span: 1 sign and 19 digits make 20 carets, starting at column
  // 34. The two-byte character on the line before must not move that place.
  EXPECT_EQ(failure_of("id = \"é\"\ndfs_read_pipeline = { max_rpcs = -9223372036854775809 }\n"),
            "TOML parse error at line 2, column 34\n"
            "  |\n"
            "2 | dfs_read_pipeline = { max_rpcs = -9223372036854775809 }\n"
            "  |                                  ^^^^^^^^^^^^^^^^^^^^\n"
            "invalid value: integer `-9223372036854775809`, expected usize\n");
  // One followed by 21 zeros lies beyond even the unsigned 64-bit range, but a float key has no
  // such limit and reads it as 1e21.
  auto huge = parse_file_text("trace_sample_ratio = 1_000_000_000_000_000_000_000\n");
  ASSERT_TRUE(huge) << huge.error().message();
  EXPECT_DOUBLE_EQ(*huge->trace_sample_ratio, 1e21);
  // A big literal elsewhere must not shift the place of a later failure.
  EXPECT_EQ(failure_of("meta_wal_max_bytes = 18446744073709551615\nzz = 1\n"),
            failure_of("meta_wal_max_bytes = 1\nzz = 1\n"));
}

// Mixes an inline table with bracketed headers. The `sources.a` and `sources.b` headers extend the
// `connectors.nydus` table opened earlier and do not count as duplicates of it.
TEST(FileConfig, NestedTablesFillDefaultsAndAcceptBothTableForms) {
  auto r = parse_file_text(
      "dfs_read_pipeline = { max_rpcs = 8 }\n"
      "[connectors.nydus]\nenabled = true\n"
      "[connectors.nydus.sources.b]\nregistry = \"r2\"\nrepository = \"x\"\n"
      "[connectors.nydus.sources.a]\nregistry = \"r1\"\nrepository = \"y\"\nusername = \"u\"\n"
      "[trusted_node_certs]\nn1 = \"/c/n1.pem\"\n");
  ASSERT_TRUE(r) << r.error().message();
  // Starting from a default-constructed value and changing one field states the rule being
  // checked: fields not written in the file equal the defaults of the struct.
  ReadPipelineLimits expected;
  expected.max_rpcs = 8;
  EXPECT_EQ(r->dfs_read_pipeline, expected);
  EXPECT_TRUE(r->connectors->nydus.enabled);
  EXPECT_EQ(r->connectors->nydus.root_name, ".qel-nydus");
  ASSERT_EQ(r->connectors->nydus.sources.size(), 2u);
  // The file names `b` before `a`, yet iteration starts at `a`: sources are ordered by name, not
  // by their place in the file.
  EXPECT_EQ(r->connectors->nydus.sources.begin()->first, "a");
  EXPECT_EQ(r->connectors->nydus.sources.at("a").username, "u");
  EXPECT_EQ(r->trusted_node_certs->at("n1"), "/c/n1.pem");
}

// Fixture whose directory lives for one test: GoogleTest builds a new object per test, calls SetUp
// before the body and TearDown after it, also when the body stopped at a failed ASSERT.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qel-config-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // Copied once the name is final, as the array ends with this function. If mkdtemp fails, the
    // ASSERT returns before this line and dir_ stays empty, so the command in TearDown names no
    // path.
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  // Creates or overwrites a file in the fixture's directory and returns its full path, ready to
  // pass to read_file.
  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    // The stream is a temporary, destroyed at the end of this statement, which flushes and closes
    // the file before the path is returned. Binary mode keeps the bytes unchanged.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::string dir_;
};

using ReadFile = TempDir;

TEST_F(ReadFile, ConvertsIoFailuresAndRefusesNonUtf8) {
  auto missing = common::read_file(dir_ + "/absent.toml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), qel_error::code::IO_NOT_FOUND);
  // The path exists but is a directory, which must be told apart from a missing file by its own
  // code.
  auto dir = common::read_file(dir_);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().code(), qel_error::code::IO_IS_DIRECTORY);
  // The byte 0xff cannot occur in UTF-8. It sits inside an otherwise well-formed string, and the
  // expected code is IO_INVALID rather than CONFIG_INVALID, so the encoding is judged as a read
  // failure and the message carries no line or column.
  auto bad = common::read_file(write("bad.toml", "id = \"\xff\"\n"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), qel_error::code::IO_INVALID);
  EXPECT_EQ(bad.error().message(), "stream did not contain valid UTF-8");
  // Shows that the same route succeeds for a valid file, so the refusals above come from their
  // inputs.
  auto good = common::read_file(write("good.toml", "id = \"n1\"\n"));
  ASSERT_TRUE(good);
  EXPECT_EQ(good->id, "n1");
}

}  // namespace
}  // namespace qel::config
