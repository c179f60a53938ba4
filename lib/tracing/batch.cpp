/*
 * Hands finished spans from the threads that end them to one background thread, which exports them
 * in batches. Producers only append to a bounded queue under `mu_`; the worker wakes for a full
 * batch, the timer, a flush or a stop, exports with the lock released, and announces completed
 * flushes and its own end through `done_cv_`. The instrumented processor and exporter wrap this
 * path: given the same counter, the first raises it and refuses spans at the limit, and the second
 * lowers it by each batch's size.
 */
#include "lib/tracing/batch.h"

#include <fmt/format.h>

#include "lib/thread/thread.h"

namespace qel_tracing {

// ---- BatchSpanProcessor

BatchSpanProcessor::BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, BatchConfig config,
                                       std::shared_ptr<const qel::clock::Clock> clock)
    : exporter_(std::move(exporter)), config_(config), clock_(std::move(clock)) {}

qel_error::Result<std::unique_ptr<BatchSpanProcessor>> BatchSpanProcessor::create(
    std::unique_ptr<SpanExporter> exporter, BatchConfig config,
    std::shared_ptr<const qel::clock::Clock> clock) {
  std::unique_ptr<BatchSpanProcessor> p(
      new BatchSpanProcessor(std::move(exporter), config, std::move(clock)));
  // The thread starts only once the object is fully built. The raw pointer stays valid when the
  // unique_ptr is moved to the caller, since the object itself stays where it is.
  BatchSpanProcessor* self = p.get();
  auto thread = qel_thread::start("qel-trace-batch", [self] { self->run(); });
  if (!thread) {
    // Nothing runs: the destructor must not wait for a thread.
    p->stopped_ = true;
    return std::unexpected(std::move(thread).error());
  }
  p->thread_ = std::move(*thread);
  return p;
}

// After a timeout `stopping_` is already set, so the join waits for the worker to finish its
// drain. The worker uses this object's members and must end before they are destroyed.
BatchSpanProcessor::~BatchSpanProcessor() {
  if (!shutdown_with_timeout(std::chrono::seconds(5))) {
    std::lock_guard join_lock(join_mu_);
    if (thread_.joinable()) thread_.join();
  }
}

// Spans that arrive when the queue is full or after a stop are dropped, so a producer does not
// wait for room. The worker is woken only for a full batch: with a batch size of 3, the third span
// notifies and the first two wait for the timer.
void BatchSpanProcessor::on_end(SpanData span) {
  std::lock_guard lock(mu_);
  if (stopping_ || queue_.size() >= config_.max_queue_size) return;
  queue_.push_back(std::move(span));
  if (queue_.size() >= config_.max_export_batch_size) cv_.notify_one();
}

void BatchSpanProcessor::set_resource(const Resource& resource) {
  exporter_->set_resource(resource);
}

// Enter and leave with `lock` held. It is released during the export so that producers can go on
// queueing, which means queue and flags may have changed on return and must be read again.
void BatchSpanProcessor::export_one(std::unique_lock<std::mutex>& lock) {
  std::vector<SpanData> batch;
  const std::size_t n = std::min(queue_.size(), config_.max_export_batch_size);
  batch.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    batch.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  lock.unlock();
  exporter_->export_batch(std::move(batch));
  lock.lock();
}

void BatchSpanProcessor::run() {
  std::unique_lock lock(mu_);
  auto next = clock_->steady_now() + config_.scheduled_delay;
  for (;;) {
    const auto now = clock_->steady_now();
    // A `next` already past gives a zero wait, not a negative one.
    cv_.wait_for(lock, next > now ? next - now : std::chrono::steady_clock::duration::zero(), [&] {
      return stopping_ || flush_requests_ != flushes_done_ ||
             queue_.size() >= config_.max_export_batch_size;
    });
    // The clock is read again because the wait may have ended through its predicate before the
    // delay was over.
    const bool timer = clock_->steady_now() >= next;
    if (stopping_ || flush_requests_ != flushes_done_) {
      // Taken before the drain, because the lock is released during exports and new flushes may
      // arrive. If requests go from 1 to 2 meanwhile, 1 is marked done and the counters still
      // differ, so the loop runs again for 2.
      const std::uint64_t target = flush_requests_;
      while (!queue_.empty()) export_one(lock);
      flushes_done_ = target;
      done_cv_.notify_all();
      // The stop may have come during the drain. on_end refuses spans from that moment and the
      // drain ended on an empty queue, so no queued span is left behind.
      if (stopping_) break;
      next = clock_->steady_now() + config_.scheduled_delay;
      continue;
    }
    if (queue_.size() >= config_.max_export_batch_size || (timer && !queue_.empty())) {
      export_one(lock);
      next = clock_->steady_now() + config_.scheduled_delay;
    } else if (timer) {
      // Without a new deadline an idle queue would make every further wait zero and the loop would
      // spin.
      next = clock_->steady_now() + config_.scheduled_delay;
    }
  }
  stopped_ = true;
  done_cv_.notify_all();
}

