#pragma once
// Spans of the write path (commits, their preparation and publication, and
// the copies of open builders that reads take). Fields are only built when
// the span records, so an untraced commit pays for one lookup.

#include <cstdint>
#include <optional>
#include <string_view>

#include "lib/tracing/tracer.h"

namespace qel::node::vfs::dfs::write_trace {

inline constexpr std::string_view kTarget = "qel::node::vfs::dfs";

// A span under the thread's current one.
qel_tracing::Span open(std::string_view name);

// Integer fields saturate at the largest signed 64-bit value.
void field(qel_tracing::Span& span, std::string_view key, std::uint64_t value);
void field(qel_tracing::Span& span, std::string_view key, std::string_view value);
void flag(qel_tracing::Span& span, std::string_view key, bool value);

// Makes `span` the thread's current span while it is traced, so that the
// spans of the steps below nest under it.
class Scope {
 public:
  explicit Scope(const qel_tracing::Span& span) {
    if (span.enabled()) scope_.emplace(span);
  }

 private:
  std::optional<qel_tracing::ScopedSpan> scope_;
};

}  // namespace qel::node::vfs::dfs::write_trace
