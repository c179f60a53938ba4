#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "src/config/config.h"
#include "src/config/file_config.h"
#include "src/config/ownerfs.h"

namespace qel::config {
namespace {

// Resolves `args` (and, when non-empty, a file holding `toml`) for `role`.
qel_error::Result<Config> resolve(Role role, std::vector<std::string> args,
                                  const std::string& toml = "") {
  static int counter = 0;
  std::string path;
  if (!toml.empty()) {
    path = "/tmp/qel-resolve-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++) +
           ".toml";
    std::ofstream(path) << toml;
    args.push_back("--config");
    args.push_back(path);
  }
  std::vector<std::string_view> views(args.begin(), args.end());
  ParseOutcome parsed = parse_command_line(views);
  EXPECT_EQ(parsed.action, ParseOutcome::Action::Run) << parsed.text;
  auto out = Config::resolve(role, std::move(parsed.cli), *qel::clock::system_clock());
  if (!path.empty()) unlink(path.c_str());
  return out;
}

std::string failure(Role role, std::vector<std::string> args, const std::string& toml = "") {
  auto r = resolve(role, std::move(args), toml);
  if (r) return "<accepted>";
  EXPECT_EQ(r.error().code(), qel_error::code::CONFIG_INVALID) << r.error().message();
  return r.error().message();
}

TEST(Resolve, NodeDefaults) {
  auto c = resolve(Role::Node, {});
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->id, "node");
  EXPECT_EQ(c->grpc_listen.text(), "127.0.0.1:7500");
  EXPECT_EQ(c->rest_listen.text(), "127.0.0.1:7501");
  EXPECT_EQ(c->data_dir, "/tmp/qel-node/data");
  EXPECT_EQ(c->uds_path, "/tmp/qel-node/local.sock");
  EXPECT_TRUE(c->ownerfs && c->dfs);
  EXPECT_EQ(c->data_mode, DataMode::Grpc);
  EXPECT_EQ(c->dfs_read_crc_mode, DfsReadCrcMode::Receiver);
  EXPECT_EQ(c->dfs_desired_copies, 1);
  EXPECT_EQ(c->dfs_min_degraded_copies, 1);
  EXPECT_EQ(c->timeout_ms, 5000u);
  EXPECT_EQ(c->log_level, "info");
  EXPECT_FALSE(c->trace_enabled);
  EXPECT_EQ(c->trace_endpoint, "http://127.0.0.1:4317");
  EXPECT_DOUBLE_EQ(c->trace_sample_ratio, 0.01);
  EXPECT_FALSE(c->connectors.nydus.enabled);
  EXPECT_TRUE(c->fuse_clone_fd);
  EXPECT_EQ(c->fuse_max_tasks, 256u);
  EXPECT_FALSE(c->outlet);
  EXPECT_FALSE(c->tls_config());
  EXPECT_TRUE(c->non_product_options().empty());
  EXPECT_EQ(c->meta_store_target(), meta::MetaStoreTarget(meta::MetaStoreLocal{}));
  EXPECT_EQ(c->meta_log_limits(),
            (meta::MetaLogLimits{67108864, 134217728, 1073741824, 67108864, 64}));
}

TEST(Resolve, MetaDefaults) {
  auto c = resolve(Role::Meta, {});
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->id, "meta");
  EXPECT_EQ(c->grpc_listen.text(), "127.0.0.1:7400");
  EXPECT_EQ(c->rest_listen.text(), "127.0.0.1:7401");
  EXPECT_EQ(c->data_dir, "/tmp/qel-meta/data");
  EXPECT_EQ(c->uds_path, "/tmp/qel-meta/local.sock");
  // The store builds its policy and history limits from these (its own
  // test checks the fixed values it adds).
  EXPECT_EQ(c->meta_checkpoint_wal_bytes, 134217728u);
  EXPECT_EQ(c->meta_checkpoint_wal_records, 1000000u);
  EXPECT_EQ(c->meta_checkpoint_interval_ms, 60000u);
  EXPECT_EQ(c->meta_request_outcomes_max, 1000000u);
  EXPECT_EQ(c->meta_watch_retention_ms, 3600000u);
}

TEST(Resolve, CheckpointIntervalIsCheckedAgainstTheHandedInClock) {
  const auto resolve_at = [](std::chrono::steady_clock::time_point steady, const char* interval) {
    qel::clock::ManualClock clock(std::chrono::system_clock::time_point{}, steady);
    std::vector<std::string_view> args = {"--meta-checkpoint-interval-ms", interval};
    ParseOutcome parsed = parse_command_line(args);
    return Config::resolve(Role::Meta, std::move(parsed.cli), clock);
  };
  const auto late = std::chrono::steady_clock::time_point::max() - std::chrono::seconds(10);
  EXPECT_TRUE(resolve_at(std::chrono::steady_clock::time_point{}, "60000"));
  EXPECT_TRUE(resolve_at(late, "9000"));
  auto refused = resolve_at(late, "60000");
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().message(),
      "0x04010001 InvalidArgument: Meta operation log: invalid finite checkpoint schedule/wait "
      "policy");
}

// Two values of a field's type that differ from each other and, for the
// second, from `def`.
template <typename T>
std::pair<T, T> samples(const T& def) {
  if constexpr (std::is_same_v<T, bool>) {
    return {def, !def};
  } else if constexpr (std::is_arithmetic_v<T>) {
    return {static_cast<T>(def + 1), static_cast<T>(def + 2)};
  } else if constexpr (std::is_enum_v<T>) {
    const auto n = EnumWords<T>::words.size();
    const auto i = static_cast<std::size_t>(def);
    return {static_cast<T>((i + 1) % n), static_cast<T>((i + 2) % n)};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return {"/first", "/second"};
  } else if constexpr (std::is_same_v<T, SocketAddress>) {
    return {SocketAddress::v4(10, 0, 0, 1, 1), SocketAddress::v4(10, 0, 0, 2, 2)};
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return {{"first"}, {"second"}};
  } else if constexpr (std::is_same_v<T, PathTable>) {
    return {{{"n1", "/first"}}, {{"n2", "/second"}}};
  } else {
    // The nested file tables: two records that differ in one field.
    T a{}, b{};
    if constexpr (std::is_same_v<T, ConnectorsConfig>) {
      a.nydus.uid = 1, b.nydus.uid = 2;
    } else if constexpr (std::is_same_v<T, DfsExternalBackendConfig>) {
      a.store_id = "first", b.store_id = "second";
    } else if constexpr (std::is_same_v<T, DfsPeerCacheConfig>) {
      a.directory = "/first", b.directory = "/second";
    } else {
      static_assert(std::is_same_v<T, WorkspaceBindConfig>);
      a.workspace = "first", b.workspace = "second";
    }
    return {a, b};
  }
}

