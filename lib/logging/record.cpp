/*
 * Turns a record into one line, JSON or plain text, appended to the caller's buffer without
 * clearing it. Both formatters write message, level and time first, then the correlation, the root
 * keys and the event's fields from last to first. Text is appended directly with no object built
 * in between, so the order of the statements is the order of the keys.
 */
#include "lib/logging/record.h"

#include <fmt/format.h>

#include "lib/logging/json_writer.h"

namespace qel_logging::detail {

namespace {

void append_value(std::string& out, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out.append("null");
        } else if constexpr (std::is_same_v<T, bool>) {
          out.append(x ? "true" : "false");
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          json::append_int(out, x);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          json::append_uint(out, x);
        } else if constexpr (std::is_same_v<T, double>) {
          json::append_double(out, x);
        } else {
          // Strings are the remaining alternative; a new type in Value::Storage needs its own
          // branch above.
          json::append_string(out, x);
        }
      },
      v.storage());
}

// Starts with a comma, so it fits only after a first member; format_json writes "msg" by hand for
// that reason.
void append_key(std::string& out, std::string_view key) {
  out.push_back(',');
  json::append_string(out, key);
  out.push_back(':');
}

}  // namespace

void format_json(const Record& r, std::int64_t unix_seconds, std::uint32_t nanos,
                 std::string& out) {
  out.append("{\"msg\":");
  json::append_string(out, r.msg);
  append_key(out, "level");
  json::append_string(out, level_value(r.level));
  append_key(out, "ts");
  if (auto ts = json::format_rfc3339(unix_seconds, nanos)) {
    json::append_string(out, *ts);
  } else {
    // A time that cannot be formatted keeps its key with null, so the set of keys stays the same.
    out.append("null");
  }
  if (r.correlation) {
    append_key(out, "span_id");
    json::append_string(out, r.correlation->span_id);
    append_key(out, "trace_id");
    json::append_string(out, r.correlation->trace_id);
  }
  if (r.root) {
    append_key(out, "instance");
    json::append_string(out, r.root->instance);
    append_key(out, "service_name");
    json::append_string(out, r.root->service_name);
  }
  for (auto it = r.fields.rbegin(); it != r.fields.rend(); ++it) {
    append_key(out, it->first);
    append_value(out, it->second);
  }
  out.append("}\n");
}

void format_text(const Record& r, std::int64_t unix_seconds, std::uint32_t nanos,
                 std::string& out) {
  out.append(json::format_rfc3339(unix_seconds, nanos).value_or("-"));
  out.push_back(' ');
  out.append(level_value(r.level));
  out.push_back(' ');
  out.append(r.msg);
  auto kv = [&](std::string_view k, const Value& v) {
    out.append(", ");
    out.append(k);
    out.append(": ");
    // Strings go out without quotes or escapes, as in "b: x"; other types look the same as in
    // JSON.
    if (auto* s = std::get_if<std::string>(&v.storage())) {
      out.append(*s);
    } else {
      append_value(out, v);
    }
  };
  if (r.correlation) {
    kv("span_id", Value(r.correlation->span_id));
    kv("trace_id", Value(r.correlation->trace_id));
  }
  if (r.root) {
    kv("instance", Value(r.root->instance));
    kv("service_name", Value(r.root->service_name));
  }
  for (auto it = r.fields.rbegin(); it != r.fields.rend(); ++it) kv(it->first, it->second);
  out.push_back('\n');
}

}  // namespace qel_logging::detail
