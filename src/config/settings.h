#pragma once
// The value kinds of the configuration keys, the C++ type each kind is held
// as, and the helpers that expand the key table (settings_table.h) into the
// records of the command line, the file, the resolution and Config.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "src/config/connectors.h"
#include "src/config/read_pipeline.h"
#include "src/config/types.h"

namespace qel::config {

// How a flag's value is read (also how a file value is read, see FileConfig).
enum class ValueKind : std::uint8_t {
  Path,
  String,
  Bool,
  U16,
  U32,
  U64,
  Size,
  F64,
  SocketAddr,
  MetaStoreBackend,
  DataMode,
  DfsLocalCopy,
  DfsReplicaFailurePolicy,
  DfsReadCrcMode,
  StringList,
  Switch,
  PathTable,
  ConnectorsTable,
  ReadPipelineTable,
  PeerCacheTable,
  ExternalBackendTable,
  WorkspaceBindTable,
  // Computed only: the resolved outlet mirror.
  Outlet,
};

template <ValueKind K>
struct KindTraits;
#define QEL_CFG_KIND_TYPE(kind, T)     \
  template <>                          \
  struct KindTraits<ValueKind::kind> { \
    using type = T;                    \
  };
QEL_CFG_KIND_TYPE(Path, std::string)
QEL_CFG_KIND_TYPE(String, std::string)
QEL_CFG_KIND_TYPE(Bool, bool)
QEL_CFG_KIND_TYPE(U16, std::uint16_t)
QEL_CFG_KIND_TYPE(U32, std::uint32_t)
QEL_CFG_KIND_TYPE(U64, std::uint64_t)
QEL_CFG_KIND_TYPE(Size, std::uint64_t)
QEL_CFG_KIND_TYPE(F64, double)
QEL_CFG_KIND_TYPE(SocketAddr, SocketAddress)
QEL_CFG_KIND_TYPE(MetaStoreBackend, MetaStoreBackend)
QEL_CFG_KIND_TYPE(DataMode, DataMode)
QEL_CFG_KIND_TYPE(DfsLocalCopy, DfsLocalCopy)
QEL_CFG_KIND_TYPE(DfsReplicaFailurePolicy, DfsReplicaFailurePolicy)
QEL_CFG_KIND_TYPE(DfsReadCrcMode, DfsReadCrcMode)
QEL_CFG_KIND_TYPE(StringList, std::vector<std::string>)
QEL_CFG_KIND_TYPE(Switch, bool)
using PathTable = std::map<std::string, std::string>;
QEL_CFG_KIND_TYPE(PathTable, PathTable)
QEL_CFG_KIND_TYPE(ConnectorsTable, ConnectorsConfig)
QEL_CFG_KIND_TYPE(ReadPipelineTable, ReadPipelineLimits)
QEL_CFG_KIND_TYPE(PeerCacheTable, DfsPeerCacheConfig)
QEL_CFG_KIND_TYPE(ExternalBackendTable, DfsExternalBackendConfig)
QEL_CFG_KIND_TYPE(WorkspaceBindTable, WorkspaceBindConfig)
QEL_CFG_KIND_TYPE(Outlet, outlet::OutletConfig)
#undef QEL_CFG_KIND_TYPE

template <ValueKind K>
using KindType = typename KindTraits<K>::type;

// A switch on the command line is a plain flag; every other key an optional
// value.
template <ValueKind K>
using CliType = std::conditional_t<K == ValueKind::Switch, bool, std::optional<KindType<K>>>;

constexpr std::uint64_t kMiB = 1048576;

// Expansion helpers, by column of the key table. Each is defined for the
// column values that produce something; an unlisted combination does not
// compile.

// The field of a key in Cli (`where` is Flag or Cli).
#define QEL_CFG_CLI_FIELD_Flag(name, kind) CliType<ValueKind::kind> name{};
#define QEL_CFG_CLI_FIELD_Cli(name, kind) CliType<ValueKind::kind> name{};
#define QEL_CFG_CLI_FIELD_File(name, kind)
#define QEL_CFG_CLI_FIELD_Computed(name, kind)

// The field of a key in FileConfig (`where` is Flag or File).
#define QEL_CFG_FILE_FIELD_Flag(name, kind) std::optional<KindType<ValueKind::kind>> name;
#define QEL_CFG_FILE_FIELD_File(name, kind) std::optional<KindType<ValueKind::kind>> name;
#define QEL_CFG_FILE_FIELD_Cli(name, kind)
#define QEL_CFG_FILE_FIELD_Computed(name, kind)

// The field of a setting in Config, by rule.
#define QEL_CFG_CONFIG_FIELD_Pick(name, kind, def) KindType<ValueKind::kind> name = def;
#define QEL_CFG_CONFIG_FIELD_Resolved(name, kind, def) KindType<ValueKind::kind> name = def;
#define QEL_CFG_CONFIG_FIELD_Custom(name, kind, def) KindType<ValueKind::kind> name = def;
#define QEL_CFG_CONFIG_FIELD_Maybe(name, kind, def) std::optional<KindType<ValueKind::kind>> name;
#define QEL_CFG_CONFIG_FIELD_ResolvedMaybe(name, kind, def) \
  std::optional<KindType<ValueKind::kind>> name;
#define QEL_CFG_CONFIG_FIELD_None(name, kind, def)

// The field of a setting in Resolved (rule Resolved or ResolvedMaybe).
#define QEL_CFG_RESOLVED_FIELD_Resolved(name, kind, def) KindType<ValueKind::kind> name = def;
#define QEL_CFG_RESOLVED_FIELD_ResolvedMaybe(name, kind, def) \
  std::optional<KindType<ValueKind::kind>> name;
#define QEL_CFG_RESOLVED_FIELD_Pick(name, kind, def)
#define QEL_CFG_RESOLVED_FIELD_Custom(name, kind, def)
#define QEL_CFG_RESOLVED_FIELD_Maybe(name, kind, def)
#define QEL_CFG_RESOLVED_FIELD_None(name, kind, def)

// The built-in default of a setting with a plain Config field, or of a
// key that a resolver turns into another field.
#define QEL_CFG_DEFAULT_Pick(name, kind, def) inline const KindType<ValueKind::kind> name = def;
#define QEL_CFG_DEFAULT_Resolved(name, kind, def) inline const KindType<ValueKind::kind> name = def;
#define QEL_CFG_DEFAULT_Custom(name, kind, def) inline const KindType<ValueKind::kind> name = def;
#define QEL_CFG_DEFAULT_Maybe(name, kind, def)
#define QEL_CFG_DEFAULT_ResolvedMaybe(name, kind, def)
#define QEL_CFG_DEFAULT_None(name, kind, def) inline const KindType<ValueKind::kind> name = def;

// The built-in defaults, by key name (`defaults::timeout_ms`).
namespace defaults {
#define QEL_SETTING(name, kind, where, rule, print, def, help, long_help) \
  QEL_CFG_DEFAULT_##rule(name, kind, def)
#include "src/config/settings_table.h"
}  // namespace defaults

}  // namespace qel::config