// An optional field: two set values.
template <typename T>
std::pair<std::optional<T>, std::optional<T>> samples(const std::optional<T>&) {
  const auto [a, b] = samples(T{});
  return {a, b};
}

// Flag over file over default, for a key merged by the table's Pick rule.
template <auto CliMember, auto FileMember, auto ConfigMember, typename T>
void expect_picked(const char* name, const T& def) {
  const auto [first, second] = samples(def);
  Cli cli;
  FileConfig file;
  if constexpr (CliMember != nullptr) cli.*CliMember = first;
  file.*FileMember = second;
  if constexpr (CliMember != nullptr) {
    EXPECT_EQ(Config::merge(Role::Node, cli, file, {}).*ConfigMember, first) << name;
    cli.*CliMember = std::nullopt;
  }
  EXPECT_EQ(Config::merge(Role::Node, cli, file, {}).*ConfigMember, second) << name;
  EXPECT_EQ(Config::merge(Role::Node, Cli{}, FileConfig{}, {}).*ConfigMember, def) << name;
}

// The same for an optional field (Maybe rule): unset without flag and key.
template <auto CliMember, auto FileMember, auto ConfigMember>
void expect_maybe(const char* name) {
  using T = typename std::remove_reference_t<decltype(FileConfig{}.*FileMember)>::value_type;
  expect_picked<CliMember, FileMember, ConfigMember>(name, std::optional<T>{});
}

TEST(Resolve, EveryTableMergedKeyTakesFlagThenFileThenDefault) {
  constexpr std::nullptr_t kNoFlag = nullptr;
#define QEL_T_Flag_Pick(name) \
  expect_picked<&Cli::name, &FileConfig::name, &Config::name>(#name, defaults::name);
#define QEL_T_File_Pick(name) \
  expect_picked<kNoFlag, &FileConfig::name, &Config::name>(#name, defaults::name);
#define QEL_T_Flag_Maybe(name) expect_maybe<&Cli::name, &FileConfig::name, &Config::name>(#name);
#define QEL_T_File_Maybe(name) expect_maybe<kNoFlag, &FileConfig::name, &Config::name>(#name);
#define QEL_T_Flag_Resolved(name)
#define QEL_T_File_Resolved(name)
#define QEL_T_Computed_Resolved(name)
#define QEL_T_Computed_ResolvedMaybe(name)
#define QEL_T_Flag_Custom(name)
#define QEL_T_Cli_Custom(name)
#define QEL_T_Flag_None(name)
#define QEL_T_Cli_None(name)
#define QEL_SETTING(name, kind, where, rule, print, def, help, long_help) \
  QEL_T_##where##_##rule(name)
#include "src/config/settings_table.h"
}

TEST(Resolve, FlagWinsOverFileWhichWinsOverDefault) {
  auto c = resolve(Role::Node, {"--id", "cli-id", "--timeout-ms", "5000"},
                   "id = \"file-id\"\ntimeout_ms = 7\nlog_level = \"debug\"\n"
                   "meta_store = \"memory\"\nfuse_workers = 100\n");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->id, "cli-id");
  EXPECT_EQ(c->data_dir, "/tmp/qel-cli-id/data");
  EXPECT_EQ(c->timeout_ms, 5000u);  // a flag equal to the default still wins
  EXPECT_EQ(c->log_level, "debug");
  EXPECT_EQ(c->meta_store, MetaStoreBackend::Memory);
  EXPECT_EQ(c->fuse_max_tasks, 800u);  // follows the resolved worker count
  // A valid flag hides an invalid file value; an invalid flag beats a valid one.
  EXPECT_EQ(failure(Role::Node, {"--dfs-gc-grace-ms", "5"}, "dfs_gc_grace_ms = 600001\n"),
            "<accepted>");
  EXPECT_EQ(failure(Role::Node, {"--dfs-gc-grace-ms", "600001"}, "dfs_gc_grace_ms = 5\n"),
            "DFS GC grace must be 0..=600000ms");
}

TEST(Resolve, DerivedValues) {
  auto etcd =
      resolve(Role::Meta, {"--meta-store", "etcd", "--meta-etcd-endpoints", "http://e:2379"});
  ASSERT_TRUE(etcd) << etcd.error().message();
  EXPECT_EQ(etcd->meta_wal_max_bytes, 536870912u);
  EXPECT_EQ(etcd->meta_store_target(),
            meta::MetaStoreTarget(meta::MetaStoreEtcd{{"http://e:2379"}, "qel/meta", 1572864}));
  auto cli_list =
      resolve(Role::Meta, {"--meta-etcd-endpoints", "http://x:1"},
              "meta_store = \"etcd\"\nmeta_etcd_endpoints = [\"http://a:1\", \"http://b:1\"]\n");
  ASSERT_TRUE(cli_list);
  EXPECT_EQ(cli_list->meta_etcd_endpoints, std::vector<std::string>{"http://x:1"});
  auto redis = resolve(Role::Meta, {"--meta-store", "redis", "--meta-redis-url", "redis://h:6379"});
  ASSERT_TRUE(redis);
  EXPECT_EQ(redis->meta_store_target(),
            meta::MetaStoreTarget(meta::MetaStoreRedis{"redis://h:6379", "qel/meta"}));

  for (const auto& [args, toml] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--data-mode", "auto"}, ""},
           {{"--fs", "ownerfs"}, ""},
           {{},
            "[dfs_external_backend]\nstore_id = \"s\"\ngeneration = \"g\"\nendpoint = "
            "\"https://s3.example:443\"\nbucket = \"b\"\nregion = \"r\"\n"}}) {
    auto c = resolve(Role::Node, args, toml);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->dfs_read_crc_mode, DfsReadCrcMode::Both);
  }

  auto outlet = resolve(Role::Node,
                        {"--outlet-public-root", "/run/outlet", "--grpc-listen", "[fd00::5]:7500"},
                        "outlet_import_root = \"/import\"\noutlet_users_root = \"/users\"\n"
                        "outlet_import_mount_options = \"  vers=4.2 \"\n");
  ASSERT_TRUE(outlet) << outlet.error().message();
  ASSERT_TRUE(outlet->outlet);
  EXPECT_EQ(outlet->outlet->nfs_addr, "fd00::5");
  EXPECT_EQ(outlet->outlet->mount_options, "  vers=4.2 ");
  EXPECT_EQ(outlet->outlet->mirror_interval_ms, 250u);
  auto named =
      resolve(Role::Node, {"--outlet-public-root", "/a", "--outlet-import-root", "/a/b",
                           "--outlet-users-root", "/u", "--outlet-nfs-addr", " \u00a0nfs-1 "});
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_EQ(named->outlet->nfs_addr, "nfs-1");

  auto tls =
      resolve(Role::Node, {"--tls-ca-certificate", "/ca", "--tls-identity-certificate", "/id",
                           "--tls-identity-private-key", "/key", "--tls-server-name", ""});
  ASSERT_TRUE(tls) << tls.error().message();
  ASSERT_TRUE(tls->tls_config());
  EXPECT_EQ(tls->tls_config()->identity_private_key, "/key");
  EXPECT_FALSE(tls->tls_config()->encryption_enabled);

  auto diag = resolve(Role::Meta, {"--peer-endpoint", "http://p:1", "--allow-volatile-meta", "true",
                                   "--dfs-read-diagnostics-enabled", "true"});
  ASSERT_TRUE(diag);
  EXPECT_EQ(diag->non_product_options(), (std::vector<std::pair<std::string, std::string>>{
                                             {"allow_volatile_meta", "test-only"},
                                             {"peer_endpoint", "diagnostic"},
                                             {"dfs_read_diagnostics_enabled", "diagnostic"}}));
}

