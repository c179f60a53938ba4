#include "src/config/cli.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <type_traits>
#include <variant>

#include "lib/text/utf8.h"

namespace qel::config {

namespace {

constexpr FlagInfo kFlags[] = {
    {"config", ValueKind::Path, "", ""},
    {"id", ValueKind::String, "", ""},
    {"grpc_listen", ValueKind::SocketAddr, "", ""},
    {"rest_listen", ValueKind::SocketAddr, "", ""},
    {"meta_endpoint", ValueKind::String, "", ""},
    {"meta_store", ValueKind::MetaStoreBackend,
     "Meta authority: local-file (default, new-format directory), redis, etcd or volatile memory",
     ""},
    {"meta_redis_url", ValueKind::String,
     "Redis URL of the `redis` Meta log (required with it, rejected otherwise)", ""},
    {"meta_etcd_endpoints", ValueKind::StringList,
     "etcd endpoints of the `etcd` Meta log, comma separated (required with it, rejected "
     "otherwise)",
     ""},
    {"meta_etcd_max_request_bytes", ValueKind::Size,
     "The etcd server's `--max-request-bytes` (default 1572864, etcd's own default); bounds one "
     "append and one checkpoint chunk",
     ""},
    {"meta_store_prefix", ValueKind::String,
     "Key prefix of the `redis`/`etcd` Meta log (default `qel/meta`)", ""},
    {"meta_record_max_bytes", ValueKind::Size,
     "Maximum bytes of one framed Meta operation-log record", ""},
    {"meta_batch_max_bytes", ValueKind::Size, "Maximum bytes of a durable Meta operation-log batch",
     ""},
    {"meta_wal_max_bytes", ValueKind::U64,
     "Total WAL byte limit; writes fail closed when no space remains", ""},
    {"meta_checkpoint_wal_bytes", ValueKind::U64, "Background checkpoint WAL byte threshold", ""},
    {"meta_checkpoint_wal_records", ValueKind::U64, "Background checkpoint record threshold", ""},
    {"meta_checkpoint_interval_ms", ValueKind::U64,
     "Background checkpoint interval in milliseconds", ""},
    {"meta_wal_segment_bytes", ValueKind::U64,
     "Soft segment rotation size, no greater than the WAL limit", ""},
    {"meta_request_retention_ms", ValueKind::U64, "Idempotent outcome retention in milliseconds",
     ""},
    {"meta_request_outcomes_max", ValueKind::Size, "Maximum retained idempotent outcomes", ""},
    {"meta_request_bytes_max", ValueKind::U64, "Maximum retained outcome bytes (owned capacities)",
     ""},
    {"meta_watch_events_max", ValueKind::Size, "Maximum retained watch events", ""},
    {"meta_watch_bytes_max", ValueKind::U64, "Maximum retained watch bytes (owned capacities)", ""},
    {"meta_watch_retention_ms", ValueKind::U64, "Watch event retention in milliseconds", ""},
    {"allow_volatile_meta", ValueKind::Bool,
     "Test only: allow a node to become functionally ready with a healthy volatile Meta", ""},
    {"ownerfs_mkdir_load_balance", ValueKind::Bool,
     "Enable centralized HRW placement for new OwnerFs workspaces on Meta", ""},
    {"peer_endpoint", ValueKind::String,
     "Diagnostics only: the peer that the Node REST `diagnose` route probes", ""},
    {"advertise_endpoint", ValueKind::String,
     "对外发布的本 Node gRPC URI；监听 0.0.0.0 时必须显式指定。", ""},
    {"tls_encryption_enabled", ValueKind::Bool,
     "Encrypt QEL internal traffic after mutual certificate authentication (default false)", ""},
    {"tls_ca_certificate", ValueKind::Path, "", ""},
    {"tls_identity_certificate", ValueKind::Path, "", ""},
    {"tls_identity_private_key", ValueKind::Path, "", ""},
    {"tls_server_name", ValueKind::String, "", ""},
    {"fs", ValueKind::String, "", ""},
    {"data_mode", ValueKind::DataMode, "", ""},
    {"rdma_device", ValueKind::String, "", ""},
    {"data_dir", ValueKind::Path, "", ""},
    {"uds_path", ValueKind::Path, "", ""},
    {"ownerfs_mount", ValueKind::Path, "", ""},
    {"experimental_ownerfs_workspace_bind", ValueKind::Bool,
     "Experimental OwnerFs workspace bind mount path; default false, not production READY", ""},
    {"ownerfs_workspace_egress_root", ValueKind::Path,
     "Native egress root for OwnerFs workspace bind targets; absolute, outside ownerfs_mount and "
     "data_dir, required when experimental_ownerfs_workspace_bind",
     ""},
    {"outlet_public_root", ValueKind::Path,
     "tmpfs directory that holds the outlet public names. All outlet paths must be set together; "
     "leaving them unset disables the feature",
     ""},
    {"outlet_import_root", ValueKind::Path, "Root under which per-home data trees are mounted", ""},
    {"outlet_mirror_interval_ms", ValueKind::U64,
     "Convergence period of the outlet mirror (10..=60000ms), default 250", ""},
    {"outlet_import_mount_options", ValueKind::String,
     "Mount options for the import mounts `qel-node` performs itself. Matches the kernel defaults "
     "autofs uses today, so the data path keeps the same semantics it has under a static mount",
     ""},
    {"outlet_users_root", ValueKind::Path,
     "Path of the users tree on *every* node, used to build the mount source "
     "`<home>:<outlet_users_root>`. A cluster-wide convention: a peer's path cannot be discovered "
     "without a node manifest, which this design deliberately does not have",
     ""},
    {"outlet_nfs_addr", ValueKind::String,
     "Address peers should use to reach this node's NFS export, e.g. `10.0.0.12` or "
     "`node-a.example`. Host only: the port is NFS's",
     "Address peers should use to reach this node's NFS export, e.g. `10.0.0.12` or "
     "`node-a.example`. Host only: the port is NFS's.\n\nThis node declares only its own address; "
     "peers learn it from the Meta session snapshot, so adding a node never requires editing any "
     "other node's configuration. Defaults to the host part of `grpc_listen`."},
    {"dfs_mount", ValueKind::Path, "", ""},
    {"fuse_threads", ValueKind::U16, "FUSE receive threads shared by OwnerFs and DFS (1..=64)", ""},
    {"fuse_clone_fd", ValueKind::Bool,
     "Clone the FUSE descriptor only when multiple receive threads are used", ""},
    {"fuse_workers", ValueKind::U16, "Bounded callback executor worker count (1..=1024)", ""},
    {"fuse_max_tasks", ValueKind::Size,
     "Maximum accepted FUSE tasks, including queued and asynchronous work", ""},
    {"fuse_max_readahead_bytes", ValueKind::U32,
     "Kernel read-ahead limit, independent of the DFS object prefetch budget", ""},
    {"dfs_version_cache_entries", ValueKind::Size,
     "Maximum cached immutable DFS version/layout entries (1..=65536)", ""},
    {"dfs_version_cache_bytes", ValueKind::U64,
     "Retained immutable metadata estimate (1..=1GiB), separate from active readers and RSS", ""},
    {"dfs_outboard_work_wait_ms", ValueKind::U64,
     "Maximum shared outboard range-work admission wait (0..=50 ms)", ""},
    {"dfs_catalog_commit_queue", ValueKind::Size,
     "Queued plus active catalog commit requests (1..=256), with a separate 1MiB control bound",
     ""},
    {"dfs_write_queue_bytes", ValueKind::U64,
     "Ordinary DFS FUSE front-owned payload across files (8MiB..=1TiB), not total memory", ""},
    {"dfs_dirty_budget_bytes", ValueKind::U64,
     "Native Node live write-body capacity (4..=64MiB); S3 budgets are separate", ""},
    {"dfs_write_timeout_ms", ValueKind::U64,
     "DFS write admission and fsync deadline, in milliseconds", ""},
    {"dfs_gc_grace_ms", ValueKind::U64,
     "GC data-protection grace after a reference retires, in milliseconds (0..=600000). Governs "
     "when retired references stop protecting inodes and chunks. Reference *records* additionally "
     "linger as replay tombstones for a derived admission window beyond this value",
     ""},
    {"dfs_unpublished_descriptors", ValueKind::Size,
     "Native uploaded but unpublished objects (1..=1024), within 4MiB metadata", ""},
    {"dfs_upload_inflight_chunks", ValueKind::Size,
     "Native Node upload tasks (1..=8), sharing the live-body budget", ""},
    {"dfs_background_commit_ms", ValueKind::U64,
     "Native background commit scheduling period (1..=60000ms), not a deadline", ""},
    {"dfs_sidecar_install_queue", ValueKind::Size,
     "Queued plus active optional sidecar installs (1..=64)", ""},
    {"dfs_external_gc_list_pages_per_pass", ValueKind::Size,
     "S3 bucket pages listed per GC pass to find unregistered objects (1..=100)", ""},
    {"dfs_fetch_max_inflight_objects", ValueKind::Size,
     "Concurrent native cache fill-flight records (1..=8), not active body transfers", ""},
    {"dfs_readahead_max_bytes", ValueKind::U64,
     "Native object lookahead distance (0..=32MiB); 0 disables background fetch", ""},
    {"dfs_peer_serve_resident_objects", ValueKind::Size,
     "Verified Peer resident objects (1..=16), sharing the payload byte limit", ""},
    {"dfs_peer_serve_payload_bytes", ValueKind::U64,
     "Shared Peer resident, in-flight and retained frame bytes (4..=64 MiB)", ""},
    {"dfs_peer_serve_wait_ms", ValueKind::U64,
     "One native Peer admission wait deadline (0..=50 ms); zero never waits", ""},
    {"dfs_scrub_bytes_per_second", ValueKind::U64,
     "Background scrub rate of local DFS copies in bytes per second (0 disables, otherwise "
     "1MiB..=1GiB; default 32MiB)",
     ""},
    {"dfs_scrub_start_delay_seconds", ValueKind::U64,
     "Delay before the first scrub round after Node start (0..=86400 s)", ""},
    {"dfs_scrub_round_interval_seconds", ValueKind::U64,
     "Minimum time between the starts of two scrub rounds (1..=2592000 s)", ""},
    {"dfs_desired_copies", ValueKind::U16,
     "Filesystem-wide immutable DFS replica target count. Applied by Meta at initialization", ""},
    {"dfs_sync_required_copies", ValueKind::U16,
     "Replica acknowledgements required before a DFS FileVersion can commit", ""},
    {"dfs_min_distinct_nodes", ValueKind::U16, "", ""},
    {"dfs_min_distinct_failure_domains", ValueKind::U16, "", ""},
    {"dfs_local_copy", ValueKind::DfsLocalCopy, "", ""},
    {"dfs_replica_failure_policy", ValueKind::DfsReplicaFailurePolicy,
     "Filesystem-wide immutable: `degrade` (default) or `strict`. Applied by Meta at "
     "initialization",
     ""},
    {"dfs_min_degraded_copies", ValueKind::U16,
     "Fewest copies a degraded write keeps, in 1..=dfs_sync_required_copies (default 1)", ""},
    {"dfs_read_max_ops_per_batch", ValueKind::Size, "", ""},
    {"dfs_read_max_inflight_bytes", ValueKind::U64, "", ""},
    {"dfs_source_cache_max_ms", ValueKind::U64, "", ""},
    {"dfs_source_lookahead_chunks", ValueKind::Size, "", ""},
    {"dfs_source_cache_bytes", ValueKind::Size, "", ""},
    {"dfs_read_diagnostics_enabled", ValueKind::Bool,
     "Bounded coarse read timing for explicit diagnosis only; disabled by default", ""},
    {"dfs_read_crc_mode", ValueKind::DfsReadCrcMode,
     "Remote-read body verification for native DFS gRPC: `receiver` (default) verifies peer bytes "
     "against the Meta-trusted CRC table; `off` delivers them unchecked. Only the reading Node's "
     "setting matters",
     ""},
    {"timeout_ms", ValueKind::U64, "", ""},
    {"log_level", ValueKind::String, "", ""},
    {"trace_enabled", ValueKind::Bool, "", ""},
    {"trace_endpoint", ValueKind::String, "", ""},
    {"trace_sample_ratio", ValueKind::F64, "", ""},
    {"print_config", ValueKind::Switch, "", ""},
    {"build_info", ValueKind::Switch, "Print the compiled-in build identity and exit",
     "Print the compiled-in build identity and exit.\n\nThe package version alone cannot "
     "distinguish two builds of the same source tree, which matters when several users share a "
     "host and need to prove which binary is running."},
};

// Where each flag's value lands in Cli, in the order of kFlags.
using CliSlot =
    std::variant<std::optional<std::string> Cli::*, std::optional<bool> Cli::*,
                 std::optional<std::uint16_t> Cli::*, std::optional<std::uint32_t> Cli::*,
                 std::optional<std::uint64_t> Cli::*, std::optional<double> Cli::*,
                 std::optional<SocketAddress> Cli::*, std::optional<MetaStoreBackend> Cli::*,
                 std::optional<DataMode> Cli::*, std::optional<DfsLocalCopy> Cli::*,
                 std::optional<DfsReplicaFailurePolicy> Cli::*,
                 std::optional<DfsReadCrcMode> Cli::*,
                 std::optional<std::vector<std::string>> Cli::*, bool Cli::*>;

const CliSlot kSlots[] = {
    &Cli::config,
    &Cli::id,
    &Cli::grpc_listen,
    &Cli::rest_listen,
    &Cli::meta_endpoint,
    &Cli::meta_store,
    &Cli::meta_redis_url,
    &Cli::meta_etcd_endpoints,
    &Cli::meta_etcd_max_request_bytes,
    &Cli::meta_store_prefix,
    &Cli::meta_record_max_bytes,
    &Cli::meta_batch_max_bytes,
    &Cli::meta_wal_max_bytes,
    &Cli::meta_checkpoint_wal_bytes,
    &Cli::meta_checkpoint_wal_records,
    &Cli::meta_checkpoint_interval_ms,
    &Cli::meta_wal_segment_bytes,
    &Cli::meta_request_retention_ms,
    &Cli::meta_request_outcomes_max,
    &Cli::meta_request_bytes_max,
    &Cli::meta_watch_events_max,
    &Cli::meta_watch_bytes_max,
    &Cli::meta_watch_retention_ms,
    &Cli::allow_volatile_meta,
    &Cli::ownerfs_mkdir_load_balance,
    &Cli::peer_endpoint,
    &Cli::advertise_endpoint,
    &Cli::tls_encryption_enabled,
    &Cli::tls_ca_certificate,
    &Cli::tls_identity_certificate,
    &Cli::tls_identity_private_key,
    &Cli::tls_server_name,
    &Cli::fs,
    &Cli::data_mode,
    &Cli::rdma_device,
    &Cli::data_dir,
    &Cli::uds_path,
    &Cli::ownerfs_mount,
    &Cli::experimental_ownerfs_workspace_bind,
    &Cli::ownerfs_workspace_egress_root,
    &Cli::outlet_public_root,
    &Cli::outlet_import_root,
    &Cli::outlet_mirror_interval_ms,
    &Cli::outlet_import_mount_options,
    &Cli::outlet_users_root,
    &Cli::outlet_nfs_addr,
    &Cli::dfs_mount,
    &Cli::fuse_threads,
    &Cli::fuse_clone_fd,
    &Cli::fuse_workers,
    &Cli::fuse_max_tasks,
    &Cli::fuse_max_readahead_bytes,
    &Cli::dfs_version_cache_entries,
    &Cli::dfs_version_cache_bytes,
    &Cli::dfs_outboard_work_wait_ms,
    &Cli::dfs_catalog_commit_queue,
    &Cli::dfs_write_queue_bytes,
    &Cli::dfs_dirty_budget_bytes,
    &Cli::dfs_write_timeout_ms,
    &Cli::dfs_gc_grace_ms,
    &Cli::dfs_unpublished_descriptors,
    &Cli::dfs_upload_inflight_chunks,
    &Cli::dfs_background_commit_ms,
    &Cli::dfs_sidecar_install_queue,
    &Cli::dfs_external_gc_list_pages_per_pass,
    &Cli::dfs_fetch_max_inflight_objects,
    &Cli::dfs_readahead_max_bytes,
    &Cli::dfs_peer_serve_resident_objects,
    &Cli::dfs_peer_serve_payload_bytes,
    &Cli::dfs_peer_serve_wait_ms,
    &Cli::dfs_scrub_bytes_per_second,
    &Cli::dfs_scrub_start_delay_seconds,
    &Cli::dfs_scrub_round_interval_seconds,
    &Cli::dfs_desired_copies,
    &Cli::dfs_sync_required_copies,
    &Cli::dfs_min_distinct_nodes,
    &Cli::dfs_min_distinct_failure_domains,
    &Cli::dfs_local_copy,
    &Cli::dfs_replica_failure_policy,
    &Cli::dfs_min_degraded_copies,
    &Cli::dfs_read_max_ops_per_batch,
    &Cli::dfs_read_max_inflight_bytes,
    &Cli::dfs_source_cache_max_ms,
    &Cli::dfs_source_lookahead_chunks,
    &Cli::dfs_source_cache_bytes,
    &Cli::dfs_read_diagnostics_enabled,
    &Cli::dfs_read_crc_mode,
    &Cli::timeout_ms,
    &Cli::log_level,
    &Cli::trace_enabled,
    &Cli::trace_endpoint,
    &Cli::trace_sample_ratio,
    &Cli::print_config,
    &Cli::build_info,
};

static_assert(std::size(kFlags) == 94 && std::size(kSlots) == 94);

constexpr std::string_view kAbout = "QEL process foundation";
constexpr std::string_view kName = "qel";
constexpr std::string_view kVersion = "0.1.0";

std::string flag_name(std::string_view key) {
  std::string out = "--";
  for (char c : key) out.push_back(c == '_' ? '-' : c);
  return out;
}

std::string value_name(std::string_view key) {
  std::string out;
  for (char c : key) out.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
  return out;
}

std::string flag_display(const FlagInfo& f) {
  if (f.kind == ValueKind::Switch) return flag_name(f.key);
  return flag_name(f.key) + " <" + value_name(f.key) + ">";
}

// Accepted words of a bool or word-valued flag; empty for other kinds.
std::vector<std::string_view> possible_values(ValueKind kind) {
  auto list = [](const auto& words) {
    return std::vector<std::string_view>(words.begin(), words.end());
  };
  switch (kind) {
    case ValueKind::Bool:
      return {"true", "false"};
    case ValueKind::MetaStoreBackend:
      return list(EnumWords<MetaStoreBackend>::words);
    case ValueKind::DataMode:
      return list(EnumWords<DataMode>::words);
    case ValueKind::DfsLocalCopy:
      return list(EnumWords<DfsLocalCopy>::words);
    case ValueKind::DfsReplicaFailurePolicy:
      return list(EnumWords<DfsReplicaFailurePolicy>::words);
    case ValueKind::DfsReadCrcMode:
      return list(EnumWords<DfsReadCrcMode>::words);
    default:
      return {};
  }
}

std::string joined(const std::vector<std::string_view>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += ", ";
    out += words[i];
  }
  return out;
}

std::string help_text(bool long_form) {
  std::string out;
  out += kAbout;
  out += "\n\nUsage: ";
  out += kName;
  out += " [OPTIONS]\n\nOptions:\n";
  for (const FlagInfo& f : kFlags) {
    out += "      " + flag_display(f) + "\n";
    std::string_view text = long_form && !f.long_help.empty() ? f.long_help : f.help;
    if (!text.empty()) {
      std::size_t pos = 0;
      while (pos <= text.size()) {
        const std::size_t nl = text.find('\n', pos);
        const std::string_view line =
            text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
        out += line.empty() ? "\n" : "          " + std::string(line) + "\n";
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
      }
    }
    const auto words = possible_values(f.kind);
    if (words.empty()) continue;
    if (long_form && f.kind == ValueKind::DfsReplicaFailurePolicy) {
      out += "          Possible values:\n";
      out +=
          "          - degrade: Commit with at least `dfs_min_degraded_copies` copies and "
          "repair the rest\n";
      out += "          - strict:  Fail the write unless every synchronous copy persists\n";
    } else {
      out += "          [possible values: " + joined(words) + "]\n";
    }
  }
  out += "  -h, --help\n          Print help";
  out += long_form ? "\n" : " (see more with '--help')\n";
  out += "  -V, --version\n          Print version\n";
  return out;
}

std::string usage_error(std::string message) {
  return "error: " + message + "\n\nUsage: " + std::string(kName) +
         " [OPTIONS]\n\nFor more information, try '--help'.\n";
}

// Decimal digits with an optional leading "+", within `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t v = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size() || v > max) return std::nullopt;
  return v;
}

