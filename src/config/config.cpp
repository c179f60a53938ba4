/*
 * Builds the one Config a program runs with from the command line, the configuration file and
 * built-in defaults. Config::resolve first computes values that depend on the role or on each
 * other into a Resolved, then merge moves these over and fills the other fields, and last the
 * checks run on the finished record. The first failing step ends the resolution, so the order of
 * steps also decides which error is reported.
 */
#include "src/config/config.h"

#include "src/config/common.h"
#include "src/config/cross.h"
#include "src/config/dfs.h"
#include "src/config/file_config.h"
#include "src/config/fuse.h"
#include "src/config/outlet.h"
#include "src/config/ownerfs.h"
#include "src/config/pick.h"
#include "src/config/settings.h"
#include "src/config/tls.h"

namespace qel::config {

qel_error::Result<Config> Config::resolve(Role role, Cli cli, const qel::clock::Clock& clock) {
  FileConfig file = QEL_TRY(common::read_file(cli.config));
  QEL_CHECK(common::reject_node_meta_options(role, cli, file));
  Resolved r;
  r.id = QEL_TRY(common::resolve_id(role, cli, file));
  std::tie(r.ownerfs, r.dfs) = QEL_TRY(common::resolve_filesystems(role, cli, file));
  r.data_mode = QEL_TRY(common::resolve_data_mode(cli, file));
  // Reads r.dfs and r.data_mode, so it must stay behind the two steps above.
  r.dfs_read_crc_mode = common::resolve_read_crc_default(cli, file, r.dfs, r.data_mode);
  QEL_CHECK(common::resolve_replication(cli, file, r));
  QEL_CHECK(dfs::resolve_read_budget(cli, file, r));
  QEL_CHECK(fuse::resolve(cli, file, r));
  QEL_CHECK(dfs::resolve_version_cache(role, cli, file, r));
  QEL_CHECK(dfs::resolve_tuning(cli, file, r));
  meta::resolve(cli, file, r);
  // Settled before the merge because outlet::resolve takes the final address. With neither flag
  // nor file key, the Meta role gets loopback port 7400.
  r.grpc_listen =
      pick(cli.grpc_listen, file.grpc_listen,
           role == Role::Node ? defaults::grpc_listen : SocketAddress::v4(127, 0, 0, 1, 7400));
  r.outlet = QEL_TRY(outlet::resolve(cli, file, r.grpc_listen));

  // r is moved from here; later steps must read c.
  Config c = merge(role, cli, file, std::move(r));
  QEL_CHECK(dfs::validate_storage(c, role));
  QEL_CHECK(common::validate_process(c));
  QEL_CHECK(ownerfs::validate(c, role));
  QEL_CHECK(cross::validate_mounts(c));
  QEL_CHECK(tls::validate(c));
  QEL_CHECK(cross::validate_read_crc(c));
  // These two are called for their errors alone; the values they build are dropped and can be
  // built again from c.
  QEL_CHECK(c.meta_log_limits());
  QEL_CHECK(c.meta_store_target());
  QEL_CHECK(common::check_nydus(c, role));
  QEL_CHECK(c.check_meta_maintenance(clock));
  QEL_CHECK(c.check_meta_history());
  return c;
}

// How merge fills a Config field, by (where, rule) of its table row.
#define QEL_CFG_MERGE_Flag_Pick(name) c.name = pick(cli.name, file.name, defaults::name);
#define QEL_CFG_MERGE_File_Pick(name) c.name = file.name.value_or(defaults::name);
#define QEL_CFG_MERGE_Flag_Maybe(name) c.name = pick_optional(cli.name, file.name);
#define QEL_CFG_MERGE_File_Maybe(name) c.name = file.name;
#define QEL_CFG_MERGE_Flag_Resolved(name) c.name = std::move(r.name);
#define QEL_CFG_MERGE_File_Resolved(name) c.name = std::move(r.name);
#define QEL_CFG_MERGE_Computed_Resolved(name) c.name = std::move(r.name);
#define QEL_CFG_MERGE_Flag_ResolvedMaybe(name) c.name = std::move(r.name);
#define QEL_CFG_MERGE_Computed_ResolvedMaybe(name) c.name = std::move(r.name);
// Custom rows expand to nothing, so a new one keeps its initial value until merge assigns it by
// hand. None rows have no Config field to assign.
#define QEL_CFG_MERGE_Flag_Custom(name)
#define QEL_CFG_MERGE_Cli_Custom(name)
#define QEL_CFG_MERGE_Flag_None(name)
#define QEL_CFG_MERGE_Cli_None(name)

Config Config::merge(Role role, const Cli& cli, const FileConfig& file, Resolved r) {
  Config c;
// where and rule are pasted into a macro name: a Flag row with rule Pick becomes
// QEL_CFG_MERGE_Flag_Pick(name). A pair without a macro above does not compile.
#define QEL_SETTING(name, kind, where, rule, print, def, help, long_help) \
  QEL_CFG_MERGE_##where##_##rule(name)
#include "src/config/settings_table.h"
  // The Custom rows.
  c.rest_listen =
      pick(cli.rest_listen, file.rest_listen,
           role == Role::Node ? defaults::rest_listen : SocketAddress::v4(127, 0, 0, 1, 7401));
  // The table expansion has already set c.id, so id n1 gives /tmp/qel-n1/data and
  // /tmp/qel-n1/local.sock. Placed before it, these lines would use the unset id.
  c.data_dir = pick(cli.data_dir, file.data_dir, "/tmp/qel-" + c.id + "/data");
  c.uds_path = pick(cli.uds_path, file.uds_path, "/tmp/qel-" + c.id + "/local.sock");
  c.print_config = cli.print_config;
  return c;
}

std::vector<std::pair<std::string, std::string>> Config::non_product_options() const {
  std::vector<std::pair<std::string, std::string>> out;
  if (allow_volatile_meta) out.emplace_back("allow_volatile_meta", "test-only");
  if (dfs_external_backend && dfs_external_backend->allow_http) {
    out.emplace_back("dfs_external_backend.allow_http", "test-only");
  }
  // Being set is enough to be listed, whatever the value; an external backend is listed only for
  // allow_http.
  if (peer_endpoint) out.emplace_back("peer_endpoint", "diagnostic");
  if (dfs_read_diagnostics_enabled) out.emplace_back("dfs_read_diagnostics_enabled", "diagnostic");
  return out;
}

}  // namespace qel::config
