/*
 * Turns TOML configuration text into a FileConfig in which keys left out of the file stay unset.
 * common::read_file loads the bytes and checks that they are UTF-8; parse_file_text runs toml++
 * and hands the tree to a Reader, which fills the members through two parallel tables, kKeys and
 * kFileSlots. Integers beyond the signed 64-bit range are cut out of a working copy of the text
 * and kept in a map that the Reader searches by position. A failed walk carries a Place or a
 * dotted path, which render turns into a message with the help of Source.
 */
#include "src/config/file_config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <limits>
#include <type_traits>
#include <variant>

// Both macros must be defined before the include. This one compiles the parser into this
// translation unit, so no separate library is linked.
#define TOML_HEADER_ONLY 1
// Lets the parser accept syntax that toml++ treats as not yet part of a released TOML standard.
#define TOML_ENABLE_UNRELEASED_FEATURES 1
#include <toml++/toml.h>

#include "lib/text/utf8.h"

namespace qel::config {

namespace {

// The position of a row is the index that read_root uses in kFileSlots, so both lists must change
// together. Within the reader the kind does not choose the storage type, which comes from the
// slot; it picks the wording of messages, such as `path string` against `a string`. An unknown
// top-level key gets all these names back in its message, in this order.
constexpr FileKeyInfo kKeys[] = {
    {"connectors", ValueKind::ConnectorsTable, false},
    {"dfs_read_parallelism", ValueKind::Size, false},
    {"dfs_read_stripe_bytes", ValueKind::Size, false},
    {"dfs_read_cache_bytes", ValueKind::U64, false},
    {"id", ValueKind::String, true},
    {"grpc_listen", ValueKind::SocketAddr, true},
    {"rest_listen", ValueKind::SocketAddr, true},
    {"meta_endpoint", ValueKind::String, true},
    {"meta_store", ValueKind::MetaStoreBackend, true},
    {"meta_redis_url", ValueKind::String, true},
    {"meta_etcd_endpoints", ValueKind::StringList, true},
    {"meta_etcd_max_request_bytes", ValueKind::Size, true},
    {"meta_store_prefix", ValueKind::String, true},
    {"meta_record_max_bytes", ValueKind::Size, true},
    {"meta_batch_max_bytes", ValueKind::Size, true},
    {"meta_wal_max_bytes", ValueKind::U64, true},
    {"meta_checkpoint_wal_bytes", ValueKind::U64, true},
    {"meta_checkpoint_wal_records", ValueKind::U64, true},
    {"meta_checkpoint_interval_ms", ValueKind::U64, true},
    {"meta_wal_segment_bytes", ValueKind::U64, true},
    {"meta_request_retention_ms", ValueKind::U64, true},
    {"meta_request_outcomes_max", ValueKind::Size, true},
    {"meta_request_bytes_max", ValueKind::U64, true},
    {"meta_watch_events_max", ValueKind::Size, true},
    {"meta_watch_bytes_max", ValueKind::U64, true},
    {"meta_watch_retention_ms", ValueKind::U64, true},
    {"allow_volatile_meta", ValueKind::Bool, true},
    {"ownerfs_mkdir_load_balance", ValueKind::Bool, true},
    {"peer_endpoint", ValueKind::String, true},
    {"advertise_endpoint", ValueKind::String, true},
    {"tls_encryption_enabled", ValueKind::Bool, true},
    {"tls_ca_certificate", ValueKind::Path, true},
    {"tls_identity_certificate", ValueKind::Path, true},
    {"tls_identity_private_key", ValueKind::Path, true},
    {"tls_server_name", ValueKind::String, true},
    {"trusted_node_certs", ValueKind::PathTable, false},
    {"fs", ValueKind::String, true},
    {"data_mode", ValueKind::DataMode, true},
    {"rdma_device", ValueKind::String, true},
    {"data_dir", ValueKind::Path, true},
    {"uds_path", ValueKind::Path, true},
    {"ownerfs_mount", ValueKind::Path, true},
    {"experimental_ownerfs_workspace_bind", ValueKind::Bool, true},
    {"ownerfs_workspace_bind", ValueKind::WorkspaceBindTable, false},
    {"ownerfs_workspace_egress_root", ValueKind::Path, true},
    {"outlet_public_root", ValueKind::Path, true},
    {"outlet_import_root", ValueKind::Path, true},
    {"outlet_mirror_interval_ms", ValueKind::U64, true},
    {"outlet_import_mount_options", ValueKind::String, true},
    {"outlet_users_root", ValueKind::Path, true},
    {"outlet_nfs_addr", ValueKind::String, true},
    {"dfs_mount", ValueKind::Path, true},
    {"fuse_threads", ValueKind::U16, true},
    {"fuse_clone_fd", ValueKind::Bool, true},
    {"fuse_workers", ValueKind::U16, true},
    {"fuse_max_tasks", ValueKind::Size, true},
    {"dfs_read_pipeline", ValueKind::ReadPipelineTable, false},
    {"fuse_max_readahead_bytes", ValueKind::U32, true},
    {"dfs_version_cache_entries", ValueKind::Size, true},
    {"dfs_version_cache_bytes", ValueKind::U64, true},
    {"dfs_outboard_work_wait_ms", ValueKind::U64, true},
    {"dfs_catalog_commit_queue", ValueKind::Size, true},
    {"dfs_write_queue_bytes", ValueKind::U64, true},
    {"dfs_dirty_budget_bytes", ValueKind::U64, true},
    {"dfs_write_timeout_ms", ValueKind::U64, true},
    {"dfs_gc_grace_ms", ValueKind::U64, true},
    {"dfs_unpublished_descriptors", ValueKind::Size, true},
    {"dfs_upload_inflight_chunks", ValueKind::Size, true},
    {"dfs_background_commit_ms", ValueKind::U64, true},
    {"dfs_sidecar_install_queue", ValueKind::Size, true},
    {"dfs_external_gc_list_pages_per_pass", ValueKind::Size, true},
    {"dfs_fetch_max_inflight_objects", ValueKind::Size, true},
    {"dfs_readahead_max_bytes", ValueKind::U64, true},
    {"dfs_peer_serve_resident_objects", ValueKind::Size, true},
    {"dfs_peer_serve_payload_bytes", ValueKind::U64, true},
    {"dfs_peer_serve_wait_ms", ValueKind::U64, true},
    {"dfs_scrub_bytes_per_second", ValueKind::U64, true},
    {"dfs_scrub_start_delay_seconds", ValueKind::U64, true},
    {"dfs_scrub_round_interval_seconds", ValueKind::U64, true},
    {"dfs_external_backend", ValueKind::ExternalBackendTable, false},
    {"dfs_peer_cache", ValueKind::PeerCacheTable, false},
    {"dfs_write_buffer_idle_bytes", ValueKind::U64, false},
    {"dfs_desired_copies", ValueKind::U16, true},
    {"dfs_sync_required_copies", ValueKind::U16, true},
    {"dfs_min_distinct_nodes", ValueKind::U16, true},
    {"dfs_min_distinct_failure_domains", ValueKind::U16, true},
    {"dfs_local_copy", ValueKind::DfsLocalCopy, true},
    {"dfs_replica_failure_policy", ValueKind::DfsReplicaFailurePolicy, true},
    {"dfs_min_degraded_copies", ValueKind::U16, true},
    {"dfs_read_max_ops_per_batch", ValueKind::Size, true},
    {"dfs_read_max_inflight_bytes", ValueKind::U64, true},
    {"dfs_source_cache_max_ms", ValueKind::U64, true},
    {"dfs_source_lookahead_chunks", ValueKind::Size, true},
    {"dfs_source_cache_bytes", ValueKind::Size, true},
    {"dfs_read_diagnostics_enabled", ValueKind::Bool, true},
    {"dfs_read_crc_mode", ValueKind::DfsReadCrcMode, true},
    {"timeout_ms", ValueKind::U64, true},
    {"log_level", ValueKind::String, true},
    {"trace_enabled", ValueKind::Bool, true},
    {"trace_endpoint", ValueKind::String, true},
    {"trace_sample_ratio", ValueKind::F64, true},
};

using FileSlot = std::variant<
    std::optional<std::string> FileConfig::*, std::optional<bool> FileConfig::*,
    std::optional<std::uint16_t> FileConfig::*, std::optional<std::uint32_t> FileConfig::*,
    std::optional<std::uint64_t> FileConfig::*, std::optional<double> FileConfig::*,
    std::optional<SocketAddress> FileConfig::*, std::optional<MetaStoreBackend> FileConfig::*,
    std::optional<DataMode> FileConfig::*, std::optional<DfsLocalCopy> FileConfig::*,
    std::optional<DfsReplicaFailurePolicy> FileConfig::*,
    std::optional<DfsReadCrcMode> FileConfig::*,
    std::optional<std::vector<std::string>> FileConfig::*,
    std::optional<std::map<std::string, std::string>> FileConfig::*,
    std::optional<qel::node::connectors::ConnectorsConfig> FileConfig::*,
    std::optional<qel::node::read::admission::ReadPipelineLimits> FileConfig::*,
    std::optional<DfsPeerCacheConfig> FileConfig::*,
    std::optional<DfsExternalBackendConfig> FileConfig::*,
    std::optional<WorkspaceBindConfig> FileConfig::*>;

// Row i receives the value of kKeys[i]. Two rows of the same member type can be swapped without a
// compile error, and each value would then land in the other's member, so add and move rows in
// both lists at once.
const FileSlot kFileSlots[] = {
    &FileConfig::connectors,
    &FileConfig::dfs_read_parallelism,
    &FileConfig::dfs_read_stripe_bytes,
    &FileConfig::dfs_read_cache_bytes,
    &FileConfig::id,
    &FileConfig::grpc_listen,
    &FileConfig::rest_listen,
    &FileConfig::meta_endpoint,
    &FileConfig::meta_store,
    &FileConfig::meta_redis_url,
    &FileConfig::meta_etcd_endpoints,
    &FileConfig::meta_etcd_max_request_bytes,
    &FileConfig::meta_store_prefix,
    &FileConfig::meta_record_max_bytes,
    &FileConfig::meta_batch_max_bytes,
    &FileConfig::meta_wal_max_bytes,
    &FileConfig::meta_checkpoint_wal_bytes,
    &FileConfig::meta_checkpoint_wal_records,
    &FileConfig::meta_checkpoint_interval_ms,
    &FileConfig::meta_wal_segment_bytes,
    &FileConfig::meta_request_retention_ms,
    &FileConfig::meta_request_outcomes_max,
    &FileConfig::meta_request_bytes_max,
    &FileConfig::meta_watch_events_max,
    &FileConfig::meta_watch_bytes_max,
    &FileConfig::meta_watch_retention_ms,
    &FileConfig::allow_volatile_meta,
    &FileConfig::ownerfs_mkdir_load_balance,
    &FileConfig::peer_endpoint,
    &FileConfig::advertise_endpoint,
    &FileConfig::tls_encryption_enabled,
    &FileConfig::tls_ca_certificate,
    &FileConfig::tls_identity_certificate,
    &FileConfig::tls_identity_private_key,
    &FileConfig::tls_server_name,
    &FileConfig::trusted_node_certs,
    &FileConfig::fs,
    &FileConfig::data_mode,
    &FileConfig::rdma_device,
    &FileConfig::data_dir,
    &FileConfig::uds_path,
    &FileConfig::ownerfs_mount,
    &FileConfig::experimental_ownerfs_workspace_bind,
    &FileConfig::ownerfs_workspace_bind,
    &FileConfig::ownerfs_workspace_egress_root,
    &FileConfig::outlet_public_root,
    &FileConfig::outlet_import_root,
    &FileConfig::outlet_mirror_interval_ms,
    &FileConfig::outlet_import_mount_options,
    &FileConfig::outlet_users_root,
    &FileConfig::outlet_nfs_addr,
    &FileConfig::dfs_mount,
    &FileConfig::fuse_threads,
    &FileConfig::fuse_clone_fd,
    &FileConfig::fuse_workers,
    &FileConfig::fuse_max_tasks,
    &FileConfig::dfs_read_pipeline,
    &FileConfig::fuse_max_readahead_bytes,
    &FileConfig::dfs_version_cache_entries,
    &FileConfig::dfs_version_cache_bytes,
    &FileConfig::dfs_outboard_work_wait_ms,
    &FileConfig::dfs_catalog_commit_queue,
    &FileConfig::dfs_write_queue_bytes,
    &FileConfig::dfs_dirty_budget_bytes,
    &FileConfig::dfs_write_timeout_ms,
    &FileConfig::dfs_gc_grace_ms,
    &FileConfig::dfs_unpublished_descriptors,
    &FileConfig::dfs_upload_inflight_chunks,
    &FileConfig::dfs_background_commit_ms,
    &FileConfig::dfs_sidecar_install_queue,
    &FileConfig::dfs_external_gc_list_pages_per_pass,
    &FileConfig::dfs_fetch_max_inflight_objects,
    &FileConfig::dfs_readahead_max_bytes,
    &FileConfig::dfs_peer_serve_resident_objects,
    &FileConfig::dfs_peer_serve_payload_bytes,
    &FileConfig::dfs_peer_serve_wait_ms,
    &FileConfig::dfs_scrub_bytes_per_second,
    &FileConfig::dfs_scrub_start_delay_seconds,
    &FileConfig::dfs_scrub_round_interval_seconds,
    &FileConfig::dfs_external_backend,
    &FileConfig::dfs_peer_cache,
    &FileConfig::dfs_write_buffer_idle_bytes,
    &FileConfig::dfs_desired_copies,
    &FileConfig::dfs_sync_required_copies,
    &FileConfig::dfs_min_distinct_nodes,
    &FileConfig::dfs_min_distinct_failure_domains,
    &FileConfig::dfs_local_copy,
    &FileConfig::dfs_replica_failure_policy,
    &FileConfig::dfs_min_degraded_copies,
    &FileConfig::dfs_read_max_ops_per_batch,
    &FileConfig::dfs_read_max_inflight_bytes,
    &FileConfig::dfs_source_cache_max_ms,
    &FileConfig::dfs_source_lookahead_chunks,
    &FileConfig::dfs_source_cache_bytes,
    &FileConfig::dfs_read_diagnostics_enabled,
    &FileConfig::dfs_read_crc_mode,
    &FileConfig::timeout_ms,
    &FileConfig::log_level,
    &FileConfig::trace_enabled,
    &FileConfig::trace_endpoint,
    &FileConfig::trace_sample_ratio,
};

// Compares lengths only: a row added to one list alone stops the build, while the order has to be
// kept by hand. Raise both numbers when a key is added.
static_assert(std::size(kKeys) == 101 && std::size(kFileSlots) == 101);

// ---------------------------------------------------------------------------
// Places and messages

// A failing span: 1-based line, 1-based byte column, length in bytes.
struct Place {
  // Zero means that no position is known; render then falls back to the reason and the path.
  std::uint32_t line = 0;
  // Counted in bytes, while toml++ counts characters; Source::place and Source::point convert.
  std::uint32_t column = 0;
  // Source::place keeps this at 1 or more, so that at least one caret is drawn.
  std::uint32_t length = 1;
};

// What a step of the walk reports. Either the place is set, or the path is built up key by key
// while the failure travels outwards.
struct Failure {
  std::optional<Place> place;
  std::string reason;
  std::string path;  // dotted keys, for failures without a place
};

using Walk = std::expected<void, Failure>;

// Leaves the path empty; walk_table and read_nydus fill it in on the way out when there is no
// place.
std::unexpected<Failure> failure(std::optional<Place> place, std::string reason) {
  return std::unexpected(Failure{place, std::move(reason), {}});
}

// Splits text into lines and converts between the character columns of toml++ and the byte columns
// used in messages. It keeps views only, so the text must outlive it.
class Source {
 public:
  // Splits at line feeds and drops one carriage return at the end of a line, so a file with
  // Windows line ends gives the same lines. Text that ends in a line feed yields one more, empty
  // line, and empty text yields a single empty line.
  explicit Source(std::string_view text) {
    std::size_t pos = 0;
    while (true) {
      const std::size_t nl = text.find('\n', pos);
      // The last line has no line feed; a count of npos then takes the rest of the text.
      std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
      if (line.ends_with('\r')) line.remove_suffix(1);
      lines_.push_back(line);
      if (nl == std::string_view::npos) break;
      pos = nl + 1;
    }
  }

