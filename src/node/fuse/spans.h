#pragma once
// Tracing spans of the FUSE callbacks ("node.fuse.open", "node.fuse.read",
// "node.fuse.write" and their children), opened at level info. Spans cost
// nothing when tracing is off: the callbacks then carry no span at all.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <utility>

#include "lib/tracing/tracer.h"

namespace qel::node::fuse::spans {

inline constexpr std::string_view kTarget = "qel::node::fuse";

// True while a tracer provider is installed.
inline bool on() { return qel_tracing::dispatcher_active(); }

using Field = std::pair<std::string_view, std::int64_t>;

// A span under `parent` (nullptr: under the thread's current span).
qel_tracing::Span open(std::string_view name, const qel_tracing::Span* parent,
                       std::initializer_list<Field> fields = {});
// A span with one text field first (the filesystem label).
qel_tracing::Span open_labelled(std::string_view name, const qel_tracing::Span* parent,
                                std::string_view key, std::string_view text,
                                std::initializer_list<Field> fields);

inline std::int64_t i64(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(v);
}

// The spans of one read or write: the request span and the operation span
// under it. Shared by the jobs that carry them (std::function copies).
struct IoSpans {
  qel_tracing::Span request;
  qel_tracing::Span op;
};
using IoSpansPtr = std::shared_ptr<IoSpans>;

}  // namespace qel::node::fuse::spans