struct Rule {
  Role role;
  std::vector<std::string> args;
  std::string toml;
  std::string message;  // "<accepted>" when resolution must pass
};

const std::string kAccepted = "<accepted>";
const Role N = Role::Node;
const Role M = Role::Meta;

std::string id_of(std::size_t n, char c = 'a') { return std::string(n, c); }

TEST(Resolve, CommonRules) {
  const std::string kId = "id must contain 1..128 letters, digits, _ or -";
  const std::string kRepl =
      "DFS replication counts must be non-zero and no greater than dfs_desired_copies";
  const std::string kDegraded =
      "dfs_min_degraded_copies must be non-zero and no greater than dfs_sync_required_copies";
  const std::string kNodeMeta =
      "meta_redis_url, meta_etcd_* and meta_store_prefix are only valid for qel-meta";
  const std::string kNydus = "Nydus connector requires a native DFS Node";
  const Rule rules[] = {
      {N, {"--id", id_of(128)}, "", kAccepted},
      {N, {"--id", id_of(129)}, "", kId},
      {N, {"--id", ""}, "", kId},
      {N, {"--id", "a.b"}, "", kId},
      {N, {"--id", "a b"}, "", kId},
      {N, {"--id", "é"}, "", kId},
      {N, {"--id", "A-z_09"}, "", kAccepted},
      {N, {"--fs", "DFS"}, "", "fs must be ownerfs, dfs or all"},
      {N, {"--fs", "dfs"}, "", kAccepted},
      {N, {"--data-mode", "rdma"}, "", "rdma feature is not compiled in"},
      {N, {"--dfs-desired-copies", "2", "--dfs-sync-required-copies", "3"}, "", kRepl},
      {N, {"--dfs-desired-copies", "0"}, "", kRepl},
      {N, {"--dfs-min-distinct-nodes", "0"}, "", kRepl},
      {N, {"--dfs-min-distinct-failure-domains", "2"}, "", kRepl},
      {N, {"--dfs-min-degraded-copies", "0"}, "", kDegraded},
      {N,
       {"--dfs-desired-copies", "3", "--dfs-sync-required-copies", "2", "--dfs-min-degraded-copies",
        "3"},
       "",
       kDegraded},
      {N,
       {"--dfs-desired-copies", "3", "--dfs-sync-required-copies", "2", "--dfs-min-degraded-copies",
        "2"},
       "",
       kAccepted},
      {N, {"--meta-store-prefix", "qel/meta"}, "", kNodeMeta},
      {N, {}, "meta_etcd_endpoints = []\n", kNodeMeta},
      {N, {}, "meta_etcd_max_request_bytes = 1572864\n", kNodeMeta},
      {N, {"--meta-redis-url", "redis://h"}, "", kNodeMeta},
      {N,
       {"--ownerfs-mkdir-load-balance", "false"},
       "",
       "ownerfs_mkdir_load_balance is only valid for qel-meta"},
      {M, {"--ownerfs-mkdir-load-balance", "true", "--meta-store-prefix", "p"}, "", kAccepted},
      {N, {}, "meta_store = \"redis\"\n", "meta_store = \"redis\" requires meta_redis_url"},
      {N, {"--timeout-ms", "0"}, "", "timeout_ms must be in 1..300000"},
      {N, {"--timeout-ms", "300001"}, "", "timeout_ms must be in 1..300000"},
      {N, {"--timeout-ms", "300000"}, "", kAccepted},
      {N, {"--trace-sample-ratio", "1.0"}, "", kAccepted},
      {N, {"--trace-sample-ratio", "0"}, "", kAccepted},
      {N, {"--trace-sample-ratio", "1.5"}, "", "trace_sample_ratio must be 0..1"},
      {N, {"--trace-sample-ratio=-0.1"}, "", "trace_sample_ratio must be 0..1"},
      {N, {"--trace-sample-ratio", "nan"}, "", "trace_sample_ratio must be 0..1"},
      {N, {}, "trace_sample_ratio = nan\n", "trace_sample_ratio must be 0..1"},
      {N, {"--log-level", " WARNING "}, "", kAccepted},
      {N,
       {"--log-level", "verbose"},
       "",
       "invalid logging configuration: log level must be trace/debug/info/warn/error/critical"},
      {N, {"--meta-endpoint", "grpc://m:1"}, "", "gRPC endpoint must be an http(s) URI"},
      {N, {"--meta-endpoint", "HTTP://m:1"}, "", "gRPC endpoint must be an http(s) URI"},
      {N, {"--meta-endpoint", "http://m :1"}, "", "invalid URI"},
      {N, {"--meta-endpoint", "http://"}, "", "invalid URI"},
      {N, {"--meta-endpoint", "https://meta.example:7400"}, "", kAccepted},
      {N, {"--peer-endpoint", "ftp://p"}, "", "gRPC endpoint must be an http(s) URI"},
      {N, {"--advertise-endpoint", "http://[::1]:7500"}, "", kAccepted},
      {N, {"--data-dir", "data", "--uds-path", "/s"}, "", "uds_path and data_dir must be absolute"},
      {N, {"--uds-path", "s"}, "", "uds_path and data_dir must be absolute"},
      {N, {"--dfs-mount", "mnt"}, "", "filesystem mount paths must be absolute"},
      {N, {"--ownerfs-mount", "mnt"}, "", "filesystem mount paths must be absolute"},
      {M, {}, "[connectors.nydus]\nenabled = true\n", kNydus},
      {N, {"--fs", "ownerfs"}, "[connectors.nydus]\nenabled = true\n", kNydus},
      {N, {}, "[connectors.nydus]\nenabled = true\n", kAccepted},
  };
  for (const auto& r : rules) {
    EXPECT_EQ(failure(r.role, r.args, r.toml), r.message)
        << (r.args.empty() ? r.toml : r.args.front() + " " + r.args.back());
  }
}

