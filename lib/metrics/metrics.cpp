/*
 * Metric values live in Series objects, each owned by a Collector, which holds one family's name,
 * help, labels and bounds. Handles share ownership of the collector and keep a raw pointer to one
 * series, so recording touches atomics and takes no lock. Creating a handle does not register it:
 * Registry::add checks the descriptor and appends the collector to the shared state, and
 * encode_text prints what was added. Registry::bundle builds a group of handles once per type.
 * Locks protect the series map, the collector list and the bundle table, not the recorded numbers.
 */
#include "lib/metrics/metrics.h"

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <map>
#include <optional>
#include <set>

#include "lib/text/utf8.h"

namespace qel_metrics {

// Leaves reason_ empty, because display() and debug() print fixed text for this variant.
MetricsError MetricsError::bundle_poisoned() {
  MetricsError e;
  e.variant_ = Variant::BundlePoisoned;
  return e;
}

MetricsError MetricsError::prometheus(std::string reason) {
  MetricsError e;
  e.variant_ = Variant::Prometheus;
  e.reason_ = std::move(reason);
  return e;
}

MetricsError MetricsError::utf8(std::string reason) {
  MetricsError e;
  e.variant_ = Variant::Utf8;
  e.reason_ = std::move(reason);
  return e;
}

std::string MetricsError::display() const {
  switch (variant_) {
    case Variant::BundlePoisoned:
      return "metrics bundle initialization lock poisoned";
    case Variant::Prometheus:
      return "Prometheus collector registration failed: " + reason_;
    case Variant::Utf8:
      return "Prometheus text encoding produced invalid UTF-8: " + reason_;
  }
  // Reached only if variant_ holds a value outside the enumerators; each case above returns.
  return reason_;
}

std::string MetricsError::debug() const {
  switch (variant_) {
    case Variant::BundlePoisoned:
      return "BundlePoisoned";
    case Variant::Prometheus:
      return "Prometheus(" + reason_ + ")";
    case Variant::Utf8:
      return "Utf8(" + reason_ + ")";
  }
  return reason_;
}

namespace detail {

// Counter uses Series::u, Gauge uses i, FloatGauge uses d, and Histogram uses buckets and sum.
// Both gauge kinds are exposed with the type "gauge"; they differ in the storage they read and
// write.
enum class Kind { Counter, Gauge, FloatGauge, Histogram };

// One series; only the members of its family's kind are used.
struct Series {
  // One slot more than there are bounds, for values above the last bound: 2 bounds give 3 buckets.
  // Atomics cannot be copied or moved, so the vector gets its final size here and the collector
  // keeps each series behind a unique_ptr.
  explicit Series(std::size_t bounds) : buckets(bounds + 1) {}
  std::atomic<std::uint64_t> u{0};
  std::atomic<std::int64_t> i{0};
  std::atomic<double> d{0.0};
  // Per-bucket (not cumulative) counts; the last is "+Inf".
  std::vector<std::atomic<std::uint64_t>> buckets;
  std::atomic<double> sum{0.0};
};

// One family. The descriptor does not change after construction and is read without a lock; mu_
// guards the series map, while the numbers inside a series are atomics updated outside it.
class Collector {
 public:
  Collector(std::string name, std::string help, Kind kind, std::vector<std::string> labels,
            std::vector<double> bounds)
      : name_(std::move(name)),
        help_(std::move(help)),
        kind_(kind),
        labels_(std::move(labels)),
        bounds_(std::move(bounds)),
        sink_(bounds_.size()) {
    // An explicit +Inf bound is the implicit last bucket.
    if (!bounds_.empty() && std::isinf(bounds_.back()) && bounds_.back() > 0) bounds_.pop_back();
    // A family without labels has exactly one series, under the empty key. Creating it now makes
    // the family appear with value 0 before anything is recorded, whereas a labelled family starts
    // with no series.
    if (labels_.empty())
      series_.emplace(std::vector<std::string>{}, std::make_unique<Series>(bounds_.size()));
  }

  const std::string& name() const { return name_; }
  Kind kind() const { return kind_; }
  const std::vector<double>& bounds() const { return bounds_; }