  // An unknown line number, 0 included, gives an empty view, so the column functions below need no
  // check of their own.
  std::string_view line(std::uint32_t n) const {
    return n >= 1 && n <= lines_.size() ? lines_[n - 1] : std::string_view{};
  }

  // Byte offset (0-based) of the 1-based character column on line `n`.
  std::size_t byte_offset(std::uint32_t n, std::uint32_t char_column) const {
    const std::string_view l = line(n);
    std::size_t i = 0;
    // Each turn steps over one character: its lead byte, then its continuation bytes. On `é = 1`
    // character column 3 gives byte offset 3, because é takes two bytes. A column past the end
    // stops at the line's size.
    for (std::uint32_t c = 1; c < char_column && i < l.size(); ++c) {
      ++i;
      while (i < l.size() && (static_cast<unsigned char>(l[i]) & 0xc0) == 0x80) ++i;
    }
    return i;
  }

  // 1-based character column of a byte offset on line `n`.
  std::uint32_t char_column(std::uint32_t n, std::size_t byte) const {
    const std::string_view l = line(n);
    std::uint32_t col = 1;
    // The reverse of byte_offset: continuation bytes, whose top bits are 10, do not count, so byte
    // 3 of `é = 1` is character column 3 again. Only bytes before the given offset are read.
    for (std::size_t i = 0; i < byte && i < l.size(); ++i) {
      if ((static_cast<unsigned char>(l[i]) & 0xc0) != 0x80) ++col;
    }
    return col;
  }