TEST(Resolve, DfsAndFuseRanges) {
  const std::string kBudget =
      "DFS read budgets must be non-zero and source cache TTL must be <= 60000 ms";
  const std::string kSource =
      "DFS source metadata requires lookahead <= 128 chunks and cache <= 4194304 bytes";
  const std::string kFuse =
      "FUSE threads must be 1..=64, workers 1..=1024, accepted tasks 1..=65536 and read-ahead "
      "<= 16 MiB";
  const std::string kPipe =
      "read pipeline requires RPC/disk/batch limits 1..=128, reply bytes 8MiB..=1GiB and timeout "
      "1..=60000ms";
  struct Knob {
    const char* flag;
    std::vector<std::uint64_t> good;
    std::vector<std::uint64_t> bad;
    const char* message;
  };
  const Knob knobs[] = {
      {"dfs-outboard-work-wait-ms", {0, 50}, {51}, "DFS outboard work wait must be 0..=50 ms"},
      {"dfs-catalog-commit-queue", {1, 256}, {0, 257}, "DFS catalog commit queue must be 1..=256"},
      {"dfs-write-queue-bytes",
       {8388608, 1099511627776ULL},
       {8388607, 1099511627777ULL},
       "DFS write queue bytes must be 8MiB..=1TiB and fit a machine word"},
      {"dfs-dirty-budget-bytes",
       {4194304, 67108864},
       {4194303, 67108865},
       "DFS native dirty budget bytes must be 4..=64MiB"},
      {"dfs-write-timeout-ms", {1, 600000}, {0, 600001}, "DFS write timeout must be 1..=600000ms"},
      {"dfs-gc-grace-ms", {0, 600000}, {600001}, "DFS GC grace must be 0..=600000ms"},
      {"dfs-unpublished-descriptors",
       {1, 1024},
       {0, 1025},
       "DFS unpublished descriptors must be 1..=1024"},
      {"dfs-upload-inflight-chunks",
       {1, 8},
       {0, 9},
       "DFS native upload inflight chunks must be 1..=8"},
      {"dfs-background-commit-ms",
       {1, 60000},
       {0, 60001},
       "DFS native background commit period must be 1..=60000ms"},
      {"dfs-sidecar-install-queue", {1, 64}, {0, 65}, "DFS sidecar install queue must be 1..=64"},
      {"dfs-external-gc-list-pages-per-pass",
       {1, 100},
       {0, 101},
       "DFS external GC list pages per pass must be 1..=100"},
      {"dfs-fetch-max-inflight-objects",
       {1, 8},
       {0, 9},
       "DFS fetch inflight objects must be 1..=8"},
      {"dfs-readahead-max-bytes",
       {0, 33554432},
       {33554433},
       "DFS readahead distance must be 0..=32MiB"},
      {"dfs-peer-serve-resident-objects",
       {1, 16},
       {0, 17},
       "DFS Peer serve resident objects must be 1..=16"},
      {"dfs-peer-serve-payload-bytes",
       {4194304, 67108864},
       {4194303, 67108865},
       "DFS Peer serve payload bytes must be 4..=64 MiB"},
      {"dfs-peer-serve-wait-ms", {0, 50}, {51}, "DFS Peer serve wait must be 0..=50 ms"},
      {"dfs-scrub-bytes-per-second",
       {0, 1048576, 1073741824},
       {1, 1048575, 1073741825},
       "DFS scrub bytes per second must be 0 (off) or 1MiB..=1GiB"},
      {"dfs-scrub-start-delay-seconds",
       {0, 86400},
       {86401},
       "DFS scrub start delay must be 0..=86400 s"},
      {"dfs-scrub-round-interval-seconds",
       {1, 2592000},
       {0, 2592001},
       "DFS scrub round interval must be 1..=2592000 s"},
      {"dfs-read-max-ops-per-batch", {1}, {0}, kBudget.c_str()},
      {"dfs-read-max-inflight-bytes", {1}, {0}, kBudget.c_str()},
      {"dfs-source-cache-max-ms", {0, 60000}, {60001}, kBudget.c_str()},
      {"dfs-source-lookahead-chunks", {0, 128}, {129}, kSource.c_str()},
      {"dfs-source-cache-bytes", {0, 4194304}, {4194305}, kSource.c_str()},
      {"dfs-version-cache-entries",
       {1, 65536},
       {0, 65537},
       "DFS version cache entries must be 1..=65536"},
      {"dfs-version-cache-bytes",
       {1575128, 1073741824},
       {0, 1073741825},
       "DFS version cache bytes must be 1..=1073741824"},
      {"fuse-threads", {1, 64}, {0, 65}, kFuse.c_str()},
      {"fuse-workers", {1, 1024}, {0, 1025}, kFuse.c_str()},
      {"fuse-max-tasks", {1, 65536}, {0, 65537}, kFuse.c_str()},
      {"fuse-max-readahead-bytes", {0, 16777216}, {16777217}, kFuse.c_str()},
  };
  for (const auto& k : knobs) {
    for (auto v : k.good) {
      EXPECT_EQ(failure(N, {std::string("--") + k.flag, std::to_string(v)}), kAccepted)
          << k.flag << " " << v;
    }
    for (auto v : k.bad) {
      EXPECT_EQ(failure(N, {std::string("--") + k.flag, std::to_string(v)}), k.message)
          << k.flag << " " << v;
    }
  }
  const Rule rules[] = {
      // Table order decides which knob is reported.
      {N,
       {"--dfs-catalog-commit-queue", "0", "--dfs-scrub-start-delay-seconds", "90000"},
       "",
       "DFS catalog commit queue must be 1..=256"},
      {N,
       {"--dfs-source-lookahead-chunks", "129", "--dfs-read-max-ops-per-batch", "0"},
       "",
       kSource},
      {N,
       {"--dfs-version-cache-bytes", "1000000"},
       "",
       "DFS version cache bytes 1000000 is below minimum 1575128 for 4096 entries"},
      {M, {"--dfs-version-cache-bytes", "1000000"}, "", kAccepted},
      {N, {"--dfs-version-cache-entries", "65536"}, "", kAccepted},
      {N, {}, "dfs_read_pipeline = { max_rpcs = 8 }\n", kAccepted},
      {N, {}, "dfs_read_pipeline = { max_pending = 0 }\n", kPipe},
      {N, {}, "dfs_read_pipeline = { max_pending = 65537 }\n", kPipe},
      {N, {}, "dfs_read_pipeline = { max_reply_bytes = 8388607 }\n", kPipe},
      {N, {}, "dfs_read_pipeline = { max_reply_bytes = 1073741825 }\n", kPipe},
      {N, {}, "dfs_read_pipeline = { max_rpcs = 129 }\n", kPipe},
      {N, {}, "dfs_read_pipeline = { max_disk_reads = 0 }\n", kPipe},
      {N, {}, "dfs_read_pipeline = { max_batch_ops = 129 }\n", kPipe},
      {N, {}, "dfs_read_pipeline = { task_timeout_ms = 60001 }\n", kPipe},
      // The pipeline (step 9) is reported before the outlet (14) and TLS (20).
      {N,
       {"--outlet-public-root", "/p", "--tls-ca-certificate", "/ca"},
       "dfs_read_pipeline = { task_timeout_ms = 0 }\n",
       kPipe},
      // rdma (step 5) comes before every DFS value.
      {N, {"--data-mode", "rdma", "--fuse-threads", "0"}, "", "rdma feature is not compiled in"},
      // The id (step 3) comes before the timeout (step 17).
      {N,
       {"--id", "a.b", "--timeout-ms", "0"},
       "",
       "id must contain 1..128 letters, digits, _ or -"},
  };
  for (const auto& r : rules) {
    EXPECT_EQ(failure(r.role, r.args, r.toml), r.message)
        << (r.args.empty() ? r.toml : r.args.front());
  }
  auto c = resolve(N, {"--fuse-workers", "1024"});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->fuse_max_tasks, 8192u);
}