  // The series for the label values, created on first use. A wrong number of
  // values is a programming error: it gets a series that is never exposed.
  Series* series(std::initializer_list<std::string_view> values) {
    // The sink is shared by all mismatched calls on this family, so updates through such handles
    // add up in one place. It is outside series_, which is why encode() does not print it.
    if (values.size() != labels_.size()) return &sink_;
    std::vector<std::string> key(values.begin(), values.end());
    // Held across the lookup and the insert, so two threads asking for the same new label values
    // get the same series.
    std::lock_guard lock(mu_);
    auto it = series_.find(key);
    if (it == series_.end()) {
      it = series_.emplace(std::move(key), std::make_unique<Series>(bounds_.size())).first;
    }
    // The raw pointer stays valid after the lock is released: entries are not erased, and the
    // unique_ptr keeps the Series at a fixed address when the map grows. The caller must keep the
    // collector alive.
    return it->second.get();
  }

  // Why the collector's descriptor cannot be registered, or empty.
  std::string invalid_reason() const {
    // ASCII letters and '_' are allowed anywhere, digits from the second character on, and ':'
    // where `colon` is set, as for metric names. "a1" passes; "1a" and the empty string fail.
    auto name_ok = [](std::string_view n, bool colon) {
      if (n.empty()) return false;
      for (std::size_t k = 0; k < n.size(); ++k) {
        char c = n[k];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                  (colon && c == ':') || (k > 0 && c >= '0' && c <= '9');
        if (!ok) return false;
      }
      return true;
    };
    if (!name_ok(name_, true)) return fmt::format("'{}' is not a valid metric name", name_);
    // Views into labels_, which is const and outlives this call.
    std::set<std::string_view> seen;
    for (const auto& l : labels_) {
      if (!name_ok(l, false) || l.starts_with("__")) {
        return fmt::format("'{}' is not a valid label name", l);
      }
      // encode() adds its own "le" pair to each bucket line, so a user label of that name would
      // appear twice.
      if (kind_ == Kind::Histogram && l == "le") return "'le' is not a valid histogram label name";
      if (!seen.insert(l).second) return fmt::format("duplicate label name '{}'", l);
    }
    for (std::size_t k = 0; k < bounds_.size(); ++k) {
      // Bounds must rise strictly, so {1, 1} is refused as well as {2, 1}. NaN is tested
      // separately because a single NaN bound has no predecessor to be compared with.
      if (std::isnan(bounds_[k]) || (k > 0 && !(bounds_[k] > bounds_[k - 1]))) {
        return "histogram buckets must be in increasing order";
      }
    }
    return {};
  }

  void encode(std::string& out) const;