bool BatchSpanProcessor::force_flush(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  if (stopped_) return true;
  // Each call takes its own number. One drain can satisfy several: with tickets 3 and 4 waiting,
  // `flushes_done_` becomes 4 and both return, hence the >= below. A call that times out returns
  // false, but its request stays pending.
  const std::uint64_t ticket = ++flush_requests_;
  cv_.notify_one();
  return done_cv_.wait_for(lock, timeout, [&] { return stopped_ || flushes_done_ >= ticket; });
}

bool BatchSpanProcessor::shutdown_with_timeout(std::chrono::nanoseconds timeout) {
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    cv_.notify_one();
    // A stuck export (bounded by its own deadline) makes this report failure;
    // the destructor still waits for the thread.
    if (!done_cv_.wait_for(lock, timeout, [&] { return stopped_; })) return false;
  }
  // Several callers may get here; `join_mu_` admits one at a time. The first joins and shuts the
  // exporter down, after the worker's last export; later ones find the thread no longer joinable
  // and return true.
  std::lock_guard join_lock(join_mu_);
  if (thread_.joinable()) {
    thread_.join();
    exporter_->shutdown();
  }
  return true;
}

// ---- InstrumentedProcessor

InstrumentedProcessor::InstrumentedProcessor(std::unique_ptr<SpanProcessor> inner,
                                             std::shared_ptr<std::atomic<std::size_t>> queued,
                                             std::size_t max_queue,
                                             std::shared_ptr<ExportMetrics> metrics)
    : inner_(std::move(inner)),
      queued_(std::move(queued)),
      max_queue_(max_queue),
      metrics_(std::move(metrics)) {}

void InstrumentedProcessor::on_end(SpanData span) {
  if (!span.context.sampled()) return;
  std::size_t current = queued_->load(std::memory_order_relaxed);
  // Reserves a place before passing the span on. A failed exchange reloads `current`, so the limit
  // is tested against the fresh value: with a limit of 2 and two threads both reading 1, one
  // reaches 2 and the other then sees 2 and records a drop.
  while (current < max_queue_) {
    if (queued_->compare_exchange_weak(current, current + 1, std::memory_order_relaxed)) {
      if (metrics_) metrics_->set_queue_depth(current + 1);
      inner_->on_end(std::move(span));
      return;
    }
  }
  if (metrics_) metrics_->record_dropped_span("queue_full");
}

std::string InstrumentedProcessor::debug() const {
  return fmt::format("InstrumentedProcessor {{ max_queue: {}, .. }}", max_queue_);
}

// ---- InstrumentedExporter

InstrumentedExporter::InstrumentedExporter(std::unique_ptr<SpanExporter> inner,
                                           std::shared_ptr<std::atomic<std::size_t>> queued,
                                           std::shared_ptr<ExportMetrics> metrics,
                                           std::shared_ptr<const qel::clock::Clock> clock)
    : inner_(std::move(inner)),
      queued_(std::move(queued)),
      metrics_(std::move(metrics)),
      clock_(std::move(clock)) {}

ExportResult InstrumentedExporter::export_batch(std::vector<SpanData> batch) {
  // Read now because the batch is moved away below, while the metrics still need its size.
  const std::size_t n = batch.size();
  std::size_t current = queued_->load(std::memory_order_relaxed);
  std::size_t next = 0;
  do {
    // Stops at zero because unsigned subtraction would wrap: 3 queued and a batch of 5 gives 0.
    // The count falls before the export starts, so new spans can be admitted while it runs.
    next = current > n ? current - n : 0;
  } while (!queued_->compare_exchange_weak(current, next, std::memory_order_relaxed));
  auto metrics = metrics_;
  if (metrics) metrics->set_queue_depth(next);
  const auto start = clock_->steady_now();
  ExportResult r = inner_->export_batch(std::move(batch));
  // Failed exports are recorded too, with `r.ok` telling them apart; the time covers the inner
  // export alone.
  if (metrics) metrics->record_export_batch(n, clock_->steady_now() - start, r.ok);
  return r;
}

}  // namespace qel_tracing
