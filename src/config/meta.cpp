/*
 * Derives the metadata server's store target and log limits from the settings, and masks user
 * information in store URLs before they are shown. `resolve` works on the raw flag and file values
 * and fills one field of Resolved; the Config methods read the merged fields and change nothing. A
 * target or limits value is built only after its checks have passed. The log, maintenance and
 * history checks fold several rules into one message, so such an error does not tell which limit
 * was wrong.
 */
#include "src/config/meta.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "src/config/config.h"
#include "src/config/file_config.h"
#include "src/config/pick.h"
#include "src/config/settings.h"

namespace qel::config {

namespace meta {

void resolve(const Cli& cli, const FileConfig& file, Resolved& r) {
  // Worked out from the raw inputs rather than read from `r`, so the result does not depend on
  // `r.meta_store` being filled in first.
  const MetaStoreBackend backend = pick(cli.meta_store, file.meta_store, defaults::meta_store);
  // A flag or file value wins under either backend; only the fallback differs, 536870912 bytes
  // (512 MiB) for etcd.
  r.meta_wal_max_bytes =
      pick(cli.meta_wal_max_bytes, file.meta_wal_max_bytes,
           backend == MetaStoreBackend::Etcd ? 536870912ULL : defaults::meta_wal_max_bytes);
}

std::string redact_url(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const std::string_view rest = url.substr(scheme_end + 3);
  const std::size_t at = rest.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, scheme_end)) + "://***@" + std::string(rest.substr(at + 1));
}

namespace {

// Every occurrence of `what` in `text` replaced by `with`.
std::string replace_all(std::string text, std::string_view what, std::string_view with) {
  if (what.empty()) return text;
  // The search resumes behind the inserted text; user information of "*" would otherwise be found
  // again inside each "***".
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

}  // namespace

qel_error::Error invalid_redis_url(std::string_view url, std::string_view parser_text) {
  std::string text(parser_text);
  const std::size_t at = url.rfind('@');
  if (at != std::string_view::npos) {
    // The user information starts after "://", else after the scheme's ":".
    std::size_t begin = url.find("://");
    if (begin != std::string_view::npos) {
      begin += 3;
    } else {
      // "redis:u:p@h" starts hiding at 6 and shows as "redis:***@h". In "u@h:6379" the colon lies
      // after the "@" and belongs to the port, so hiding starts at 0.
      begin = url.find(':');
      begin = begin == std::string_view::npos || begin > at ? 0 : begin + 1;
    }
    const std::string shown =
        std::string(url.substr(0, begin)) + "***" + std::string(url.substr(at));
    text = replace_all(std::move(text), url, shown);
    text = replace_all(std::move(text), url.substr(begin, at - begin), "***");
  }
  return qel_error::Error::coded(qel_error::code::CONFIG_INVALID,
                                 "meta_redis_url is not a valid Redis URL: " + text);
}

}  // namespace meta

namespace {

qel_error::Error as_config_error(const qel_error::Error& inner) {
  return qel_error::Error::coded(qel_error::code::CONFIG_INVALID, inner.display());
}

}  // namespace

// The prefix is checked first, for local stores too, although only the Redis and etcd targets
// carry it. The rest splits on whether `meta_redis_url` is set at all: an empty but present URL
// counts as set, so with etcd or a local store it fails as misplaced, and only the Redis path
// reports it as missing.
qel_error::Result<meta::MetaStoreTarget> Config::meta_store_target() const {
  const std::string& prefix = meta_store_prefix;
  bool prefix_ok = !prefix.empty() && prefix.size() <= 128 && !prefix.ends_with('/');
  for (char ch : prefix) {
    const auto c = static_cast<unsigned char>(ch);
    prefix_ok = prefix_ok && c >= 33 && c <= 126 && c != '*' && c != '?' && c != '[' && c != '\\' &&
                c != ']';
  }
  if (!prefix_ok) {
    return invalid(
        "meta_store_prefix must be 1..=128 printable ASCII bytes without spaces, *?[]\\ or a "
        "trailing /");
  }
  constexpr const char* kNeedsRemote =
      "meta_redis_url / meta_etcd_endpoints require meta_store = \"redis\" / \"etcd\"";
  constexpr const char* kEtcdOnly = "meta_etcd_endpoints is only valid with meta_store = \"etcd\"";
  constexpr const char* kRedisNeedsUrl = "meta_store = \"redis\" requires meta_redis_url";
  const bool local =
      meta_store == MetaStoreBackend::LocalFile || meta_store == MetaStoreBackend::Memory;
  const bool endpoints = !meta_etcd_endpoints.empty();
  if (!meta_redis_url) {
    if (local) {
      if (endpoints) return invalid(kNeedsRemote);
      return meta::MetaStoreLocal{};
    }
    // Misplaced etcd endpoints are reported ahead of the missing URL.
    if (meta_store == MetaStoreBackend::Redis) {
      return invalid(endpoints ? kEtcdOnly : kRedisNeedsUrl);
    }
    bool any_empty = false;
    for (const auto& e : meta_etcd_endpoints) any_empty = any_empty || e.empty();
    if (!endpoints || any_empty)
      return invalid("meta_store = \"etcd\" requires meta_etcd_endpoints");
    if (meta_etcd_max_request_bytes < 262144 || meta_etcd_max_request_bytes > 1073741824) {
      return invalid("meta_etcd_max_request_bytes must be 256KiB..=1GiB");
    }
    return meta::MetaStoreEtcd{meta_etcd_endpoints, prefix, meta_etcd_max_request_bytes};
  }
  if (local) return invalid(kNeedsRemote);
  if (meta_store == MetaStoreBackend::Etcd) {
    return invalid("meta_redis_url is only valid with meta_store = \"redis\"");
  }
  if (endpoints) return invalid(kEtcdOnly);
  if (meta_redis_url->empty()) return invalid(kRedisNeedsUrl);
  return meta::MetaStoreRedis{*meta_redis_url, prefix};
}