 private:
  const std::string name_;
  const std::string help_;
  const Kind kind_;
  const std::vector<std::string> labels_;
  // Not const because the constructor may drop a trailing +Inf; fixed from then on, which lets
  // Histogram::observe read it without mu_.
  std::vector<double> bounds_;
  mutable std::mutex mu_;
  // Ordered by label values, so the series of a family print in a stable order whatever order they
  // were created in.
  std::map<std::vector<std::string>, std::unique_ptr<Series>> series_;
  // Must stay declared after bounds_, since members are initialized in declaration order and its
  // size comes from bounds_. It is sized before a trailing +Inf is dropped, so it may have one
  // spare bucket.
  Series sink_;
};

namespace {

// Escaping newlines keeps the help on its single "# HELP" line. Quotes stay as they are, because
// help text is not quoted, unlike label values.
void append_help(std::string& out, std::string_view help) {
  for (char c : help) {
    if (c == '\\') {
      out.append("\\\\");
    } else if (c == '\n') {
      out.append("\\n");
    } else {
      out.push_back(c);
    }
  }
}

// The value is printed between double quotes, so a quote must be escaped too: a"b becomes a\"b.
// The backslash is doubled so that an original backslash cannot be read as the start of an escape.
void append_label_value(std::string& out, std::string_view v) {
  for (char c : v) {
    if (c == '\\') {
      out.append("\\\\");
    } else if (c == '"') {
      out.append("\\\"");
    } else if (c == '\n') {
      out.append("\\n");
    } else {
      out.push_back(c);
    }
  }
}

std::string format_double(double v) {
  // fmt would print "nan" and "inf"; the exposition format spells them "NaN", "+Inf" and "-Inf".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

// `{a="x",b="y"}` with an optional trailing le pair; nothing when empty.
void append_labels(std::string& out, const std::vector<std::string>& names,
                   const std::vector<std::string>& values, const std::string* le) {
  // `values` must be as long as `names`; Collector::series ensures this for each key in the map.
  // With name a, value x and le 0.5 the result is {a="x",le="0.5"}.
  if (names.empty() && le == nullptr) return;
  out.push_back('{');
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k > 0) out.push_back(',');
    out.append(names[k]);
    out.append("=\"");
    append_label_value(out, values[k]);
    out.push_back('"');
  }
  if (le != nullptr) {
    if (!names.empty()) out.push_back(',');
    out.append("le=\"");
    out.append(*le);
    out.push_back('"');
  }
  out.push_back('}');
}

}  // namespace

void Collector::encode(std::string& out) const {
  // Keeps the map stable while it is walked. Recording does not take this lock, so numbers may
  // move during the walk and the output is not one instant's snapshot.
  std::lock_guard lock(mu_);
  // A labelled family that has not been used prints nothing, not even its HELP and TYPE lines.
  if (series_.empty()) return;
  out.append("# HELP ");
  out.append(name_);
  out.push_back(' ');
  append_help(out, help_);
  out.append("\n# TYPE ");
  out.append(name_);
  out.append(kind_ == Kind::Counter     ? " counter\n"
             : kind_ == Kind::Histogram ? " histogram\n"
                                        : " gauge\n");
  for (const auto& [values, s] : series_) {
    if (kind_ == Kind::Histogram) {
      // Stored counts are per bucket, the output is a running total. With bounds 0.1 and 0.5 and
      // stored counts 1, 2, 1 the lines read 1, 3 and 4, the last being "+Inf".
      std::uint64_t cumulative = 0;
      for (std::size_t k = 0; k <= bounds_.size(); ++k) {
        cumulative += s->buckets[k].load(std::memory_order_relaxed);
        std::string le = k < bounds_.size() ? format_double(bounds_[k]) : "+Inf";
        out.append(name_);
        out.append("_bucket");
        append_labels(out, labels_, values, &le);
        fmt::format_to(std::back_inserter(out), " {}\n", cumulative);
      }
      out.append(name_);
      out.append("_sum");
      append_labels(out, labels_, values, nullptr);
      out.push_back(' ');
      out.append(format_double(s->sum.load(std::memory_order_relaxed)));
      out.push_back('\n');
      out.append(name_);
      out.append("_count");
      append_labels(out, labels_, values, nullptr);
      // Reuses the total built above instead of reading the buckets again, so _count equals the
      // "+Inf" line even while other threads observe. The sum is a separate load and may include a
      // different set of observations.
      fmt::format_to(std::back_inserter(out), " {}\n", cumulative);
      continue;
    }
    out.append(name_);
    append_labels(out, labels_, values, nullptr);
    out.push_back(' ');
    switch (kind_) {
      case Kind::Counter:
        fmt::format_to(std::back_inserter(out), "{}", s->u.load(std::memory_order_relaxed));
        break;
      case Kind::Gauge:
        fmt::format_to(std::back_inserter(out), "{}", s->i.load(std::memory_order_relaxed));
        break;
      // FloatGauge; histograms have already left through the `continue` above.
      default:
        out.append(format_double(s->d.load(std::memory_order_relaxed)));
        break;
    }
    out.push_back('\n');
  }
}

}  // namespace detail

using detail::Collector;
using detail::Kind;
using detail::Series;

namespace {
// The public header keeps the pointer as void* because Series is defined here. The cast is valid
// since each non-null series_ was assigned from Collector::series().
Series* as_series(void* p) { return static_cast<Series*>(p); }
}  // namespace

// --- handles ---

Counter Counter::create(std::string name, std::string help) {
  Counter c;
  c.collector_ = std::make_shared<Collector>(std::move(name), std::move(help), Kind::Counter,
                                             std::vector<std::string>{}, std::vector<double>{});
  // An empty list matches the empty label set, so this returns the series the constructor made.
  c.series_ = c.collector_->series({});
  return c;
}
void Counter::inc(std::uint64_t n) const {
  // A default-constructed handle has no series: updates are ignored and reads return 0. Relaxed
  // order is enough because the atomic add loses no update and the value does not publish other
  // data.
  if (series_) as_series(series_)->u.fetch_add(n, std::memory_order_relaxed);
}
std::uint64_t Counter::get() const {
  return series_ ? as_series(series_)->u.load(std::memory_order_relaxed) : 0;
}

