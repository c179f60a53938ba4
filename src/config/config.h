#pragma once
// The resolved configuration of one program: one flat record of every
// setting, built once at start by Config::resolve and read, never changed,
// by every other component. Field order is the order of the printed form.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/clock/clock.h"
#include "lib/error/error.h"
#include "lib/transport/tls_config.h"
#include "src/config/cli.h"
#include "src/config/connectors.h"
#include "src/config/meta.h"
#include "src/config/read_pipeline.h"
#include "src/config/types.h"

namespace qel::config {

struct FileConfig;

// Values computed by the resolution steps before the merge: the Resolved
// and ResolvedMaybe rows of settings_table.h.
struct Resolved {
#define QEL_SETTING(name, kind, where, rule, print, def, help, long_help) \
  QEL_CFG_RESOLVED_FIELD_##rule(name, kind, def)
#include "src/config/settings_table.h"
};

struct Config {
  // One field per row of settings_table.h with a rule other than None, in
  // its order (`print_config` is not part of the printed form).
#define QEL_SETTING(name, kind, where, rule, print, def, help, long_help) \
  QEL_CFG_CONFIG_FIELD_##rule(name, kind, def)
#include "src/config/settings_table.h"

  // The validated configuration for `role`, or the first failure. `clock`
  // is read once, by the check of the checkpoint interval.
  static qel_error::Result<Config> resolve(Role role, Cli cli, const qel::clock::Clock& clock);

  // Every field by the rule of its table row (flag, else file key, else
  // default; or the value in `resolved`); the Custom rows (defaults that
  // follow the role or the id) by hand.
  static Config merge(Role role, const Cli& cli, const FileConfig& file, Resolved resolved);

  // Enabled test-only and diagnostic options: (option name, category).
  std::vector<std::pair<std::string, std::string>> non_product_options() const;
  // Logs one "config.test_only_option_enabled" warning per enabled option.
  // Defined by the qel_config_warnings library, which links the logger.
  void warn_non_product_options() const;

  qel_error::Result<meta::MetaLogLimits> meta_log_limits() const;
  qel_error::Result<meta::MetaStoreTarget> meta_store_target() const;
  // The configured checkpoint settings and history limits, checked as the
  // metadata store checks the policy and limits it builds from them (see
  // src/meta/store/policy): the same refusals, with the display form of the
  // store's error as message. `clock` is read for the monotonic time that
  // the interval must be addable to.
  qel_error::Status check_meta_maintenance(const qel::clock::Clock& clock) const;
  qel_error::Status check_meta_history() const;

  // Present exactly when the CA, identity certificate, identity key and
  // server name are all set.
  std::optional<qel_transport::grpc::security::TlsConfig> tls_config() const;

  // The printed form: indented JSON (two spaces), URL user information
  // hidden, ending with a newline. Fails when a path is not valid UTF-8.
  qel_error::Result<std::string> serialize() const;
};

}  // namespace qel::config
