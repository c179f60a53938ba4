/*
 * Creates spans, decides which are recorded and passes the recorded ones to the processor when
 * they end. A free start_span call loads the process-wide provider, takes the thread's current
 * context as parent and lets the provider's sampler decide. A sampled Span owns its data and a
 * reference to the provider; ending it stamps the time and hands the data over. Unsampled spans
 * carry only a context. The dispatcher can be filled once per process, and ScopedSpan objects form
 * a per-thread stack of current contexts.
 */
#include "lib/tracing/tracer.h"

#include <atomic>
#include <cmath>

namespace qel_tracing {
namespace {

// Kept apart from the provider because a null provider is a valid installation. It stays true
// after the provider is cleared, so a second installation still fails.
std::atomic<bool> g_installed{false};
// Loading takes a reference of its own, so a provider cleared by another thread lives until the
// caller is done with it.
std::atomic<std::shared_ptr<TracerProvider>> g_provider;

// Points into a live ScopedSpan and owns nothing.
thread_local const SpanContext* t_current = nullptr;

}  // namespace

// ---- Sampler

Sampler::Sampler(double ratio) : ratio_(ratio) {
  // The negated test sends NaN to bound 0 along with zero and negative ratios.
  if (!(ratio > 0.0)) {
    bound_ = 0;
  } else if (ratio >= 1.0) {
    // The compared value has 63 bits, so 2^63 lies above all of them. A ratio of 0.5 gives 2^62
    // below.
    bound_ = std::uint64_t{1} << 63;
  } else {
    bound_ = static_cast<std::uint64_t>(ratio * std::ldexp(1.0, 63));
  }
}

bool Sampler::ratio_samples(const TraceId& id) const {
  if (ratio_ >= 1.0) return true;
  // The lower 8 bytes of the trace id, big-endian, against the bound.
  std::uint64_t x = 0;
  for (int i = 8; i < 16; ++i) x = x << 8 | id[static_cast<std::size_t>(i)];
  // Dropping the lowest bit leaves 63 bits: eight 0xff bytes give 2^63 - 1, while a lone final 1
  // gives 0.
  return (x >> 1) < bound_;
}

bool Sampler::should_sample(const SpanContext* parent, const TraceId& trace_id) const {
  // Following the parent keeps one trace from being recorded in part.
  if (parent != nullptr && parent->valid()) return parent->sampled();
  return ratio_samples(trace_id);
}

// ---- Span

Span::Span(Span&& o) noexcept
    : context_(std::move(o.context_)),
      data_(std::move(o.data_)),
      provider_(std::move(o.provider_)) {
  // The id arrays and flags are copied by a move, so without this the emptied handle would still
  // report enabled().
  o.context_ = SpanContext{};
}

Span& Span::operator=(Span&& o) noexcept {
  if (this != &o) {
    // The span held so far must be finished first, or its data would be lost.
    end();
    context_ = std::move(o.context_);
    data_ = std::move(o.data_);
    provider_ = std::move(o.provider_);
    o.context_ = SpanContext{};
  }
  return *this;
}

Span::~Span() { end(); }

void Span::set_attribute(std::string_view key, AttributeValue value) {
  if (!data_) return;
  for (auto& [k, v] : data_->attributes) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  data_->attributes.emplace_back(std::string(key), std::move(value));
}

const AttributeValue* Span::attribute(std::string_view key) const {
  if (!data_) return nullptr;
  // The pointer leads into the attribute vector: appending an attribute or ending the span
  // invalidates it.
  for (auto& [k, v] : data_->attributes)
    if (k == key) return &v;
  return nullptr;
}

void Span::end() {
  // The data is moved out here, so a second end() does nothing. The context stays readable
  // afterwards.
  if (data_ && provider_) {
    data_->end_unix_nanos = provider_->now_unix_nanos();
    provider_->finish(std::move(data_));
  }
  data_.reset();
  // This can be the last reference, in which case the provider's destructor shuts it down on this
  // thread.
  provider_.reset();
}

// ---- TracerProvider

TracerProvider::TracerProvider(Sampler sampler, Resource resource,
                               std::unique_ptr<SpanProcessor> processor,
                               std::shared_ptr<const qel::clock::Clock> clock)
    : clock_(std::move(clock)),
      sampler_(sampler),
      resource_(std::move(resource)),
      processor_(std::move(processor)) {
  if (processor_) processor_->set_resource(resource_);
}

// A destructor has no one to report a timed-out shutdown to.
TracerProvider::~TracerProvider() { (void)shutdown(std::chrono::seconds(5)); }

// Nanoseconds since the Unix epoch; 0 before it.
std::uint64_t TracerProvider::now_unix_nanos() const {
  const auto since =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->wall_now().time_since_epoch());
  // Without the clamp a negative count would turn into a huge unsigned value.
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(since.count());
}

