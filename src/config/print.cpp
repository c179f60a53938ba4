// The printed form of Config (--print-config).

#include <nlohmann/json.hpp>

#include "src/config/config.h"
#include "src/config/meta.h"
#include "src/config/settings.h"

namespace qel::config {

namespace {

using Json = nlohmann::ordered_json;

// An unset value prints as null, so its key still appears in the output.
template <typename T>
Json optional_json(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Every URL is printed with its user information hidden: it can carry a
// password.
Json url_json(const std::optional<std::string>& url) {
  return url ? Json(meta::redact_url(*url)) : Json(nullptr);
}

// The credential settings are printed as file paths; the files themselves are not read here. The
// registry address is a URL and goes through the redaction.
Json registry_json(const RegistryConfig& r) {
  Json j = Json::object();
  j["registry"] = meta::redact_url(r.registry);
  j["allow_insecure_http"] = r.allow_insecure_http;
  j["repository"] = r.repository;
  j["username"] = optional_json(r.username);
  j["password_file"] = optional_json(r.password_file);
  j["bearer_token_file"] = optional_json(r.bearer_token_file);
  j["auth_realm"] = optional_json(r.auth_realm);
  return j;
}

Json connectors_json(const ConnectorsConfig& c) {
  const auto& n = c.nydus;
  Json nydus = Json::object();
  nydus["enabled"] = n.enabled;
  nydus["root_name"] = n.root_name;
  nydus["uid"] = n.uid;
  nydus["gid"] = n.gid;
  nydus["timeout_ms"] = n.timeout_ms;
  nydus["max_requests"] = n.max_requests;
  nydus["http_token_file"] = optional_json(n.http_token_file);
  // Starting from an explicit object makes an empty source table print as {}; a
  // default-constructed Json would print as null.
  Json sources = Json::object();
  for (const auto& [name, reg] : n.sources) sources[name] = registry_json(reg);
  nydus["sources"] = std::move(sources);
  Json j = Json::object();
  j["nydus"] = std::move(nydus);
  return j;
}

Json pipeline_json(const ReadPipelineLimits& p) {
  Json j = Json::object();
  j["max_rpcs"] = p.max_rpcs;
  j["max_reply_bytes"] = p.max_reply_bytes;
  j["max_disk_reads"] = p.max_disk_reads;
  j["max_batch_ops"] = p.max_batch_ops;
  j["max_pending"] = p.max_pending;
  j["task_timeout_ms"] = p.task_timeout_ms;
  return j;
}

Json external_json(const DfsExternalBackendConfig& ext) {
  const DfsExternalBackendConfig* e = &ext;
  Json j = Json::object();
  j["store_id"] = e->store_id;
  j["generation"] = e->generation;
  // The endpoint is masked here by hand, because the whole struct is printed through `value_json`,
  // which does not redact strings.
  j["endpoint"] = meta::redact_url(e->endpoint);
  j["bucket"] = e->bucket;
  j["region"] = e->region;
  j["allow_http"] = e->allow_http;
  j["unsigned_payload"] = e->unsigned_payload;
  j["credentials_file"] = optional_json(e->credentials_file);
  if (e->cache) {
    Json cache = Json::object();
    cache["directory"] = e->cache->directory;
    cache["capacity_bytes"] = e->cache->capacity_bytes;
    cache["pending_bytes"] = e->cache->pending_bytes;
    cache["cache_large_write"] = e->cache->cache_large_write;
    j["cache"] = std::move(cache);
  } else {
    j["cache"] = nullptr;
  }
  return j;
}

}  // namespace

namespace {

// The printed value of each field type.
Json value_json(bool v) { return v; }
// Overload resolution on the field's type picks the printed form, so the settings table needs no
// type column for it. A field of a new type needs an overload here.
Json value_json(std::uint16_t v) { return v; }
Json value_json(std::uint32_t v) { return v; }
Json value_json(std::uint64_t v) { return v; }
Json value_json(double v) { return v; }
Json value_json(const std::string& v) { return v; }
Json value_json(const SocketAddress& v) { return v.text(); }
// Enumerations print as their `to_string` text, not as numbers.
Json value_json(MetaStoreBackend v) { return to_string(v); }
Json value_json(DataMode v) { return to_string(v); }
Json value_json(DfsLocalCopy v) { return to_string(v); }
Json value_json(DfsReplicaFailurePolicy v) { return to_string(v); }
Json value_json(DfsReadCrcMode v) { return to_string(v); }
Json value_json(const PathTable& v) {
  Json j = Json::object();
  for (const auto& [key, path] : v) j[key] = path;
  return j;
}
Json value_json(const ConnectorsConfig& v) { return connectors_json(v); }
Json value_json(const ReadPipelineLimits& v) { return pipeline_json(v); }
Json value_json(const DfsExternalBackendConfig& e) { return external_json(e); }
Json value_json(const DfsPeerCacheConfig& p) {
  Json j = Json::object();
  j["directory"] = p.directory;
  j["capacity_bytes"] = p.capacity_bytes;
  return j;
}
Json value_json(const WorkspaceBindConfig& b) {
  Json j = Json::object();
  j["workspace"] = b.workspace;
  return j;
}
Json value_json(const outlet::OutletConfig& o) {
  Json j = Json::object();
  j["public_root"] = o.public_root;
  j["import_root"] = o.import_root;
  j["mirror_interval_ms"] = o.mirror_interval_ms;
  j["users_root"] = o.users_root;
  j["mount_options"] = o.mount_options;
  j["nfs_addr"] = o.nfs_addr;
  return j;
}
// Must stay below the overloads for the contained types: they sit in an unnamed namespace, and the
// call inside the template finds only those declared before it.
template <typename T>
Json value_json(const std::optional<T>& v) {
  return v ? value_json(*v) : Json(nullptr);
}

// URLs, with their user information hidden.
Json url_value_json(const std::string& v) { return meta::redact_url(v); }
Json url_value_json(const std::optional<std::string>& v) { return url_json(v); }
// Each list element is masked on its own, and an empty list prints as [].
Json url_value_json(const std::vector<std::string>& v) {
  Json j = Json::array();
  for (const auto& e : v) j.push_back(meta::redact_url(e));
  return j;
}

}  // namespace

// The printed entry of a Config field, by rule and print column.
#define QEL_CFG_PRINT_AS_Plain(name) j[#name] = value_json(name);
// Masking depends on the print column alone: a URL field marked Plain would be printed in full.
#define QEL_CFG_PRINT_AS_Url(name) j[#name] = url_value_json(name);
// Expands to nothing, so a hidden field leaves no key in the output, unlike an unset one, which
// prints null.
#define QEL_CFG_PRINT_AS_Hidden(name)
// The print column is pasted onto the macro name. An entry with name x, rule Pick and print Url
// becomes QEL_CFG_PRINT_AS_Url(x) and then j["x"] = url_value_json(x). The macros for the other
// printing rules work alike.
#define QEL_CFG_PRINT_Pick(name, print) QEL_CFG_PRINT_AS_##print(name)
#define QEL_CFG_PRINT_Maybe(name, print) QEL_CFG_PRINT_AS_##print(name)
#define QEL_CFG_PRINT_Resolved(name, print) QEL_CFG_PRINT_AS_##print(name)
#define QEL_CFG_PRINT_ResolvedMaybe(name, print) QEL_CFG_PRINT_AS_##print(name)
#define QEL_CFG_PRINT_Custom(name, print) QEL_CFG_PRINT_AS_##print(name)
// Entries with this rule print nothing, whatever their print column says.
#define QEL_CFG_PRINT_None(name, print)

// The body is generated: including the settings table here turns each QEL_SETTING entry into a
// statement or into nothing. Those statements use the local name `j` and name the Config members
// directly, so `j` cannot be renamed alone. The ordered JSON type keeps the keys in table order.
qel_error::Result<std::string> Config::serialize() const {
  Json j = Json::object();
#define QEL_SETTING(name, kind, where, rule, print, def, help, long_help) \
  QEL_CFG_PRINT_##rule(name, print)
#include "src/config/settings_table.h"
  // Strings are stored unchecked while the object is built; `dump` is what throws on invalid
  // UTF-8, so only this call needs the guard. The exception becomes a CONFIG_INVALID error.
  try {
    return j.dump(2) + "\n";
  } catch (const nlohmann::json::exception&) {
    return qel_error::fail(qel_error::code::CONFIG_INVALID,
                           "path contains invalid UTF-8 characters");
  }
}

}  // namespace qel::config