  // Turns a toml++ region into a byte span on its first line. A region that runs on to a later
  // line, or has no width, is taken to the end of the first line, since render shows one line
  // only.
  Place place(const toml::source_region& r) const {
    Place p;
    p.line = r.begin.line;
    const std::size_t begin = byte_offset(r.begin.line, r.begin.column);
    p.column = static_cast<std::uint32_t>(begin + 1);
    std::size_t end = line(r.begin.line).size();
    if (r.end.line == r.begin.line && r.end.column > r.begin.column) {
      // The end column is exclusive: begin 5 and end 8 give a length of 3 on plain ASCII.
      end = byte_offset(r.end.line, r.end.column);
    }
    // A span that starts at the end of the line would have no length; it becomes 1.
    p.length = static_cast<std::uint32_t>(end > begin ? end - begin : 1);
    return p;
  }

  // For a position without a width, such as that of a parse error: the span is one byte long.
  Place point(std::uint32_t line_no, std::uint32_t char_col) const {
    return Place{line_no, static_cast<std::uint32_t>(byte_offset(line_no, char_col) + 1), 1};
  }

 private:
  std::vector<std::string_view> lines_;
};

// Builds the final message. Without a place it is the reason plus the dotted path, if there is
// one; otherwise it shows the line and column, the source line and a row of carets below it. Both
// forms end in a line feed.
std::string render(const Source& src, const Failure& f) {
  if (!f.place || f.place->line == 0) {
    std::string out = f.reason + "\n";
    if (!f.path.empty()) out += "in `" + f.path + "`\n";
    return out;
  }
  const Place& p = *f.place;
  const std::string number = std::to_string(p.line);
  // One space wider than the number, so that the bars line up: the source row writes the number, a
  // space and then its bar.
  const std::string gutter(number.size() + 1, ' ');
  const std::string_view line = src.line(p.line);
  std::size_t carets = p.length;
  // Keeps the carets within the line: column 9 with length 5 on a line of 10 bytes is cut to 2,
  // and a column past the end still gets 1.
  if (p.column - 1 + carets > line.size()) {
    carets = line.size() > p.column - 1 ? line.size() - (p.column - 1) : 1;
  }
  if (carets == 0) carets = 1;
  std::string out = fmt::format("TOML parse error at line {}, column {}\n", p.line, p.column);
  out += gutter + "|\n";
  out += number + " | " + std::string(line) + "\n";
  out += gutter + "|" + std::string(p.column, ' ') + std::string(carets, '^') + "\n";
  out += f.reason + "\n";
  return out;
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
template <typename Names>
std::string name_list(const Names& names) {
  // Copied into a vector because the callers pass different containers, both key lists and the
  // word tables of enums, and the cases below need a size and an index.
  std::vector<std::string_view> v(std::begin(names), std::end(names));
  if (v.empty()) return "no fields";
  if (v.size() == 1) return fmt::format("`{}`", v[0]);
  if (v.size() == 2) return fmt::format("`{}` or `{}`", v[0], v[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", v[i]);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Integers beyond the signed 64-bit range

struct BigInteger {
  // A negative number in this map lies below the signed range, so no unsigned member can hold it;
  // `value` then stays 0 and only the text counts.
  bool negative = false;
  std::uint64_t value = 0;  // meaningful when !negative
  std::string text;         // as written, underscores removed
};

using BigIntegers = std::map<std::pair<std::uint32_t, std::uint32_t>, BigInteger>;

// Walks the parsed tree and fills a FileConfig. A read function returns an empty Walk on success,
// and the first failure ends the whole walk. The source and the map are held by reference and must
// outlive the reader, as they do in parse_file_text.
class Reader {
 public:
  Reader(const Source& src, const BigIntegers& bigs) : src_(src), bigs_(bigs) {}

  // Visits the keys found in the file, so a member whose key is absent stays unset. std::visit
  // gives the member pointer its concrete type, which then selects the branch of read at compile
  // time.
  Walk read_root(const toml::table& root, FileConfig& out) {
    std::vector<std::string_view> names;
    // Same order as kKeys, so that an index into `names` also fits kKeys and kFileSlots.
    for (const auto& k : kKeys) names.push_back(k.key);
    return walk_table(root, names, [&](std::size_t index, const toml::node& node) -> Walk {
      return std::visit(
          [&](auto member) -> Walk {
            auto& field = out.*member;
            using T = typename std::remove_reference_t<decltype(field)>::value_type;
            // Starts from the type's own defaults, so that optional keys left out of a nested
            // table keep them. The value reaches the member only after it has been read in full.
            T value{};
            auto r = read(node, kKeys[index].kind, value);
            if (!r) return r;
            field = std::move(value);
            return {};
          },
          kFileSlots[index]);
    });
  }

 private:
  // Walks the keys of `table` in ascending byte order; unknown keys fail.
  template <typename Fn>
  Walk walk_table(const toml::table& table, const std::vector<std::string_view>& names, Fn&& fn) {
    // Goes through the table and not through the names: of several bad keys the one that sorts
    // first is reported, even when another stands earlier in the file.
    for (const auto& [key, node] : table) {
      // names.size() stands for not found, as no valid index can equal it.
      std::size_t index = names.size();
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == key.str()) {
          index = i;
          break;
        }
      }
      if (index == names.size()) {
        // Points at the key itself and not at its value.
        return failure(src_.place(key.source()),
                       fmt::format("unknown field `{}`, expected {}", key.str(), name_list(names)));
      }
      auto r = fn(index, node);
      if (!r) {
        // Only a failure without a place needs the path. Each level puts its own key in front on
        // the way out, so a field missing from the external cache table first gets `cache` and
        // then `dfs_external_backend.cache`.
        if (!r.error().place) {
          r.error().path = r.error().path.empty() ? std::string(key.str())
                                                  : std::string(key.str()) + "." + r.error().path;
        }
        return r;
      }
    }
    return {};
  }

  // Points at the table that lacks the key, as the key itself has no position. A table without a
  // source line gives no place, and the dotted path takes over.
  Walk missing(const toml::node& table, std::string_view key) {
    std::optional<Place> p;
    if (table.source().begin.line != 0) p = src_.place(table.source());
    return failure(p, fmt::format("missing field `{}`", key));
  }

  std::string found(const toml::node& node) const {
    // Comes first, because the node of a stashed literal holds only the placeholder, 0 or -1,
    // which would mislead in a message.
    if (const auto big = big_of(node)) return fmt::format("integer `{}`", big->text);
    switch (node.type()) {
      case toml::node_type::string:
        return fmt::format("string \"{}\"", node.as_string()->get());
      case toml::node_type::integer:
        return fmt::format("integer `{}`", node.as_integer()->get());
      case toml::node_type::floating_point: {
        const double d = node.as_floating_point()->get();
        std::string t = fmt::format("{}", d);
        // A whole number may print without a point and look like an integer, so 3 becomes `3.0`.
        // The letters in the search cover exponents as well as inf and nan, which are left alone.
        if (t.find_first_of(".eEn") == std::string::npos) t += ".0";
        return fmt::format("floating point `{}`", t);
      }
      case toml::node_type::boolean:
        return fmt::format("boolean `{}`", node.as_boolean()->get() ? "true" : "false");
      case toml::node_type::array:
        return "sequence";
      case toml::node_type::table:
        return "map";
      default:
        // Dates, times and date-times share one word.
        return "datetime";
    }
  }

  // For a value of the wrong TOML type; an integer outside the range of its member is reported by
  // read_unsigned as an invalid value instead.
  Walk wrong_type(const toml::node& node, std::string_view expected) {
    return failure(src_.place(node.source()),
                   fmt::format("invalid type: {}, expected {}", found(node), expected));
  }

  // Looks the node up by the line and character column where its literal starts, the same pair
  // that stash_big_integer stores. Null means that the node is no integer or that it holds its
  // real value.
  const BigInteger* big_of(const toml::node& node) const {
    if (!node.is_integer()) return nullptr;
    const auto it = bigs_.find({node.source().begin.line, node.source().begin.column});
    return it == bigs_.end() ? nullptr : &it->second;
  }

  // The kind is needed because Size and U64 members share one C++ type, yet messages name them
  // differently.
  static std::string_view unsigned_name(ValueKind kind) {
    switch (kind) {
      case ValueKind::U16:
        return "u16";
      case ValueKind::U32:
        return "u32";
      case ValueKind::Size:
        return "usize";
      default:
        return "u64";
    }
  }

  // The limit comes from T and the name in the message from the kind. For a 16-bit member 65535
  // passes, while 65536 and -1 give `invalid value` and not `invalid type`, since both are
  // integers.
  template <typename T>
  Walk read_unsigned(const toml::node& node, ValueKind kind, T& out) {
    const std::string_view expected = unsigned_name(kind);
    if (!node.is_integer()) return wrong_type(node, expected);
    if (const auto big = big_of(node)) {
      // A stashed literal lies outside the signed range, so only a 64-bit member can take one:
      // 18446744073709551615 passes for std::uint64_t and fails for the narrower types.
      if (!big->negative && big->value <= std::numeric_limits<T>::max()) {
        out = static_cast<T>(big->value);
        return {};
      }
    } else {
      const std::int64_t v = node.as_integer()->get();
      // The sign is tested before the cast; otherwise -1 would turn into the largest unsigned
      // value.
      if (v >= 0 && static_cast<std::uint64_t>(v) <= std::numeric_limits<T>::max()) {
        out = static_cast<T>(v);
        return {};
      }
    }
    return failure(src_.place(node.source()),
                   fmt::format("invalid value: {}, expected {}", found(node), expected));
  }

  // `expected` affects the message only, so paths and plain strings share this code. The content
  // is not checked here, and an empty string passes.
  Walk read_string(const toml::node& node, std::string_view expected, std::string& out) {
    if (!node.is_string()) return wrong_type(node, expected);
    out = node.as_string()->get();
    return {};
  }

  Walk read_bool(const toml::node& node, bool& out) {
    if (!node.is_boolean()) return wrong_type(node, "a boolean");
    out = node.as_boolean()->get();
    return {};
  }

  // Leaves the lookup to parse_word; a miss lists the words of E. A table gets the usual type
  // message, while other values that are not strings get a fixed text.
  template <typename E>
  Walk read_enum(const toml::node& node, E& out) {
    if (node.is_table()) return wrong_type(node, "a string");
    if (!node.is_string()) return failure(src_.place(node.source()), "wanted string or table");
    const std::string& s = node.as_string()->get();
    const auto v = parse_word<E>(s);
    if (!v) {
      return failure(src_.place(node.source()), fmt::format("unknown variant `{}`, expected {}", s,
                                                            name_list(EnumWords<E>::words)));
    }
    out = *v;
    return {};
  }

  // Null when the node is not a table, which the callers turn into a wrong_type failure.
  const toml::table* as_record(const toml::node& node) const { return node.as_table(); }

  // One value of a top-level or nested key, by kind.
  template <typename T>
  Walk read(const toml::node& node, ValueKind kind, T& out) {
    // The member's type picks the branch at compile time, and only that branch is compiled. A type
    // without a branch of its own ends up in read_enum, so a new kind of table needs one before
    // that.
    if constexpr (std::is_same_v<T, std::string>) {
      return read_string(node, kind == ValueKind::Path ? "path string" : "a string", out);
    } else if constexpr (std::is_same_v<T, bool>) {
      return read_bool(node, out);
    } else if constexpr (std::is_same_v<T, std::uint16_t> || std::is_same_v<T, std::uint32_t> ||
                         std::is_same_v<T, std::uint64_t>) {
      return read_unsigned(node, kind, out);
    } else if constexpr (std::is_same_v<T, double>) {
      // A double also accepts integers, so `trace_sample_ratio = 1` reads as 1.0. The stash is
      // asked before the node, whose own value is a placeholder for such literals.
      if (const auto big = big_of(node); big && !big->negative) {
        out = static_cast<double>(big->value);
        return {};
      }
      if (node.is_floating_point()) {
        out = node.as_floating_point()->get();
      } else if (node.is_integer() && !big_of(node)) {
        out = static_cast<double>(node.as_integer()->get());
      } else if (node.is_integer()) {
        // Below the signed 64-bit range: the nearest double of its text.
        std::from_chars(big_of(node)->text.data(),
                        big_of(node)->text.data() + big_of(node)->text.size(), out);
      } else {
        return wrong_type(node, "f64");
      }
      return {};
    } else if constexpr (std::is_same_v<T, SocketAddress>) {
      if (!node.is_string()) return wrong_type(node, "socket address");
      const auto v = SocketAddress::parse(node.as_string()->get());
      if (!v) return failure(src_.place(node.source()), "invalid socket address syntax");
      out = *v;
      return {};
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      const toml::array* arr = node.as_array();
      if (!arr) return wrong_type(node, "a sequence");
      // Elements are appended in file order, and the first one that is not a string is reported at
      // its own position. An empty array gives a list that is set but empty, unlike an absent key.
      for (const toml::node& e : *arr) {
        std::string s;
        auto r = read_string(e, "a string", s);
        if (!r) return r;
        out.push_back(std::move(s));
      }
      return {};
    } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
      const toml::table* t = as_record(node);
      if (!t) return wrong_type(node, "a map");
      // The keys are free names here, so walk_table with its fixed list does not fit. A parsed
      // table holds no key twice, so each emplace inserts.
      for (const auto& [k, v] : *t) {
        std::string s;
        auto r = read_string(v, "path string", s);
        if (!r) return r;
        out.emplace(std::string(k.str()), std::move(s));
      }
      return {};
    } else if constexpr (std::is_same_v<T, qel::node::connectors::ConnectorsConfig>) {
      return read_connectors(node, out);
    } else if constexpr (std::is_same_v<T, qel::node::read::admission::ReadPipelineLimits>) {
      return read_pipeline(node, out);
    } else if constexpr (std::is_same_v<T, DfsPeerCacheConfig>) {
      return read_peer_cache(node, out);
    } else if constexpr (std::is_same_v<T, DfsExternalBackendConfig>) {
      return read_external_backend(node, out);
    } else if constexpr (std::is_same_v<T, WorkspaceBindConfig>) {
      return read_workspace_bind(node, out);
    } else {
      return read_enum(node, out);
    }
  }

  // Two forms of one helper: a list for keys named in place, an array for the kKeys of a config
  // type. The characters are not copied, so the views must refer to storage that lasts, as
  // literals do.
  static std::vector<std::string_view> names_of(std::initializer_list<std::string_view> l) {
    return std::vector<std::string_view>(l);
  }
  template <std::size_t N>
  static std::vector<std::string_view> names_of(const std::array<std::string_view, N>& a) {
    return std::vector<std::string_view>(a.begin(), a.end());
  }

  Walk read_pipeline(const toml::node& node, qel::node::read::admission::ReadPipelineLimits& out) {
    using Limits = qel::node::read::admission::ReadPipelineLimits;
    const toml::table* t = as_record(node);
    if (!t) return wrong_type(node, "struct ReadPipelineLimits");
    // Indexed by the position in Limits::kKeys, so both must keep the same order. Ranges are not
    // checked here; fuse::resolve calls validate on the result.
    std::uint64_t* fields[] = {&out.max_rpcs,      &out.max_reply_bytes, &out.max_disk_reads,
                               &out.max_batch_ops, &out.max_pending,     &out.task_timeout_ms};
    return walk_table(*t, names_of(Limits::kKeys), [&](std::size_t i, const toml::node& v) {
      // Index 5 is the timeout; the kind changes only the type name in messages, as these targets
      // are all 64 bits wide.
      return read(v, i == 5 ? ValueKind::U64 : ValueKind::Size, *fields[i]);
    });
  }

  // Reads one entry of `sources`. The code depends on the order of Registry::kKeys: indexes 0 to 2
  // are stored directly, 3 to 6 are the optional strings.
  Walk read_registry(const toml::node& node, qel::node::connectors::nydus::RegistryConfig& out) {
    using Registry = qel::node::connectors::nydus::RegistryConfig;
    const toml::table* t = as_record(node);
    if (!t) return wrong_type(node, "struct RegistryConfig");
    // The flags record that a key was present, which the strings cannot tell: an empty `registry`
    // counts as given, while an absent one fails after the walk.
    bool has_registry = false;
    bool has_repository = false;
    auto r =
        walk_table(*t, names_of(Registry::kKeys), [&](std::size_t i, const toml::node& v) -> Walk {
          std::string s;
          switch (i) {
            case 0:
              has_registry = true;
              return read_string(v, "a string", out.registry);
            case 1:
              return read_bool(v, out.allow_insecure_http);
            case 2:
              has_repository = true;
              return read_string(v, "a string", out.repository);
            default:
              break;
          }
          // Indexes 4 and 5 name files and are worded as paths in messages.
          auto rr = read_string(v, i == 3 || i == 6 ? "a string" : "path string", s);
          if (!rr) return rr;
          // Index 3 belongs to element 0 and index 6 to element 3. The switch has returned for the
          // smaller indexes, which would otherwise reach below the array.
          std::optional<std::string>* opt[] = {&out.username, &out.password_file,
                                               &out.bearer_token_file, &out.auth_realm};
          *opt[i - 3] = std::move(s);
          return {};
        });
    if (!r) return r;
    // Checked after a successful walk, so a bad or unknown key is reported before a missing one,
    // and `registry` before `repository`.
    if (!has_registry) return missing(node, "registry");
    if (!has_repository) return missing(node, "repository");
    return {};
  }

  // No key is required: what the file leaves out keeps the value that `out` came with. The case
  // numbers follow the order of Nydus::kKeys and must change with it.
  Walk read_nydus(const toml::node& node, qel::node::connectors::nydus::NydusConfig& out) {
    using Nydus = qel::node::connectors::nydus::NydusConfig;
    const toml::table* t = as_record(node);
    if (!t) return wrong_type(node, "struct NydusConfig");
    return walk_table(*t, names_of(Nydus::kKeys), [&](std::size_t i, const toml::node& v) -> Walk {
      switch (i) {
        case 0:
          return read_bool(v, out.enabled);
        case 1:
          return read_string(v, "a string", out.root_name);
        case 2:
          return read(v, ValueKind::U32, out.uid);
        case 3:
          return read(v, ValueKind::U32, out.gid);
        case 4:
          return read(v, ValueKind::U64, out.timeout_ms);
        case 5:
          return read(v, ValueKind::Size, out.max_requests);
        case 6: {
          // Read into a local string first, so that the option stays unset when the value is not a
          // string.
          std::string s;
          auto r = read_string(v, "path string", s);
          if (!r) return r;
          out.http_token_file = std::move(s);
          return {};
        }
        default: {
          // The names of the sources are chosen by the user, so this table is iterated directly
          // and each entry goes to read_registry.
          const toml::table* sources = v.as_table();
          if (!sources) return wrong_type(v, "a map");
          for (const auto& [name, entry] : *sources) {
            qel::node::connectors::nydus::RegistryConfig reg;
            auto r = read_registry(entry, reg);
            if (!r) {
              // This loop does not run through walk_table, so it adds the entry's name itself; the
              // outer levels put their keys in front. A failure without a place comes from
              // `missing` with an empty path, so nothing is lost by the assignment.
              if (!r.error().place) r.error().path = std::string(name.str());
              return r;
            }
            out.sources.emplace(std::string(name.str()), std::move(reg));
          }
          return {};
        }
      }
    });
  }

  Walk read_connectors(const toml::node& node, qel::node::connectors::ConnectorsConfig& out) {
    const toml::table* t = as_record(node);
    if (!t) return wrong_type(node, "struct ConnectorsConfig");
    // The index is ignored: a key that passes the name check goes to read_nydus, so a second
    // connector would need a branch here.
    return walk_table(*t, names_of(qel::node::connectors::ConnectorsConfig::kKeys),
                      [&](std::size_t, const toml::node& v) { return read_nydus(v, out.nydus); });
  }

  // Both keys are required, and if both are absent `directory` is the one reported. The range of
  // the capacity and the form of the path are left to dfs::validate_storage.
  Walk read_peer_cache(const toml::node& node, DfsPeerCacheConfig& out) {
    const toml::table* t = as_record(node);
    if (!t) return wrong_type(node, "struct DfsPeerCacheConfig");
    bool seen[2] = {false, false};
    auto r = walk_table(*t, names_of({"directory", "capacity_bytes"}),
                        [&](std::size_t i, const toml::node& v) -> Walk {
                          // Set before the value is read; this does no harm, as a failed read
                          // returns before `seen` is looked at.
                          seen[i] = true;
                          if (i == 0) return read_string(v, "path string", out.directory);
                          return read(v, ValueKind::U64, out.capacity_bytes);
                        });
    if (!r) return r;
    if (!seen[0]) return missing(node, "directory");
    if (!seen[1]) return missing(node, "capacity_bytes");
    return {};
  }

  Walk read_external_cache(const toml::node& node, DfsExternalCacheConfig& out) {
    const toml::table* t = as_record(node);
    if (!t) return wrong_type(node, "struct DfsExternalCacheConfig");
    // Covers the required keys only; cache_large_write is optional and keeps its default when
    // absent.
    bool seen[3] = {false, false, false};
    auto r = walk_table(
        *t, names_of({"directory", "capacity_bytes", "pending_bytes", "cache_large_write"}),
        [&](std::size_t i, const toml::node& v) -> Walk {
          // Guards the array, which has no element for index 3.
          if (i < 3) seen[i] = true;
          switch (i) {
            case 0:
              return read_string(v, "path string", out.directory);
            case 1:
              return read(v, ValueKind::U64, out.capacity_bytes);
            case 2:
              return read(v, ValueKind::U64, out.pending_bytes);
            default:
              return read_bool(v, out.cache_large_write);
          }
        });
    if (!r) return r;
    // Must keep the order of the names above, because seen[i] is reported under kRequired[i].
    static constexpr std::string_view kRequired[] = {"directory", "capacity_bytes",
                                                     "pending_bytes"};
    for (int i = 0; i < 3; ++i) {
      if (!seen[i]) return missing(node, kRequired[i]);
    }
    return {};
  }

  // Indexes 0 to 4 are required strings, 5 to 7 optional values and 8 the nested cache table. The
  // name list, `strings` and kRequired must agree in the order of the first five.
  Walk read_external_backend(const toml::node& node, DfsExternalBackendConfig& out) {
    const toml::table* t = as_record(node);
    if (!t) return wrong_type(node, "struct DfsExternalBackendConfig");
    bool seen[5] = {false, false, false, false, false};
    std::string* strings[] = {&out.store_id, &out.generation, &out.endpoint, &out.bucket,
                              &out.region};
    auto r = walk_table(*t,
                        names_of({"store_id", "generation", "endpoint", "bucket", "region",
                                  "allow_http", "unsigned_payload", "credentials_file", "cache"}),
                        [&](std::size_t i, const toml::node& v) -> Walk {
                          if (i < 5) {
                            seen[i] = true;
                            return read_string(v, "a string", *strings[i]);
                          }
                          if (i == 5) return read_bool(v, out.allow_http);
                          if (i == 6) return read_bool(v, out.unsigned_payload);
                          if (i == 7) {
                            std::string s;
                            auto rr = read_string(v, "path string", s);
                            if (!rr) return rr;
                            out.credentials_file = std::move(s);
                            return {};
                          }
                          // Only index 8 gets this far. The cache is built apart and assigned once
                          // it is complete; without the key, out.cache is left as it was.
                          DfsExternalCacheConfig cache;
                          auto rr = read_external_cache(v, cache);
                          if (!rr) return rr;
                          out.cache = std::move(cache);
                          return {};
                        });
    if (!r) return r;
    static constexpr std::string_view kRequired[] = {"store_id", "generation", "endpoint", "bucket",
                                                     "region"};
    for (int i = 0; i < 5; ++i) {
      // Stops at the first gap, so a table lacking both `endpoint` and `region` is reported for
      // `endpoint`.
      if (!seen[i]) return missing(node, kRequired[i]);
    }
    return {};
  }

  // `workspace` is the only key and is required. An empty table fails as missing it, while a
  // misspelled key fails earlier, in walk_table.
  Walk read_workspace_bind(const toml::node& node, WorkspaceBindConfig& out) {
    const toml::table* t = as_record(node);
    if (!t) return wrong_type(node, "struct WorkspaceBindConfig");
    bool seen = false;
    auto r = walk_table(*t, names_of({"workspace"}), [&](std::size_t, const toml::node& v) {
      seen = true;
      return read_string(v, "a string", out.workspace);
    });
    if (!r) return r;
    if (!seen) return missing(node, "workspace");
    return {};
  }

  const Source& src_;
  // Its positions match those of the nodes only because a placeholder is as long as the literal it
  // replaces.
  const BigIntegers& bigs_;
};

// The tail of the toml++ message for an integer that does not fit, starting with the quote that
// closes the digits. The detection depends on this exact wording, so compare it again when toml++
// is updated.
constexpr std::string_view kTooLarge = "' is not representable in 64 bits";

// Takes a plain char, without the cast that std::isdigit needs for negative values.
bool digit(char c) { return c >= '0' && c <= '9'; }

// Finds, on the failing line, the decimal literal that toml++ could not hold
// in a signed 64-bit integer, replaces it with a small placeholder of the
// same length (so that every position stays put) and records its value.
// False when the literal is not a decimal one within the unsigned range.
// `literal` receives the literal's line, byte column and length even when
// its value is beyond the unsigned range, so that the message can point at it.
bool stash_big_integer(std::string& work, const toml::parse_error& e, BigIntegers& bigs,
                       std::optional<Place>& literal) {
  const std::string_view desc = e.description();
  const std::size_t end = desc.rfind(kTooLarge);
  // The phrase must stand at the very end; for any other parse error the text is left alone and
  // the caller reports it.
  if (end == std::string_view::npos || end + kTooLarge.size() != desc.size()) return false;
  // Searches back from just before the closing quote to find the one that opens the digits.
  const std::size_t start = desc.rfind('\'', end - 1);
  if (start == std::string_view::npos) return false;
  const std::string_view digits = desc.substr(start + 1, end - start - 1);
  // A prefix such as `0x` fails this test. A sign would fail it too; the one that counts is read
  // from the text further down.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), digit)) return false;

  const std::uint32_t line_no = e.source().begin.line;
  std::size_t line_begin = 0;
  for (std::uint32_t l = 1; l < line_no; ++l) {
    line_begin = work.find('\n', line_begin);
    if (line_begin == std::string::npos) return false;
    ++line_begin;
  }
  // On the last line find gives npos, which min turns into the end of the text.
  const std::size_t line_end = std::min(work.find('\n', line_begin), work.size());
  const Source src(work);
  // The error counts columns in characters, so it is converted before it is compared with byte
  // positions.
  const std::size_t err_byte = line_begin + src.byte_offset(line_no, e.source().begin.column);

  // The last literal on the line that starts before the error position and
  // whose digits match.
  std::size_t best = std::string::npos;
  std::size_t best_len = 0;
  for (std::size_t i = line_begin; i < line_end; ++i) {
    const char c = work[i];
    // A sign starts a literal only with a digit right behind it.
    const bool sign = (c == '+' || c == '-') && i + 1 < line_end && digit(work[i + 1]);
    if (!digit(c) && !sign) continue;
    // A literal needs a free left side. This rules out a start in the middle of a number, in a
    // bare key such as `a1`, in a fraction or a time, and right after a quote. Digits behind a
    // sign are skipped too, since the sign was already tried as the start.
    if (i > line_begin) {
      const char p = work[i - 1];
      if (std::isalnum(static_cast<unsigned char>(p)) || p == '_' || p == '.' || p == ':' ||
          p == '+' || p == '-' || p == '"' || p == '\'') {
        continue;
      }
    }
    std::size_t j = sign ? i + 1 : i;
    // Underscores are dropped for the comparison but still counted by j, so `18_446` compares as
    // 18446 and has length 6.
    std::string clean;
    while (j < line_end && (digit(work[j]) || work[j] == '_')) {
      if (work[j] != '_') clean.push_back(work[j]);
      ++j;
    }
    // A later match replaces an earlier one. When the same number stands twice on a line, the test
    // against err_byte keeps the one behind the error out, which then gets its turn in a later
    // pass.
    if (clean == digits && i < err_byte) {
      best = i;
      best_len = j - i;
    }
  }
  if (best == std::string::npos) return false;
  literal = Place{line_no, static_cast<std::uint32_t>(best - line_begin + 1),
                  static_cast<std::uint32_t>(best_len)};
  BigInteger big;
  big.negative = work[best] == '-';
  big.text = (big.negative ? "-" : "") + std::string(digits);
  // A negative literal gets no value: read converts its text when the target is a double, and
  // read_unsigned refuses it.
  if (!big.negative) {
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), big.value);
    // Above 18446744073709551615 from_chars reports an out-of-range result. The text has not been
    // changed yet, so the parse error stands and is shown at `literal`.
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return false;
  }
  // Spaces fill the rest: 18446744073709551615 becomes `0` and 19 spaces. What follows on the line
  // keeps its column, so positions found in the working copy also hold in the original text.
  const std::string placeholder = big.negative ? "-1" : "0";
  work.replace(best, best_len, placeholder + std::string(best_len - placeholder.size(), ' '));
  // Nodes carry character columns, so the byte offset is converted to the form that big_of looks
  // up.
  const std::uint32_t column = src.char_column(line_no, best - line_begin);
  bigs[{line_no, column}] = std::move(big);
  return true;
}

// Key text of a "cannot redefine existing ... 'key'" description.
std::optional<std::string_view> redefined_key(std::string_view desc) {
  // nullopt stands for some other error. An empty view stands for a duplicate whose key could not
  // be taken from the description; the caller then marks the error position alone.
  if (desc.find("cannot redefine existing") == std::string_view::npos) return std::nullopt;
  const std::size_t close = desc.rfind('\'');
  if (close == std::string_view::npos || close == 0) return std::string_view{};
  const std::size_t open = desc.rfind('\'', close - 1);
  if (open == std::string_view::npos) return std::string_view{};
  return desc.substr(open + 1, close - open - 1);
}

// The reader's own description, without toml++'s "Error while parsing X: ".
std::string_view syntax_reason(std::string_view desc) {
  // Cuts at the first `: `, so a later colon in the reason is kept. A description of another form
  // comes back whole.
  if (desc.starts_with("Error while parsing ")) {
    const std::size_t colon = desc.find(": ");
    if (colon != std::string_view::npos) return desc.substr(colon + 2);
  }
  return desc;
}

}  // namespace