// Decimal floating point with optional sign and exponent, or inf/infinity/nan.
std::optional<double> parse_float(std::string_view text) {
  std::string_view body = text;
  if (!body.empty() && body.front() == '+') body.remove_prefix(1);
  if (body.empty() || body.front() == '+' ||
      body.find_first_of("(xXpP") != std::string_view::npos) {
    return std::nullopt;
  }
  double v = 0;
  const auto [ptr, ec] =
      std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (ptr != body.data() + body.size()) return std::nullopt;
  // Out-of-range magnitudes round to infinity or zero, as a decimal reader does.
  if (ec == std::errc::result_out_of_range) {
    const bool neg = body.front() == '-';
    const auto e = body.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && body.substr(e + 1).starts_with('-');
    v = tiny ? (neg ? -0.0 : 0.0) : (neg ? -HUGE_VAL : HUGE_VAL);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return v;
}

template <typename E>
bool parse_enum_into(std::optional<E>& field, std::string_view text) {
  const auto v = parse_word<E>(text);
  if (!v) return false;
  field = *v;
  return true;
}

// Converts `text` into the slot's field; false when the form is refused.
bool assign(Cli& cli, const FlagInfo& flag, const CliSlot& slot, std::string_view text,
            std::string& reason) {
  return std::visit(
      [&](auto member) -> bool {
        auto& field = cli.*member;
        using F = std::remove_reference_t<decltype(field)>;
        if constexpr (std::is_same_v<F, bool>) {
          return false;
        } else {
          using T = typename F::value_type;
          if constexpr (std::is_same_v<T, std::string>) {
            if (flag.kind == ValueKind::Path) {
              if (text.empty()) {
                reason = "a value is required but none was supplied";
                return false;
              }
            } else if (!qel::text::valid_utf8(text)) {
              reason = "invalid UTF-8";
              return false;
            }
            field = std::string(text);
            return true;
          } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            if (!qel::text::valid_utf8(text)) {
              reason = "invalid UTF-8";
              return false;
            }
            if (!field) field.emplace();
            field->emplace_back(text);
            return true;
          } else if constexpr (std::is_same_v<T, bool>) {
            if (text == "true")
              field = true;
            else if (text == "false")
              field = false;
            else
              return false;
            return true;
          } else if constexpr (std::is_same_v<T, double>) {
            const auto v = parse_float(text);
            if (!v) {
              reason = "invalid float literal";
              return false;
            }
            field = *v;
            return true;
          } else if constexpr (std::is_same_v<T, SocketAddress>) {
            const auto v = SocketAddress::parse(text);
            if (!v) {
              reason = "invalid socket address syntax";
              return false;
            }
            field = *v;
            return true;
          } else if constexpr (std::is_integral_v<T>) {
            const auto v = parse_unsigned(text, std::numeric_limits<T>::max());
            if (!v) {
              reason = fmt::format("not a decimal number in 0..={}", std::numeric_limits<T>::max());
              return false;
            }
            field = static_cast<T>(*v);
            return true;
          } else {
            return parse_enum_into(field, text);
          }
        }
      },
      slot);
}

}  // namespace