bool target_enabled(std::string_view target) { return target.starts_with("qel"); }

Span TracerProvider::start_span(std::string_view name, std::string_view target,
                                const SpanContext* parent, SpanOptions options) {
  Span span;
  // The returned span has an invalid context, so a span started under it becomes a root.
  if (!target_enabled(target) || shut_down_.load(std::memory_order_relaxed)) return span;
  const bool has_parent = parent != nullptr && parent->valid();
  span.context_.trace_id = has_parent ? parent->trace_id : random_trace_id();
  span.context_.span_id = random_span_id();
  if (has_parent) span.context_.trace_state = parent->trace_state;
  const bool sampled =
      sampler_.should_sample(has_parent ? parent : nullptr, span.context_.trace_id);
  span.context_.flags = sampled ? kSampledFlag : 0;
  if (!sampled) return span;  // propagated, not recorded
  auto data = std::make_unique<SpanData>();
  data->context = span.context_;
  if (has_parent) data->parent_span_id = parent->span_id;
  data->name = std::string(name);
  data->target = std::string(target);
  data->kind = options.kind;
  data->start_unix_nanos = now_unix_nanos();
  data->attributes = std::move(options.attributes);
  // The processor sees the span before its end time is set.
  if (processor_) processor_->on_start(*data);
  span.data_ = std::move(data);
  // Requires the provider to be owned by a shared_ptr; otherwise this throws std::bad_weak_ptr.
  // The reference keeps the provider alive until the span ends.
  span.provider_ = shared_from_this();
  return span;
}

void TracerProvider::finish(std::unique_ptr<SpanData> data) {
  if (shut_down_.load(std::memory_order_relaxed) || !processor_) return;
  processor_->on_end(std::move(*data));
}

bool TracerProvider::shutdown(std::chrono::nanoseconds timeout) {
  // Only the first caller stops the processor; later calls, the destructor's among them, return
  // true without waiting.
  if (shut_down_.exchange(true)) return true;
  return processor_ ? processor_->shutdown_with_timeout(timeout) : true;
}

bool TracerProvider::force_flush(std::chrono::nanoseconds timeout) {
  return processor_ ? processor_->force_flush(timeout) : true;
}

// ---- dispatcher

bool install_dispatcher(std::shared_ptr<TracerProvider> provider) {
  // The exchange lets exactly one caller win. Until the store below, other threads see an
  // installed dispatcher without a provider and get inert spans.
  if (g_installed.exchange(true)) return false;
  g_provider.store(std::move(provider));
  return true;
}

void clear_dispatcher_provider() { g_provider.store(nullptr); }

bool dispatcher_installed() { return g_installed.load(); }

bool dispatcher_active() { return g_provider.load() != nullptr; }

Span start_span(std::string_view name, std::string_view target, SpanOptions options) {
  auto p = g_provider.load();
  if (!p) return Span();
  const SpanContext* parent = t_current;
  return p->start_span(name, target, parent, std::move(options));
}

Span start_span_with_parent(std::string_view name, std::string_view target,
                            const SpanContext& parent, SpanOptions options) {
  auto p = g_provider.load();
  if (!p) return Span();
  return p->start_span(name, target, &parent, std::move(options));
}

// ---- current span

ScopedSpan::ScopedSpan(const SpanContext& context) : previous_(t_current), context_(context) {
  t_current = &context_;
}

// Scopes must end on their own thread in reverse order of creation, or the pointer restored here
// could be stale.
ScopedSpan::~ScopedSpan() { t_current = previous_; }

SpanContext current_span_context() { return t_current != nullptr ? *t_current : SpanContext{}; }

}  // namespace qel_tracing
