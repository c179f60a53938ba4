/*
 * Starts spans under one shared target and attaches attributes to them, converting values only
 * when the span records.
 */
#include "src/node/vfs/dfs/write/write_trace.h"

#include <algorithm>
#include <limits>
#include <string>

namespace qel::node::vfs::dfs::write_trace {

qel_tracing::Span open(std::string_view name) { return qel_tracing::start_span(name, kTarget); }

void field(qel_tracing::Span& span, std::string_view key, std::uint64_t value) {
  if (!span.recording()) return;
  // The attribute is signed, so 2^63 and above is clamped to 2^63-1; a bare cast would make it
  // negative.
  constexpr auto kTop = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  span.set_attribute(key, static_cast<std::int64_t>(std::min(value, kTop)));
}

void field(qel_tracing::Span& span, std::string_view key, std::string_view value) {
  if (span.recording()) span.set_attribute(key, std::string(value));
}

void flag(qel_tracing::Span& span, std::string_view key, bool value) {
  if (span.recording()) span.set_attribute(key, value);
}

}  // namespace qel::node::vfs::dfs::write_trace