CounterFamily CounterFamily::create(std::string name, std::string help,
                                    std::vector<std::string> label_names) {
  CounterFamily f;
  f.collector_ = std::make_shared<Collector>(std::move(name), std::move(help), Kind::Counter,
                                             std::move(label_names), std::vector<double>{});
  return f;
}
// Takes the collector's lock and builds a string key on each call, so frequent callers should keep
// the returned handle. The handle shares the collector, so it stays usable after the family object
// is gone.
Counter CounterFamily::with_labels(std::initializer_list<std::string_view> values) const {
  Counter c;
  if (!collector_) return c;
  c.collector_ = collector_;
  c.series_ = collector_->series(values);
  return c;
}

Gauge Gauge::create(std::string name, std::string help) {
  Gauge g;
  g.collector_ = std::make_shared<Collector>(std::move(name), std::move(help), Kind::Gauge,
                                             std::vector<std::string>{}, std::vector<double>{});
  g.series_ = g.collector_->series({});
  return g;
}
void Gauge::set(std::int64_t v) const {
  if (series_) as_series(series_)->i.store(v, std::memory_order_relaxed);
}
void Gauge::add(std::int64_t v) const {
  if (series_) as_series(series_)->i.fetch_add(v, std::memory_order_relaxed);
}
std::int64_t Gauge::get() const {
  return series_ ? as_series(series_)->i.load(std::memory_order_relaxed) : 0;
}

GaugeFamily GaugeFamily::create(std::string name, std::string help,
                                std::vector<std::string> label_names) {
  GaugeFamily f;
  f.collector_ = std::make_shared<Collector>(std::move(name), std::move(help), Kind::Gauge,
                                             std::move(label_names), std::vector<double>{});
  return f;
}
Gauge GaugeFamily::with_labels(std::initializer_list<std::string_view> values) const {
  Gauge g;
  if (!collector_) return g;
  g.collector_ = collector_;
  g.series_ = collector_->series(values);
  return g;
}

FloatGauge FloatGauge::create(std::string name, std::string help) {
  FloatGauge g;
  g.collector_ = std::make_shared<Collector>(std::move(name), std::move(help), Kind::FloatGauge,
                                             std::vector<std::string>{}, std::vector<double>{});
  g.series_ = g.collector_->series({});
  return g;
}
void FloatGauge::set(double v) const {
  if (series_) as_series(series_)->d.store(v, std::memory_order_relaxed);
}
double FloatGauge::get() const {
  return series_ ? as_series(series_)->d.load(std::memory_order_relaxed) : 0.0;
}

Histogram Histogram::create(std::string name, std::string help, std::vector<double> buckets) {
  Histogram h;
  h.collector_ = std::make_shared<Collector>(std::move(name), std::move(help), Kind::Histogram,
                                             std::vector<std::string>{}, std::move(buckets));
  h.series_ = h.collector_->series({});
  return h;
}
void Histogram::observe(double v) const {
  if (!series_) return;
  const auto& bounds = collector_->bounds();
  // Finds the first bound not below v; bounds are inclusive. With bounds 0.1 and 0.5, 0.1 goes to
  // bucket 0, 0.3 to bucket 1 and 2 to bucket 2, the extra one. NaN fails each comparison and also
  // lands in the extra bucket, and it turns the sum into NaN.
  std::size_t k = 0;
  while (k < bounds.size() && !(v <= bounds[k])) ++k;
  Series* s = as_series(series_);
  s->buckets[k].fetch_add(1, std::memory_order_relaxed);
  s->sum.fetch_add(v, std::memory_order_relaxed);
}
std::uint64_t Histogram::count() const {
  if (!series_) return 0;
  std::uint64_t n = 0;
  // Buckets are disjoint, so their sum is the number of observations; no separate counter has to
  // be kept in step.
  for (const auto& b : as_series(series_)->buckets) n += b.load(std::memory_order_relaxed);
  return n;
}
double Histogram::sum() const {
  return series_ ? as_series(series_)->sum.load(std::memory_order_relaxed) : 0.0;
}

HistogramFamily HistogramFamily::create(std::string name, std::string help,
                                        std::vector<std::string> label_names,
                                        std::vector<double> buckets) {
  HistogramFamily f;
  f.collector_ = std::make_shared<Collector>(std::move(name), std::move(help), Kind::Histogram,
                                             std::move(label_names), std::move(buckets));
  return f;
}
Histogram HistogramFamily::with_labels(std::initializer_list<std::string_view> values) const {
  Histogram h;
  if (!collector_) return h;
  h.collector_ = collector_;
  h.series_ = collector_->series(values);
  return h;
}