std::string backend(const std::string& extra,
                    const std::string& endpoint = "https://s3.example:9000") {
  return "[dfs_external_backend]\nstore_id = \"store-1\"\ngeneration = \"g1\"\nendpoint = \"" +
         endpoint + "\"\nbucket = \"b\"\nregion = \"r\"\n" + extra;
}

TEST(Resolve, StorageRules) {
  const std::string kIdentity =
      "external backend identity fields require safe non-empty path segments";
  const std::string kUri = "external backend endpoint requires an http(s) URI";
  const std::string kOrigin =
      "external backend requires an explicit HTTPS origin, or allow_http=true for an isolated "
      "test endpoint";
  const std::string kSingle =
      "external backend requires DFS with fixed single-copy defaults; Node replication "
      "combinations are unsupported";
  const std::string kIdle =
      "dfs_write_buffer_idle_bytes must be in 0..=1 TiB and fit this platform; it limits idle "
      "capacity only";
  const std::string kPeer =
      "dfs_peer_cache requires a native DFS Node, a separate absolute directory without "
      "traversal, and capacity in 1..=1 TiB; external-backend Peer caching is not enabled";
  const std::string kCache =
      "external cache requires an absolute directory, capacity up to 1 TiB and non-zero pending "
      "bytes no greater than capacity";
  auto peer = [](const std::string& dir, const std::string& cap = "1") {
    return "[dfs_peer_cache]\ndirectory = \"" + dir + "\"\ncapacity_bytes = " + cap + "\n";
  };
  auto id_field = [](const std::string& v) {
    return "[dfs_external_backend]\nstore_id = \"" + v +
           "\"\ngeneration = \"g\"\nendpoint = \"https://h\"\nbucket = \"b\"\nregion = \"r\"\n";
  };
  const Rule rules[] = {
      {N, {}, backend(""), kAccepted},
      {N, {}, backend("", "https://s3.example/"), kAccepted},
      {N, {}, backend("", "HTTPS://s3.example"), kAccepted},
      {N, {}, backend("", "https://s3.example/bucket"), kOrigin},
      {N, {}, backend("", "https://s3.example/?x=1"), kOrigin},
      {N, {}, backend("", "https://user:pw@s3.example"), kOrigin},
      {N, {}, backend("", "http://s3.example"), kOrigin},
      {N, {}, backend("allow_http = true\n", "http://s3.example"), kAccepted},
      {N, {}, backend("", "s3.example:9000"), kOrigin},
      {N, {}, backend("", "https://s3 example"), kUri},
      {N, {}, backend("", ""), kUri},
      {N, {}, id_field(".."), kIdentity},
      {N, {}, id_field(""), kIdentity},
      {N, {}, id_field("a/b"), kIdentity},
      {N, {}, id_field("a b"), kIdentity},
      {N, {}, id_field(id_of(129)), kIdentity},
      {N, {}, id_field(id_of(128)), kAccepted},
      {N, {}, id_field("a.b_c-9"), kAccepted},
      {N,
       {},
       backend("credentials_file = \"creds\"\n"),
       "external backend credentials_file must be absolute"},
      {N,
       {},
       backend("cache = { directory = \"/c\", capacity_bytes = 10, pending_bytes = 10 }\n"),
       kAccepted},
      {N,
       {},
       backend("cache = { directory = \"/c\", capacity_bytes = 10, pending_bytes = 0 }\n"),
       kCache},
      {N,
       {},
       backend("cache = { directory = \"/c\", capacity_bytes = 10, pending_bytes = 11 }\n"),
       kCache},
      {N,
       {},
       backend(
           "cache = { directory = \"/c\", capacity_bytes = 1099511627777, pending_bytes = 1 }\n"),
       kCache},
      {N,
       {},
       backend("cache = { directory = \"c\", capacity_bytes = 10, pending_bytes = 1 }\n"),
       kCache},
      {N, {"--dfs-desired-copies", "2"}, backend(""), kSingle},
      {N, {"--dfs-local-copy", "preferred"}, backend(""), kSingle},
      {N, {"--fs", "ownerfs"}, backend(""), kSingle},
      {N, {}, "dfs_write_buffer_idle_bytes = 1099511627777\n" + backend(""), kIdle},
      {N, {}, "dfs_write_buffer_idle_bytes = 1099511627777\n", kIdle},
      {N, {}, "dfs_write_buffer_idle_bytes = 0\n", kAccepted},
      {N, {}, peer("/cache") + backend(""), kPeer},
      {N, {}, peer("/cache"), kAccepted},
      {N, {}, peer("/tmp/qel-node/data2"), kAccepted},
      {M, {}, peer("/cache"), kPeer},
      {N, {"--fs", "ownerfs"}, peer("/cache"), kPeer},
      {N, {}, peer("/"), kPeer},
      {N, {}, peer("cache"), kPeer},
      {N, {}, peer("/a/../cache"), kPeer},
      {N, {}, peer("/cache", "0"), kPeer},
      {N, {}, peer("/cache", "1099511627777"), kPeer},
      {N, {}, peer("/tmp/qel-node/data"), kPeer},
      {N, {}, peer("/tmp/qel-node/data/cache"), kPeer},
      {N, {}, peer("/tmp"), kPeer},
      {N, {"--dfs-mount", "/mnt/dfs"}, peer("/mnt/dfs/./c"), kPeer},
      {N, {"--ownerfs-mount", "/mnt/o"}, peer("/mnt"), kPeer},
  };
  for (const auto& r : rules) {
    EXPECT_EQ(failure(r.role, r.args, r.toml), r.message) << r.toml;
  }
}

