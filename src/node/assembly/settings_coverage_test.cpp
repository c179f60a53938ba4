// Every setting the node accepts is read by a component that qel-node
// assembles. The test walks the settings table and looks for a read of each
// node setting in the sources of the node's assembly (the program entry, the
// process start-up and the assembly, with the TLS reader the assembly calls).
// A read that only refuses the setting (the components check) does not
// count. Settings whose component has not landed yet are listed with the
// issue that brings them; a listed setting that gains a reader fails too, so
// the list cannot go stale.

#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Row {
  std::string name, where, rule;
};

std::vector<Row> table() {
  std::vector<Row> rows;
#define QEL_SETTING(name, kind, where, rule, print, def, help, long_help) \
  rows.push_back({#name, #where, #rule});
#include "src/config/settings_table.h"
  return rows;
}

// Settings of qel-meta alone (its store, retention and the file system's
// replication defaults it applies at initialisation).
const std::set<std::string> kMetaOnly = {
    "meta_store",
    "meta_redis_url",
    "meta_etcd_endpoints",
    "meta_etcd_max_request_bytes",
    "meta_store_prefix",
    "meta_record_max_bytes",
    "meta_batch_max_bytes",
    "meta_wal_max_bytes",
    "meta_checkpoint_wal_bytes",
    "meta_checkpoint_wal_records",
    "meta_checkpoint_interval_ms",
    "meta_wal_segment_bytes",
    "meta_request_retention_ms",
    "meta_request_outcomes_max",
    "meta_request_bytes_max",
    "meta_watch_events_max",
    "meta_watch_bytes_max",
    "meta_watch_retention_ms",
    "ownerfs_mkdir_load_balance",
    "dfs_desired_copies",
    "dfs_sync_required_copies",
    "dfs_min_distinct_nodes",
    "dfs_min_distinct_failure_domains",
    "dfs_local_copy",
    "dfs_replica_failure_policy",
    "dfs_min_degraded_copies",
    "dfs_gc_grace_ms",
};

// Node settings whose component is not in the node yet, by the issue that
// brings it. Until then the node refuses them at start or leaves them at
// their defaults.
const std::map<std::string, int> kNotLanded = {
    {"connectors", 61},
    {"dfs_read_cache_bytes", 53},
    {"dfs_peer_cache", 53},
    {"dfs_fetch_max_inflight_objects", 53},
    {"dfs_external_backend", 60},
    {"dfs_external_gc_list_pages_per_pass", 60},
    {"dfs_read_crc_mode", 50},
    {"ownerfs_mount", 56},
    {"experimental_ownerfs_workspace_bind", 59},
    {"ownerfs_workspace_bind", 59},
    {"ownerfs_workspace_egress_root", 59},
};

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The non-test sources of `dir`, and of its subdirectories with `deep`.
std::vector<std::string> sources_in(const std::string& dir, bool deep = false) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (auto* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (deep && e->d_type == DT_DIR) {
      for (auto& f : sources_in(dir + "/" + name, true)) out.push_back(std::move(f));
      continue;
    }
    const bool source = name.ends_with(".cpp") || name.ends_with(".h");
    if (source && !name.ends_with("_test.cpp")) out.push_back(dir + "/" + name);
  }
  ::closedir(d);
  return out;
}

// The text in which the node's reads are looked for, without the function
// that refuses settings of components not built yet.
std::string node_reader_text() {
  const std::string root = QEL_SOURCE_DIR;
  std::string text;
  for (const char* dir : {"/src/node/assembly", "/src/bin/qel-node", "/src/bin/process"}) {
    for (const auto& f : sources_in(root + dir)) {
      if (f.ends_with("settings_coverage_test.cpp")) continue;
      text += slurp(f);
      text += "\n";
    }
  }
  const auto from = text.find("Status check_components(const qel::config::Config& config) {");
  if (from != std::string::npos) {
    const auto to = text.find("\n}\n", from);
    text.erase(from, to == std::string::npos ? std::string::npos : to - from);
  }
  if (text.find("tls_config()") != std::string::npos) text += slurp(root + "/src/config/tls.cpp");
  return text;
}

// The metadata server and its settings resolver (which turns the keys into
// the store's and the server's options).
std::string meta_reader_text() {
  const std::string root = QEL_SOURCE_DIR;
  std::string text = slurp(root + "/src/config/meta.cpp");
  for (const char* dir : {"/src/bin/qel-meta", "/src/meta"}) {
    for (const auto& f : sources_in(root + dir, true)) text += slurp(f) + "\n";
  }
  return text;
}

bool reads(const std::string& text, const std::string& name) {
  const std::regex read("\\b(config|cfg|c)\\s*(\\.|->)\\s*" + name + "\\b");
  return std::regex_search(text, read);
}

TEST(NodeSettings, EveryNodeSettingIsReadByTheAssembledNode) {
  const auto rows = table();
  ASSERT_GT(rows.size(), 100u);
  const std::string node = node_reader_text();
  ASSERT_NE(node.find("run_node"), std::string::npos) << "assembly sources not found";
  std::set<std::string> names;
  for (const auto& row : rows) {
    names.insert(row.name);
    // Command-line switches and keys that a resolver folds into another
    // setting have no Config field of their own.
    if (row.where == "Cli" || row.rule == "None") continue;
    if (kMetaOnly.contains(row.name)) continue;
    const bool read = reads(node, row.name);
    if (auto it = kNotLanded.find(row.name); it != kNotLanded.end()) {
      EXPECT_FALSE(read) << row.name << " is read now: take it off the list (issue " << it->second
                         << ")";
    } else {
      EXPECT_TRUE(read) << row.name << " is accepted but no component of qel-node reads it";
    }
  }
  for (const auto& [name, issue] : kNotLanded) EXPECT_TRUE(names.contains(name)) << name;
}

TEST(NodeSettings, TheSettingsLeftToTheMetadataServerAreItsOwn) {
  const std::string meta = meta_reader_text();
  ASSERT_FALSE(meta.empty());
  const auto rows = table();
  std::set<std::string> names;
  for (const auto& row : rows) names.insert(row.name);
  for (const auto& name : kMetaOnly) {
    EXPECT_TRUE(names.contains(name)) << name;
    EXPECT_TRUE(std::regex_search(meta, std::regex("\\b" + name + "\\b")))
        << name << " is read by neither program";
  }
}

}  // namespace