// --- registry ---

class RegistryState {
 public:
  // Guards `collectors` and `names`, which change together. The list holds shared pointers, so a
  // family stays exposed after the component's handles are destroyed.
  std::mutex collectors_mu;
  std::vector<std::shared_ptr<Collector>> collectors;  // registration order
  std::set<std::string, std::less<>> names;

  // The bundle table. C++ mutexes are not poisoned: `poisoned` records a
  // bundle constructor that failed part-way by throwing.
  std::mutex bundles_mu;
  std::unordered_map<std::type_index, std::shared_ptr<void>> bundles;
  bool poisoned = false;
};

Registry::Registry() : state_(std::make_shared<RegistryState>()) {}

std::expected<void, RegistryRefusal> Registry::add(const std::shared_ptr<Collector>& c) {
  // A default-constructed handle carries no collector.
  if (!c) return std::unexpected(RegistryRefusal{"collector handle is empty"});
  // Can run before the lock because the descriptor is immutable.
  if (auto why = c->invalid_reason(); !why.empty()) {
    return std::unexpected(RegistryRefusal{"descriptor is invalid: " + why});
  }
  std::lock_guard lock(state_->collectors_mu);
  // Uniqueness is by name alone: a gauge cannot reuse a counter's name, even with other labels.
  if (state_->names.contains(c->name())) {
    return std::unexpected(RegistryRefusal{
        fmt::format("duplicate metrics collector registration attempted: {}", c->name())});
  }
  state_->names.insert(c->name());
  state_->collectors.push_back(c);
  return {};
}

std::expected<std::shared_ptr<void>, MetricsError> Registry::bundle(
    std::type_index type,
    const std::function<std::expected<std::shared_ptr<void>, MetricsError>(Registry&)>& build) {
  // Held while `build` runs, so concurrent callers wait and then get the same instance. `build`
  // may register families, which takes collectors_mu second, but must not request another bundle
  // from this registry: this mutex is not recursive.
  std::lock_guard lock(state_->bundles_mu);
  // Checked before the lookup, so after one throwing constructor bundles that were built earlier
  // are refused too.
  if (state_->poisoned) return std::unexpected(MetricsError::bundle_poisoned());
  if (auto it = state_->bundles.find(type); it != state_->bundles.end()) return it->second;
  std::expected<std::shared_ptr<void>, MetricsError> built;
  try {
    built = build(*this);
  } catch (...) {
    state_->poisoned = true;
    return std::unexpected(MetricsError::bundle_poisoned());
  }
  // A returned error, unlike an exception, stores nothing and does not poison the table; the next
  // request for this type runs `build` again.
  if (!built) return std::unexpected(built.error());
  state_->bundles.emplace(type, *built);
  return *built;
}

namespace {

// Position and length of the first invalid UTF-8 sequence, if any.
std::optional<std::pair<std::size_t, std::size_t>> first_invalid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto seq = qel::text::utf8_sequence(s, i);
    // Length 0 marks a sequence cut off by the end of the text, which encode_text reports as
    // incomplete rather than invalid.
    if (seq.valid == 0) return std::pair{i, seq.truncated ? std::size_t{0} : seq.invalid};
    i += seq.valid;
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::string, MetricsError> encode_text(const Registry& registry) {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    // Copies the pointers and releases the lock before formatting, so a long scrape does not hold
    // up registration. A family added meanwhile appears in the next call.
    std::lock_guard lock(registry.state_->collectors_mu);
    collectors = registry.state_->collectors;
  }
  std::string encoded;
  for (const auto& c : collectors) c->encode(encoded);

  // Registration limits metric and label names to ASCII, but help texts and label values are not
  // checked there, so bad bytes can arrive through them. One bad sequence fails the whole
  // exposition.
  if (auto bad = first_invalid_utf8(encoded)) {
    if (bad->second == 0) {
      return std::unexpected(MetricsError::utf8(
          fmt::format("incomplete utf-8 byte sequence from index {}", bad->first)));
    }
    return std::unexpected(MetricsError::utf8(
        fmt::format("invalid utf-8 sequence of {} bytes from index {}", bad->second, bad->first)));
  }

