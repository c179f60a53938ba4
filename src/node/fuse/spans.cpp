/*
 * Builds info-level tracing spans from a name, an optional parent and integer fields. Both openers
 * gather their attributes first and then go through start(), which alone decides where the span
 * hangs.
 */
#include "src/node/fuse/spans.h"

#include <string>

namespace qel::node::fuse::spans {

namespace {

qel_tracing::SpanOptions options_of(std::initializer_list<Field> fields) {
  qel_tracing::SpanOptions o;
  o.level = qel_tracing::Level::Info;
  // One place more than the fields need, so open_labelled can insert its text attribute without a
  // reallocation.
  o.attributes.reserve(fields.size() + 1);
  for (const auto& [k, v] : fields) o.attributes.emplace_back(std::string(k), v);
  return o;
}

qel_tracing::Span start(std::string_view name, const qel_tracing::Span* parent,
                        qel_tracing::SpanOptions o) {
  // A disabled parent is treated like a null one: its context is not used, and the span is started
  // without an explicit parent.
  if (parent && parent->enabled()) {
    return qel_tracing::start_span_with_parent(name, kTarget, parent->context(), std::move(o));
  }
  return qel_tracing::start_span(name, kTarget, std::move(o));
}

}  // namespace

qel_tracing::Span open(std::string_view name, const qel_tracing::Span* parent,
                       std::initializer_list<Field> fields) {
  return start(name, parent, options_of(fields));
}

qel_tracing::Span open_labelled(std::string_view name, const qel_tracing::Span* parent,
                                std::string_view key, std::string_view text,
                                std::initializer_list<Field> fields) {
  auto o = options_of(fields);
  o.attributes.insert(o.attributes.begin(), {std::string(key), std::string(text)});
  return start(name, parent, std::move(o));
}

}  // namespace qel::node::fuse::spans