TEST(Resolve, MetaStoreRules) {
  const std::string kPrefix =
      "meta_store_prefix must be 1..=128 printable ASCII bytes without spaces, *?[]\\ or a "
      "trailing /";
  const std::string kRemote =
      "meta_redis_url / meta_etcd_endpoints require meta_store = \"redis\" / \"etcd\"";
  const std::string kEtcdOnly = "meta_etcd_endpoints is only valid with meta_store = \"etcd\"";
  const std::string kEtcdNeeds = "meta_store = \"etcd\" requires meta_etcd_endpoints";
  const std::string kRedisNeeds = "meta_store = \"redis\" requires meta_redis_url";
  const std::string kLimits =
      "0x04010001 InvalidArgument: Meta operation log: invalid finite record/batch/WAL limits";
  const std::string kPolicy =
      "0x04010001 InvalidArgument: Meta operation log: invalid finite checkpoint schedule/wait "
      "policy";
  const std::string kHistory =
      "0x03010001 InvalidArgument: invalid finite history retention limits";
  const std::vector<std::string> etcd = {"--meta-store", "etcd", "--meta-etcd-endpoints",
                                         "http://e:1"};
  auto with = [](std::vector<std::string> base, std::vector<std::string> more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
  };
  const Rule rules[] = {
      {M, {"--meta-store-prefix", "a"}, "", kAccepted},
      {M, {"--meta-store-prefix", "a/"}, "", kPrefix},
      {M, {"--meta-store-prefix", "a b"}, "", kPrefix},
      {M, {"--meta-store-prefix", "a*"}, "", kPrefix},
      {M, {"--meta-store-prefix", "a\\"}, "", kPrefix},
      {M, {"--meta-store-prefix", ""}, "", kPrefix},
      {M, {"--meta-store-prefix", id_of(129)}, "", kPrefix},
      {M, {"--meta-store-prefix", id_of(128)}, "", kAccepted},
      {M, {"--meta-etcd-endpoints", "http://e:1"}, "", kRemote},
      {M, {"--meta-store", "memory", "--meta-redis-url", "redis://h"}, "", kRemote},
      {M, {"--meta-store", "redis"}, "", kRedisNeeds},
      {M, {"--meta-store", "redis", "--meta-redis-url", ""}, "", kRedisNeeds},
      {M, {"--meta-store", "redis", "--meta-etcd-endpoints", "http://e:1"}, "", kEtcdOnly},
      {M,
       {"--meta-store", "redis", "--meta-redis-url", "redis://h", "--meta-etcd-endpoints", "x"},
       "",
       kEtcdOnly},
      {M, {"--meta-store", "etcd"}, "", kEtcdNeeds},
      {M, {"--meta-store", "etcd"}, "meta_etcd_endpoints = [\"\"]\n", kEtcdNeeds},
      {M, with(etcd, {"--meta-redis-url", "redis://h"}), "",
       "meta_redis_url is only valid with meta_store = \"redis\""},
      {M, with(etcd, {"--meta-etcd-max-request-bytes", "262143"}), "",
       "meta_etcd_max_request_bytes must be 256KiB..=1GiB"},
      {M, with(etcd, {"--meta-etcd-max-request-bytes", "262144"}), "", kAccepted},
      {M, with(etcd, {"--meta-etcd-max-request-bytes", "1073741825"}), "",
       "meta_etcd_max_request_bytes must be 256KiB..=1GiB"},
      {M, {"--meta-etcd-max-request-bytes", "1"}, "", kAccepted},
      {M, {"--meta-wal-segment-bytes", "4351"}, "", kLimits},
      {M, {"--meta-wal-segment-bytes", "4352"}, "", kAccepted},
      {M,
       {"--meta-wal-max-bytes", "8192", "--meta-wal-segment-bytes", "8192",
        "--meta-record-max-bytes", "1024", "--meta-batch-max-bytes", "4096"},
       "",
       kAccepted},
      {M,
       {"--meta-wal-max-bytes", "8192", "--meta-wal-segment-bytes", "8192",
        "--meta-record-max-bytes", "1024", "--meta-batch-max-bytes", "4097"},
       "",
       kLimits},
      {M, {"--meta-record-max-bytes", "255"}, "", kLimits},
      {M,
       {"--meta-record-max-bytes", "4294967296", "--meta-batch-max-bytes", "4294967296"},
       "",
       kLimits},
      {M,
       {"--meta-wal-max-bytes", "100", "--meta-record-max-bytes", "1"},
       "",
       "meta_wal_segment_bytes must not exceed meta_wal_max_bytes"},
      {M, {"--meta-checkpoint-interval-ms", "0"}, "", kPolicy},
      {M, {"--meta-checkpoint-interval-ms", "1"}, "", kAccepted},
      {M, {"--meta-checkpoint-wal-bytes", "0"}, "", kPolicy},
      {M, {"--meta-checkpoint-wal-records", "0"}, "", kPolicy},
      {M, {"--meta-checkpoint-interval-ms", "18446744073709551615"}, "", kPolicy},
      {M, {"--meta-watch-retention-ms", "0"}, "", kHistory},
      {M, {"--meta-request-retention-ms", "0"}, "", kHistory},
      {M, {"--meta-request-outcomes-max", "0"}, "", kHistory},
      {M, {"--meta-request-bytes-max", "0"}, "", kHistory},
      {M, {"--meta-watch-events-max", "0"}, "", kHistory},
      {M, {"--meta-watch-bytes-max", "0"}, "", kHistory},
      {M, {"--meta-watch-retention-ms", "18446744073709551615"}, "", kAccepted},
      // The Nydus check (24) comes before the policy and history checks.
      {M,
       {"--meta-checkpoint-interval-ms", "0"},
       "[connectors.nydus]\nenabled = true\n",
       "Nydus connector requires a native DFS Node"},
  };
  for (const auto& r : rules) {
    EXPECT_EQ(failure(r.role, r.args, r.toml), r.message) << r.args.front() << " " << r.args.back();
  }
}