qel_error::Result<meta::MetaLogLimits> Config::meta_log_limits() const {
  if (meta_wal_segment_bytes > meta_wal_max_bytes) {
    return invalid("meta_wal_segment_bytes must not exceed meta_wal_max_bytes");
  }
  // Clamped to 0 because the unsigned subtraction would wrap below 4096. Together the rules demand
  // 256 <= record <= batch <= WAL - 4096. With the smallest WAL that can pass, 4352 bytes, the
  // room is 256, so record and batch must both be 256 and the segment 4352.
  const std::uint64_t batch_room = meta_wal_max_bytes < 4096 ? 0 : meta_wal_max_bytes - 4096;
  const bool ok = meta_batch_max_bytes <= batch_room &&
                  meta_record_max_bytes <= meta_batch_max_bytes && meta_wal_segment_bytes >= 4352 &&
                  meta_record_max_bytes >= 256 && meta_record_max_bytes <= 4294967295ULL;
  if (!ok) {
    return std::unexpected(as_config_error(
        qel_error::Error::coded(qel_error::code::CONFIG_INVALID,
                                "Meta operation log: invalid finite record/batch/WAL limits")));
  }
  // The 64 records per batch are fixed here, not taken from a setting.
  return meta::MetaLogLimits{meta_record_max_bytes, meta_batch_max_bytes, meta_wal_max_bytes,
                             meta_wal_segment_bytes, 64};
}

namespace {

// A whole-millisecond duration that fits a signed 64-bit nanosecond count
// and can be added to the monotonic time `now` without overflow.
bool usable_deadline(std::uint64_t ms, std::chrono::steady_clock::time_point now) {
  if (ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
  std::int64_t ns = 0;
  // The largest interval that survives the conversion is 9223372036854 ms; one more millisecond
  // overflows.
  if (__builtin_mul_overflow(static_cast<std::int64_t>(ms), std::int64_t{1000000}, &ns)) {
    return false;
  }
  const auto now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::int64_t sum = 0;
  return !__builtin_add_overflow(now_ns, ns, &sum);
}

}  // namespace

qel_error::Status Config::check_meta_maintenance(const qel::clock::Clock& clock) const {
  // The configured part of the store's maintenance policy: both thresholds
  // and the interval non-zero, the interval and the poll step derived from
  // it (the smaller of the interval and 1 s) usable as deadlines.
  const auto now = clock.steady_now();
  // An interval of 250 ms polls every 250 ms, one of 60000 ms every 1000 ms.
  const std::uint64_t poll_ms = std::min<std::uint64_t>(meta_checkpoint_interval_ms, 1000);
  // The interval needs its own zero test, because `usable_deadline` accepts 0.
  const bool ok = meta_checkpoint_wal_bytes != 0 && meta_checkpoint_wal_records != 0 &&
                  meta_checkpoint_interval_ms != 0 &&
                  usable_deadline(meta_checkpoint_interval_ms, now) &&
                  usable_deadline(poll_ms, now);
  if (!ok) {
    return invalid(qel_error::Error::coded(
                       qel_error::code::CONFIG_INVALID,
                       "Meta operation log: invalid finite checkpoint schedule/wait policy")
                       .display());
  }
  return {};
}

qel_error::Status Config::check_meta_history() const {
  // The configured part of the store's history limits: every maximum and
  // retention non-zero (whole unsigned milliseconds always fit).
  const bool ok = meta_request_outcomes_max != 0 && meta_request_bytes_max != 0 &&
                  meta_watch_events_max != 0 && meta_watch_bytes_max != 0 &&
                  meta_request_retention_ms != 0 && meta_watch_retention_ms != 0;
  if (!ok) {
    // This inner error serves only for its display text, which becomes the message handed to
    // `invalid`; it is not itself returned.
    return invalid(qel_error::Error::coded(qel_error::code::META_CATALOG_INVALID_REQUEST,
                                           "invalid finite history retention limits")
                       .display());
  }
  return {};
}

}  // namespace qel::config