  // Every line ends in one newline (a carriage return before it is part of
  // the ending); then the closing "# EOF".
  std::string out;
  // Six more bytes for "# EOF\n".
  out.reserve(encoded.size() + 6);
  std::size_t pos = 0;
  while (pos < encoded.size()) {
    std::size_t nl = encoded.find('\n', pos);
    std::size_t end = nl == std::string::npos ? encoded.size() : nl;
    std::size_t content_end = end;
    // The `content_end > pos` test keeps an empty line from looking at the byte before its own
    // start.
    if (nl != std::string::npos && content_end > pos && encoded[content_end - 1] == '\r')
      --content_end;
    out.append(encoded, pos, content_end - pos);
    out.push_back('\n');
    pos = nl == std::string::npos ? encoded.size() : nl + 1;
  }
  out.append("# EOF\n");
  return out;
}

// Strictly increasing, as invalid_reason() requires. A latency above 5 seconds is counted in
// "+Inf" alone.
std::vector<double> latency_buckets() {
  return {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
          0.05,   0.1,     0.25,   0.5,   1.0,    2.5,   5.0};
}

// --- trace export metrics ---

std::expected<TraceRuntimeMetrics, MetricsError> TraceRuntimeMetrics::register_in(
    Registry& registry) {
  // Initialized by position, so the order here must match the member order of the struct.
  TraceRuntimeMetrics m{
      CounterFamily::create("qel_trace_export_batches_total", "Completed OTLP export batches.",
                            {"result"}),
      Counter::create("qel_trace_exported_spans_total",
                      "Spans successfully exported through OTLP."),
      CounterFamily::create("qel_trace_dropped_spans_total", "Spans dropped before OTLP export.",
                            {"reason"}),
      Histogram::create("qel_trace_export_duration_seconds",
                        "OTLP batch export latency in seconds.", latency_buckets()),
      Gauge::create("qel_trace_export_queue_depth",
                    "Sampled spans waiting in the process export queue."),
      FloatGauge::create("qel_trace_last_success_timestamp_seconds",
                         "Unix timestamp of the most recent successful OTLP export."),
  };
  QEL_METRICS_TRY(register_collector(registry, m.export_batches));
  QEL_METRICS_TRY(register_collector(registry, m.exported_spans));
  QEL_METRICS_TRY(register_collector(registry, m.dropped_spans));
  QEL_METRICS_TRY(register_collector(registry, m.export_duration));
  QEL_METRICS_TRY(register_collector(registry, m.queue_depth));
  QEL_METRICS_TRY(register_collector(registry, m.last_success));
  // Creates this series at 0, so the dropped-span family is exposed before the first drop. The
  // batch family gets no such series and is absent until a batch is recorded.
  m.dropped_spans.with_labels({"queue_full"});
  return m;
}

void TraceRuntimeMetrics::set_queue_depth(std::uint64_t depth) const {
  // The gauge is signed; a depth of 2^63 or more would show as negative.
  queue_depth.set(static_cast<std::int64_t>(depth));
}

void TraceRuntimeMetrics::record_dropped_span(std::string_view reason) const {
  dropped_spans.with_labels({reason}).inc();
}

void TraceRuntimeMetrics::record_export_batch(std::uint64_t spans, std::chrono::nanoseconds elapsed,
                                              bool ok, const qel::clock::Clock& clock) const {
  // Failed batches are counted and timed as well; the span count and the last-success time change
  // for successful ones only.
  export_batches.with_labels({ok ? "ok" : "error"}).inc();
  auto ns = elapsed.count();
  // Whole seconds and the remainder are converted separately: 2500000000 ns gives 2 + 0.5 = 2.5,
  // which falls in the bucket with bound 2.5.
  export_duration.observe(static_cast<double>(ns / 1000000000) +
                          static_cast<double>(ns % 1000000000) / 1e9);
  if (!ok) return;
  exported_spans.inc(spans);
  auto now = clock.wall_now().time_since_epoch();
  auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  // A wall time before the Unix epoch leaves the previous timestamp in place; the spans have
  // already been counted.
  if (now_ns < 0) return;
  // Nanoseconds since the epoch exceed the 2^53 range in which a double holds every integer, so
  // the seconds are split off first and stay exact.
  last_success.set(static_cast<double>(now_ns / 1000000000) +
                   static_cast<double>(now_ns % 1000000000) / 1e9);
}

}  // namespace qel_metrics