// The span refers to a static table, so it stays valid for the life of the program.
std::span<const FileKeyInfo> file_keys() { return kKeys; }

// Parses, repeating the parse for each stashed literal, then lets a Reader walk the tree. A
// failure in either stage comes back as CONFIG_INVALID, with a rendered excerpt where a position
// is known.
qel_error::Result<FileConfig> parse_file_text(std::string_view text) {
  // Built over the original text and not over `work`, so messages show literals as they were
  // written and no placeholders.
  const Source src(text);
  std::string work(text);
  BigIntegers bigs;
  toml::table root;
  // Each pass stashes one over-range literal; a file cannot hold more
  // literals than bytes.
  for (std::size_t pass = 0;; ++pass) {
    try {
      // toml++ throws at the first error, so a file with two such literals takes three parses: two
      // that fail and one that succeeds.
      root = toml::parse(std::string_view(work));
      break;
    } catch (const toml::parse_error& e) {
      std::optional<Place> literal;
      // After a successful stash `work` has changed and is parsed again; otherwise the error is
      // final. `literal` may be set even then.
      if (pass <= text.size() && stash_big_integer(work, e, bigs, literal)) continue;
      const std::string_view desc = e.description();
      Failure f;
      const std::uint32_t line_no = e.source().begin.line;
      if (const auto key = redefined_key(desc)) {
        f.reason = "duplicate key";
        Place p = src.point(line_no, e.source().begin.column);
        const std::string_view line = src.line(line_no);
        if (!key->empty()) {
          // Searches backwards from the error position, which may lie behind the key, and failing
          // that takes the first occurrence on the line. If the key is not there as the
          // description spells it, the mark stays at the error position.
          std::size_t at = line.rfind(*key, p.column > 0 ? p.column - 1 : 0);
          if (at == std::string_view::npos) at = line.find(*key);
          if (at != std::string_view::npos) {
            p.column = static_cast<std::uint32_t>(at + 1);
            p.length = static_cast<std::uint32_t>(key->size());
          }
        }
        f.place = p;
      } else {
        f.reason = std::string(syntax_reason(desc));
        // A number too large even for the unsigned range is underlined in full; other syntax
        // errors get a single caret.
        f.place = literal ? *literal : src.point(line_no, e.source().begin.column);
      }
      return qel_error::fail(qel_error::code::CONFIG_INVALID, render(src, f));
    } catch (const std::exception& e) {
      // Other exceptions carry no position, so their text is passed on without a source line.
      return qel_error::fail(qel_error::code::CONFIG_INVALID, std::string(e.what()) + "\n");
    }
  }
  // Text without any key, such as an empty file, passes the walk and gives a FileConfig with
  // nothing set.
  FileConfig out;
  Reader reader(src, bigs);
  if (auto r = reader.read_root(root, out); !r) {
    return qel_error::fail(qel_error::code::CONFIG_INVALID, render(src, r.error()));
  }
  return out;
}

namespace common {

// No path gives an empty FileConfig, so that flags and defaults decide alone. A path that cannot
// be opened is an error and is not treated as an empty file.
qel_error::Result<FileConfig> read_file(const std::optional<std::string>& path) {
  if (!path) return FileConfig{};
  // O_CLOEXEC keeps the descriptor from passing to a program started by exec.
  const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(qel_error::Error::from_errno(errno));
  std::string text;
  char buf[65536];
  while (true) {
    // May return fewer bytes than asked for, so the loop goes on until 0 marks the end of the
    // file.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the call before it read anything; try again.
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(qel_error::Error::from_errno(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Checked on the whole text, since a character may be split between two chunks. This failure is
  // reported as invalid data, not as a TOML error with a position.
  if (!qel::text::valid_utf8(text)) {
    return std::unexpected(qel_error::Error::from_io_category(
        qel_error::IoCategory::InvalidData, "stream did not contain valid UTF-8"));
  }
  return parse_file_text(text);
}

}  // namespace common

}  // namespace qel::config