std::span<const FlagInfo> flags() { return kFlags; }

ParseOutcome parse_command_line(std::span<const std::string_view> args) {
  ParseOutcome out;
  std::vector<bool> seen(std::size(kFlags), false);
  auto fail = [&](std::string message) {
    out.action = ParseOutcome::Action::UsageError;
    out.text = usage_error(std::move(message));
    return out;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "-h" || arg == "--help") {
      out.action = ParseOutcome::Action::PrintText;
      out.text = help_text(arg == "--help");
      return out;
    }
    if (arg == "-V" || arg == "--version") {
      out.action = ParseOutcome::Action::PrintText;
      out.text = fmt::format("{} {}\n", kName, kVersion);
      return out;
    }
    const std::string shown = qel::text::valid_utf8(arg) ? std::string(arg) : "<invalid UTF-8>";
    if (!arg.starts_with("--") || arg.size() == 2) {
      return fail(fmt::format("unexpected argument '{}' found", shown));
    }
    const std::size_t eq = arg.find('=');
    const std::string_view name = arg.substr(0, eq);
    std::size_t index = std::size(kFlags);
    for (std::size_t k = 0; k < std::size(kFlags); ++k) {
      if (flag_name(kFlags[k].key) == name) {
        index = k;
        break;
      }
    }
    if (index == std::size(kFlags) || !qel::text::valid_utf8(name)) {
      return fail(fmt::format("unexpected argument '{}' found",
                              qel::text::valid_utf8(name) ? std::string(name) : shown));
    }
    const FlagInfo& flag = kFlags[index];
    if (seen[index] && flag.kind != ValueKind::StringList) {
      return fail(
          fmt::format("the argument '{}' cannot be used multiple times", flag_display(flag)));
    }
    seen[index] = true;
    if (flag.kind == ValueKind::Switch) {
      if (eq != std::string_view::npos) {
        return fail(fmt::format(
            "unexpected value '{}' for '{}' found; no more were expected",
            qel::text::valid_utf8(arg.substr(eq + 1)) ? arg.substr(eq + 1) : "<invalid UTF-8>",
            flag_display(flag)));
      }
      out.cli.*std::get<bool Cli::*>(kSlots[index]) = true;
      continue;
    }
    std::string_view value;
    if (eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
    } else if (i + 1 < args.size() && !(args[i + 1].size() > 1 && args[i + 1].front() == '-')) {
      value = args[++i];
    } else {
      return fail(
          fmt::format("a value is required for '{}' but none was supplied", flag_display(flag)));
    }
    std::string reason;
    if (!assign(out.cli, flag, kSlots[index], value, reason)) {
      const std::string v = qel::text::valid_utf8(value) ? std::string(value) : "<invalid UTF-8>";
      std::string message = fmt::format("invalid value '{}' for '{}'", v, flag_display(flag));
      if (!reason.empty()) message += ": " + reason;
      const auto words = possible_values(flag.kind);
      if (!words.empty()) message += "\n  [possible values: " + joined(words) + "]";
      return fail(std::move(message));
    }
  }
  return out;
}

Cli parse_or_exit(int argc, char** argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  ParseOutcome outcome = parse_command_line(args);
  switch (outcome.action) {
    case ParseOutcome::Action::Run:
      return std::move(outcome.cli);
    case ParseOutcome::Action::PrintText:
      std::fwrite(outcome.text.data(), 1, outcome.text.size(), stdout);
      std::fflush(stdout);
      std::exit(0);
    case ParseOutcome::Action::UsageError:
      std::fwrite(outcome.text.data(), 1, outcome.text.size(), stderr);
      std::exit(2);
  }
  std::exit(2);
}

}  // namespace qel::config