TEST(Resolve, OwnerFsOutletTlsAndCrossRules) {
  const std::string kBindMount =
      "experimental_ownerfs_workspace_bind requires Node OwnerFs with a mount";
  const std::string kTogether = "all four tls_* fields are required together";
  const std::vector<std::string> bind = {"--ownerfs-mount", "/mnt/o",
                                         "--experimental-ownerfs-workspace-bind", "true"};
  auto with = [](std::vector<std::string> base, std::vector<std::string> more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
  };
  const std::vector<std::string> outlet = {"--outlet-public-root", "/pub",
                                           "--outlet-import-root", "/imp",
                                           "--outlet-users-root",  "/users"};
  const Rule rules[] = {
      {N,
       {"--outlet-users-root", "/u", "--outlet-mirror-interval-ms", "1", "--outlet-nfs-addr", "/x"},
       "",
       kAccepted},
      {N,
       {},
       "outlet_public_root = \"/p\"\n",
       "outlet_public_root and outlet_import_root must be set together"},
      {N,
       {"--outlet-public-root", "/p"},
       "outlet_import_root = \"/i\"\noutlet_users_root = \"/u\"\n",
       kAccepted},
      {N,
       {"--outlet-public-root", "p", "--outlet-import-root", "/i"},
       "",
       "outlet paths must be absolute"},
      {N,
       {"--outlet-public-root", "/a", "--outlet-import-root", "/a/"},
       "",
       "outlet public root and import root must differ"},
      {N,
       {"--outlet-public-root", "/a", "--outlet-import-root", "//a/."},
       "",
       "outlet public root and import root must differ"},
      {N, with(outlet, {"--outlet-mirror-interval-ms", "9"}), "",
       "outlet mirror interval must be 10..=60000ms"},
      {N, with(outlet, {"--outlet-mirror-interval-ms", "60001"}), "",
       "outlet mirror interval must be 10..=60000ms"},
      {N, with(outlet, {"--outlet-mirror-interval-ms", "10"}), "", kAccepted},
      {N, with(outlet, {"--outlet-mirror-interval-ms", "60000"}), "", kAccepted},
      {N,
       {"--outlet-public-root", "/a", "--outlet-import-root", "/b"},
       "",
       "outlet_users_root is required"},
      {N,
       {"--outlet-public-root", "/a", "--outlet-import-root", "/b", "--outlet-users-root", "u"},
       "",
       "outlet_users_root must be absolute"},
      {N, with(outlet, {"--outlet-import-mount-options", " \t "}), "",
       "outlet_import_mount_options must not be empty"},
      {N, with(outlet, {"--outlet-nfs-addr", "nfs://h"}), "",
       "outlet_nfs_addr must be a host, not a URL or path"},
      {N, with(outlet, {"--outlet-nfs-addr", "  "}), "",
       "outlet_nfs_addr must be a host, not a URL or path"},
      {N, with(outlet, {"--grpc-listen", "0.0.0.0:7500"}), "",
       "outlet_nfs_addr is required when grpc_listen binds an unspecified address"},
      {N, with(outlet, {"--grpc-listen", "[::]:7500"}), "",
       "outlet_nfs_addr is required when grpc_listen binds an unspecified address"},
      {N, with(outlet, {"--grpc-listen", "0.0.0.0:7500", "--outlet-nfs-addr", "10.0.0.1"}), "",
       kAccepted},
      {N,
       {"--fs", "dfs", "--ownerfs-mount", "/o"},
       "",
       "ownerfs_mount requires fs=ownerfs or fs=all"},
      {M, bind, "", kBindMount},
      {N, {"--experimental-ownerfs-workspace-bind", "true"}, "", kBindMount},
      {N, bind, "", "experimental_ownerfs_workspace_bind requires ownerfs_workspace_egress_root"},
      {N, with(bind, {"--ownerfs-workspace-egress-root", "egress"}), "",
       "ownerfs_workspace_egress_root must be absolute and contain no parent traversal"},
      {N, with(bind, {"--ownerfs-workspace-egress-root", "/e/../x"}), "",
       "ownerfs_workspace_egress_root must be absolute and contain no parent traversal"},
      {N, with(bind, {"--ownerfs-workspace-egress-root", "/mnt/o"}), "",
       "ownerfs_workspace_egress_root must be outside OwnerFs mount and data directories"},
      {N, with(bind, {"--ownerfs-workspace-egress-root", "/mnt/o/e"}), "",
       "ownerfs_workspace_egress_root must be outside OwnerFs mount and data directories"},
      {N, with(bind, {"--ownerfs-workspace-egress-root", "/tmp/qel-node/data/e"}), "",
       "ownerfs_workspace_egress_root must be outside OwnerFs mount and data directories"},
      {N, with(bind, {"--ownerfs-workspace-egress-root", "/tmp"}), "", kAccepted},
      {N, with(bind, {"--ownerfs-workspace-egress-root", "/e"}),
       "ownerfs_workspace_bind = { workspace = \"..\" }\n",
       "ownerfs_workspace_bind.workspace must be one first-level workspace name"},
      {N, with(bind, {"--ownerfs-workspace-egress-root", "/e"}),
       "ownerfs_workspace_bind = { workspace = \".hidden ws\" }\n", kAccepted},
      {N,
       {"--ownerfs-workspace-egress-root", "rel"},
       "ownerfs_workspace_bind = { workspace = \"..\" }\n",
       kAccepted},
      {N, {"--fs", "ownerfs", "--dfs-mount", "/d"}, "", "dfs_mount requires fs=dfs or fs=all"},
      {N,
       {"--ownerfs-mount", "/m", "--dfs-mount", "/m/"},
       "",
       "ownerfs_mount and dfs_mount must be different paths"},
      {N, {"--ownerfs-mount", "/m", "--dfs-mount", "/m/d"}, "", kAccepted},
      {N,
       {"--tls-ca-certificate", "/ca", "--tls-identity-certificate", "/c",
        "--tls-identity-private-key", "/k"},
       "",
       kTogether},
      {N, {"--tls-encryption-enabled", "true", "--tls-server-name", "n"}, "", kTogether},
      {N,
       {"--tls-encryption-enabled", "true"},
       "",
       "tls_encryption_enabled requires all four tls_* identity fields"},
      {N, {"--tls-encryption-enabled", "false"}, "", kAccepted},
      {N,
       {},
       "trusted_node_certs = { n1 = \"n1.pem\" }\n",
       "trusted_node_certs paths must be absolute"},
      {N, {}, "trusted_node_certs = { n1 = \"/n1.pem\" }\n", kAccepted},
      {N,
       {"--fs", "ownerfs", "--dfs-read-crc-mode", "off"},
       "",
       "dfs_read_crc_mode requires native DFS grpc"},
      {N,
       {"--data-mode", "auto", "--dfs-read-crc-mode", "receiver"},
       "",
       "dfs_read_crc_mode requires native DFS grpc"},
      {N,
       {"--dfs-read-crc-mode", "off"},
       backend(""),
       "dfs_read_crc_mode requires native DFS grpc"},
      {N, {"--dfs-read-crc-mode", "off"}, "", kAccepted},
  };
  for (const auto& r : rules) {
    EXPECT_EQ(failure(r.role, r.args, r.toml), r.message)
        << (r.args.empty() ? r.toml : r.args.front() + " ... " + r.args.back());
  }
  for (std::string_view name :
       std::vector<std::string_view>{"", ".", "..", "a/b", std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(ownerfs::validate_ownerfs_workspace_name(name)) << name;
  }
  for (std::string_view name : {"...", ".a", "a b"}) {
    EXPECT_TRUE(ownerfs::validate_ownerfs_workspace_name(name)) << name;
  }
}

TEST(Resolve, FileFailuresPassThroughUnchanged) {
  auto missing = resolve(N, {"--config", "/nonexistent/qel.toml"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), qel_error::code::IO_NOT_FOUND);
  auto bad = resolve(N, {}, "fuse_threads = 65536\n");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("TOML parse error at line 1, column 16\n"));
}

}  // namespace
}  // namespace qel::config
