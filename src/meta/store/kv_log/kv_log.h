/*
 * The awaitable operations move onto the strand and run a body there. Opening claims a term,
 * recovers, cleans up and fills the in-memory state that later calls compare against. An append
 * first stages frames that do not fit inline, then hands all frames and the new tip to one service
 * call, and changes the state only when that call reports success. A checkpoint is written as
 * chunks and takes effect only when the pointer is switched. A write with an unknown outcome sets
 * a flag that refuses appends and term checks until the log is reopened.
 */
#pragma once
// The metadata log kept in a key-value service under a key prefix: a
// layout, a writer term that fences older writers, a tip, one key per
// frame, staged parts of large records and checkpoint chunks behind a
// pointer. One generic log over a statically bound service; include only
// from a service's own translation unit and from tests.

#include <fmt/format.h>

#include <atomic>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <optional>

#include "lib/logging/logging.h"
#include "src/meta/store/journal/errors.h"
#include "src/meta/store/journal/frame.h"
#include "src/meta/store/journal/meta_log.h"
#include "src/meta/store/kv_log/formats.h"
#include "src/meta/store/kv_log/service.h"
#include "src/meta/store/records/image.h"

namespace qel::meta::store::kv_log {

namespace detail {
namespace code = qel_error::code;
using journal::invalid_log;
using qel_error::Error;
using qel_error::Result;
using qel_error::Status;

// Part and chunk counts divide by this value, so a chunk size of zero is raised to one.
inline std::uint64_t part_size(std::uint64_t chunk_bytes) {
  return chunk_bytes == 0 ? 1 : chunk_bytes;
}
// The zero tip stands for a log without frames, the same value decode_tip gives for a missing key.
inline bool is_zero(const LogTip& t) { return t == LogTip{}; }
}  // namespace detail

// Has to be owned by a shared_ptr, since the awaitable overrides call shared_from_this; the
// private constructor leaves open as the way to get one.
template <KvService S>
class KvLog final : public journal::MetaLog, public std::enable_shared_from_this<KvLog<S>> {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // Claims a new writer term, recovers what the service holds and removes
  // what older writers left. Runs on `strand`, where the service runs too.
  static asio::awaitable<qel_error::Result<std::shared_ptr<KvLog>>> open(
      std::shared_ptr<S> service, KvLogOptions options, Strand strand,
      Duration deadline = kCallDeadline) {
    // Uses plain new because make_shared cannot reach the private constructor. The body receives
    // its own reference, which keeps the log alive while it opens.
    auto log = std::shared_ptr<KvLog>(new KvLog(std::move(service), options, strand, deadline));
    auto body = log->open_body(log);
    co_return co_await on_executor(strand, std::move(body));
  }

  journal::Persistence persistence() const override { return journal::Persistence::Persistent; }
  journal::AppendLimits limits() const override {
    return journal::AppendLimits{options_.record_max, options_.batch_max, 64};
  }
  journal::CheckpointLimits checkpoint_limits() const override {
    return journal::CheckpointLimits{options_.checkpoint_max};
  }
  bool supports_checkpoint() const override { return true; }

  asio::awaitable<qel_error::Status> health() override {
    co_return co_await on_strand(this->shared_from_this(),
                                 [](std::shared_ptr<KvLog> self) { return self->check_term(); });
  }
  asio::awaitable<qel_error::Result<journal::LogStatus>> status() override {
    co_return co_await on_strand(this->shared_from_this(),
                                 [](std::shared_ptr<KvLog> self) { return self->status_body(); });
  }
  asio::awaitable<qel_error::Result<journal::RecoveredLog>> recover() override {
    co_return co_await on_strand(this->shared_from_this(),
                                 [](std::shared_ptr<KvLog> self) { return self->recover_body(); });
  }
  asio::awaitable<qel_error::Result<bool>> can_append(journal::WriterTip writer,
                                                      std::uint64_t bytes) override {
    auto fn = [writer, bytes](std::shared_ptr<KvLog> self) {
      return self->can_append_body(writer, bytes);
    };
    co_return co_await on_strand(this->shared_from_this(), fn);
  }
  asio::awaitable<qel_error::Status> install_checkpoint(journal::LogTip anchor,
                                                        std::vector<std::uint8_t> image) override {
    // This path does not use on_strand, so the reference goes into the body as a parameter and
    // keeps the log alive in its frame; append_and_sync does the same.
    auto self = this->shared_from_this();
    auto body = self->install_body(self, anchor, std::move(image));
    co_return co_await on_executor(strand_, std::move(body));
  }
  asio::awaitable<qel_error::Result<journal::LogTip>> append_and_sync(
      journal::WriterTip writer, std::vector<journal::Record> records) override {
    auto self = this->shared_from_this();
    auto body = self->append_body(self, writer, std::move(records));
    co_return co_await on_executor(strand_, std::move(body));
  }

  std::uint64_t term() const { return term_; }
  const StoreIdentity& identity() const { return identity_; }

 private:
  // The result of read_chain. `last` and `revision` move forward with each accepted frame,
  // `staged` maps a sequence to the term that wrote its parts, and `bytes` counts whole frames,
  // not stubs.
  struct Chain {
    std::vector<journal::Record> records;
    LogTip last;
    std::uint64_t revision = 0;
    std::map<std::uint64_t, std::uint64_t> staged;
    std::uint64_t bytes = 0;
  };
  // `staged` and `bytes` cover only the frames after the checkpoint anchor, because the chain is
  // read from there.
  struct Recovered {
    journal::RecoveredLog log;
    std::optional<Pointer> pointer;
    std::map<std::uint64_t, std::uint64_t> staged;
    std::uint64_t bytes = 0;
  };

  KvLog(std::shared_ptr<S> service, KvLogOptions options, Strand strand, Duration deadline)
      : service_(std::move(service)),
        options_(options),
        strand_(strand),
        deadline_(deadline),
        mu_(strand_) {}

  // Both the log reference and the function object live in the frame of the inner coroutine, so
  // captured values stay valid until the work is done.
  template <typename Fn>
  auto on_strand(std::shared_ptr<KvLog> self, Fn fn) -> decltype(fn(self)) {
    // The coroutine owns `self`, so the log outlives an abandoned caller.
    auto body = [](std::shared_ptr<KvLog> s, Fn f) -> decltype(fn(self)) {
      co_return co_await f(std::move(s));
    };
    auto op = body(std::move(self), std::move(fn));
    co_return co_await on_executor(strand_, std::move(op));
  }

  // The deadline is passed for each service call, not for a whole operation, so a recovery that
  // reads many pages may take longer in total.
  template <typename T>
  asio::awaitable<qel_error::Result<T>> call(std::string_view name, Call<T> c) {
    co_return co_await timed<T>(name, std::move(c), deadline_);
  }

  // Returned when mu_.lock() gives false; the caller must leave before it creates a Held or
  // touches the state.
  static std::unexpected<qel_error::Error> lock_lost() {
    return std::unexpected(journal::unavailable("Meta log state lock wait cancelled"));
  }
  qel_error::Error unknown_error() const {
    return journal::unavailable(
        fmt::format("{} Meta log write outcome unknown; reopen required", S::kName));
  }

  // The flag is tested first, so a log in doubt answers without a remote call. Then the stored
  // term must equal this log's own: once a later opener has moved it from 7 to 8, the writer of
  // term 7 gets `fenced`.
  asio::awaitable<qel_error::Status> check_term() {
    if (unknown_.load()) co_return std::unexpected(unknown_error());
    auto stored = co_await call<std::uint64_t>("term", service_->term());
    if (!stored) co_return std::unexpected(std::move(stored).error());
    if (*stored != term_) co_return std::unexpected(journal::fenced(term_, *stored));
    co_return qel_error::Status{};
  }

  // The order matters: the term is claimed before anything is read, and nothing is deleted until
  // recovery has succeeded, so a log that cannot be read keeps its data.
  asio::awaitable<qel_error::Result<std::shared_ptr<KvLog>>> open_body(
      std::shared_ptr<KvLog> self) {
    using R = qel_error::Result<std::shared_ptr<KvLog>>;
    if (auto v = options_.validate(); !v) co_return R(std::unexpected(v.error()));
    // The drawn identity is only a proposal; the log adopts the one decoded from the layout that
    // the service returns.
    auto drawn = StoreIdentity::create();
    if (!drawn) co_return R(std::unexpected(drawn.error()));
    Bytes layout = encode_layout(*drawn);
    auto opened = co_await call<Opened>("open", service_->open_writer(std::move(layout)));
    if (!opened) co_return R(std::unexpected(opened.error()));
    auto identity = decode_layout(S::kName, opened->layout);
    if (!identity) co_return R(std::unexpected(identity.error()));
    identity_ = *identity;
    term_ = opened->term;
    auto head = co_await call<Head>("open", service_->head());
    if (!head) co_return R(std::unexpected(head.error()));
    // Another opener may have claimed a term between the two calls, and a superseded writer must
    // not go on to clean up.
    if (head->term != term_) co_return R(std::unexpected(journal::fenced(term_, head->term)));
    auto rec = co_await recover_head(*head);
    if (!rec) co_return R(std::unexpected(rec.error()));
    // Sequences start at 1, so an anchor of 0 covers no frame when there is no checkpoint.
    const std::uint64_t anchor = rec->pointer ? rec->pointer->anchor.sequence : 0;
    if (rec->pointer) {
      // Repeats a deletion that an earlier install may have failed to finish, since install_body
      // only logs such failures. Here a failure ends the opening.
      auto d = co_await call<void>("cleanup", service_->delete_frames_through(anchor));
      if (!d) co_return R(std::unexpected(d.error()));
    }
    if (auto p = co_await cleanup_parts(anchor, rec->staged); !p) {
      co_return R(std::unexpected(p.error()));
    }
    auto ids = co_await call<std::vector<std::string>>("cleanup", service_->chunk_ids());
    if (!ids) co_return R(std::unexpected(ids.error()));
    for (const auto& id : *ids) {
      // Keeps the selected image and chunks of this or a later term; an id without a readable term
      // is removed. With term 7 and pointer 5-1200, the ids 5-1200 and 8-1400 stay while 6-1300
      // and x-0 go.
      if (rec->pointer && id == rec->pointer->id()) continue;
      const auto t = chunk_term(id);
      if (t && *t >= term_) continue;
      auto d = co_await call<void>("cleanup", service_->delete_chunks(id));
      if (!d) co_return R(std::unexpected(d.error()));
    }
    // Later operations compare against this state instead of reading the head again. The recovered
    // log is kept for the first recover call.
    state_.pointer = rec->pointer;
    state_.tip = rec->log.tip;
    state_.staged = std::move(rec->staged);
    state_.wal = rec->bytes;
    state_.cached = std::move(rec->log);
    co_return self;
  }

  // Decides for each group of parts in a fixed order: covered by the anchor goes, named by a live
  // stub stays, and the rest goes only if its owner is older than this writer. With term 7, anchor
  // 100 and sequence 120 staged by term 5, the groups 90 of any term and 120 of term 6 go, while
  // 120 of term 5 and 130 of term 7 stay.
  asio::awaitable<qel_error::Status> cleanup_parts(std::uint64_t anchor,
                                                   std::map<std::uint64_t, std::uint64_t> staged) {
    auto owners = co_await call<std::vector<PartOwner>>("cleanup", service_->part_owners());
    if (!owners) co_return std::unexpected(owners.error());
    for (const auto& [owner, seq] : *owners) {
      bool drop = false;
      if (seq <= anchor) {
        drop = true;
      } else if (auto it = staged.find(seq); it != staged.end() && it->second == owner) {
        drop = false;
      } else {
        // Parts of the current term may belong to an append that is still staging and has no stub
        // yet.
        drop = owner < term_;
      }
      if (!drop) continue;
      auto d = co_await call<void>("cleanup", service_->delete_parts(owner, seq));
      if (!d) co_return std::unexpected(d.error());
    }
    co_return qel_error::Status{};
  }

  // Tip, image and chain from a head that belongs to this writer.
  asio::awaitable<qel_error::Result<Recovered>> recover_head(Head head) {
    using R = qel_error::Result<Recovered>;
    auto tip = decode_tip(head.tip);
    if (!tip) co_return R(std::unexpected(tip.error()));
    Recovered out;
    LogTip anchor;
    std::uint64_t revision = 0;
    if (head.pointer) {
      auto p = Pointer::decode(*head.pointer);
      if (!p) co_return R(std::unexpected(p.error()));
      auto image = co_await read_image(*p);
      if (!image) co_return R(std::unexpected(image.error()));
      // Equality is allowed: it means that no frame follows the checkpoint, and the chain read
      // below is then empty.
      if (tip->sequence < p->anchor.sequence) {
        co_return R(std::unexpected(detail::invalid_log("tip precedes the selected checkpoint")));
      }
      anchor = p->anchor;
      revision = p->revision;
      out.log.checkpoint = journal::RecoveryPoint{std::move(*image), p->anchor};
      out.pointer = *p;
    }
    // Without a checkpoint this starts from the zero tip and revision 0, so the first frame read
    // is sequence 1.
    auto chain = co_await read_chain(anchor, revision, tip->sequence);
    if (!chain) co_return R(std::unexpected(chain.error()));
    // Reading stops at the tip's sequence by construction, so it is the hash that shows whether
    // this is the chain the tip was stored for.
    if (!(chain->last == *tip)) {
      co_return R(
          std::unexpected(detail::invalid_log("recovered chain does not end at the stored tip")));
    }
    out.log.records = std::move(chain->records);
    out.log.tip = *tip;
    out.log.term = term_;
    out.staged = std::move(chain->staged);
    out.bytes = chain->bytes;
    co_return out;
  }

  // Takes the pointer by reference, so the caller must keep it alive until the read completes, as
  // recover_head does with its local.
  asio::awaitable<qel_error::Result<Bytes>> read_image(const Pointer& p) {
    using R = qel_error::Result<Bytes>;
    // Comes before the reserve, so that a stored length beyond the limit never sizes the
    // allocation.
    if (p.length > options_.checkpoint_max) {
      co_return R(std::unexpected(detail::invalid_log("checkpoint length outside declared bound")));
    }
    Bytes image;
    try {
      image.reserve(p.length);
    } catch (const std::bad_alloc&) {
      co_return R(qel_error::fail(detail::code::IO_OUT_OF_MEMORY, "checkpoint payload allocation"));
    }
    const std::string id = p.id();
    for (std::uint32_t k = 0; k < p.chunks; ++k) {
      auto c = co_await call<std::optional<Bytes>>("checkpoint read", service_->chunk(id, k));
      if (!c) co_return R(std::unexpected(c.error()));
      if (!*c) {
        co_return R(std::unexpected(
            detail::invalid_log(fmt::format("checkpoint {} chunk {} missing", id, k))));
      }
      // Tested before each insert, so image.size() never passes p.length and the subtraction
      // cannot wrap. With 900 of 1000 bytes read, a chunk of 101 bytes is refused.
      if ((*c)->size() > p.length - image.size()) {
        co_return R(std::unexpected(
            detail::invalid_log(fmt::format("checkpoint {} longer than declared", id))));
      }
      image.insert(image.end(), (*c)->begin(), (*c)->end());
    }
    // The loop catches only an image that grows too long; one that ends too short is found here.
    if (image.size() != p.length || image_digest(image) != p.digest) {
      co_return R(std::unexpected(
          detail::invalid_log(fmt::format("checkpoint {} length/digest mismatch", id))));
    }
    auto revision = records::StateImage::validate_encoded(image, options_.checkpoint_max);
    if (!revision) co_return R(std::unexpected(revision.error()));
    // The pointer's revision is the starting point for checking the frames that follow, so it has
    // to agree with the image itself.
    if (*revision != p.revision) {
      co_return R(
          std::unexpected(detail::invalid_log("checkpoint header/business revision mismatch")));
    }
    co_return image;
  }

  // Returns the entry unchanged if it is not a stub, else joins the parts it names. `staged` is
  // the caller's map and gains an entry only after length and hash have matched.
  asio::awaitable<qel_error::Result<Bytes>> resolve_frame(
      std::uint64_t s, Bytes entry, std::map<std::uint64_t, std::uint64_t>& staged) {
    using R = qel_error::Result<Bytes>;
    auto stub = Stub::decode(entry);
    if (!stub) co_return entry;
    auto refuse = [&](std::string detail) {
      return R(std::unexpected(
          detail::invalid_log(fmt::format("frame {} (staged by term {}, {} segments): {}", s,
                                          stub->owner_term, stub->parts, detail))));
    };
    // The parts are fetched under `s`, the sequence of the frame key, so the stub must name the
    // same one.
    if (stub->sequence != s)
      co_return refuse(fmt::format("stub names sequence {}", stub->sequence));
    if (stub->length > options_.record_max) {
      co_return refuse(fmt::format("length {} outside the record bound", stub->length));
    }
    Bytes frame;
    try {
      frame.reserve(stub->length);
    } catch (const std::bad_alloc&) {
      co_return R(qel_error::fail(detail::code::IO_OUT_OF_MEMORY, "staged record allocation"));
    }
    for (std::uint32_t k = 0; k < stub->parts; ++k) {
      auto p =
          co_await call<std::optional<Bytes>>("recover", service_->part(stub->owner_term, s, k));
      if (!p) co_return R(std::unexpected(p.error()));
      if (!*p) co_return refuse(fmt::format("segment {} missing", k));
      if ((*p)->size() > stub->length - frame.size()) {
        co_return refuse(fmt::format("segment {} runs past the recorded length", k));
      }
      frame.insert(frame.end(), (*p)->begin(), (*p)->end());
    }
    if (frame.size() != stub->length) {
      co_return refuse(fmt::format("segments hold {} of {} bytes", frame.size(), stub->length));
    }
    if (staged_hash(frame) != stub->hash)
      co_return refuse("segments do not match the recorded hash");
    // Tells cleanup_parts that a live frame still depends on this group.
    staged[s] = stub->owner_term;
    co_return frame;
  }

  // Reads the frames from anchor + 1 through `last` and links each to the one before. If `last` is
  // the anchor's own sequence, the loop does not run and the anchor comes back with zero bytes.
  // Recovery uses it to rebuild the log, install_body to verify a new anchor.
  asio::awaitable<qel_error::Result<Chain>> read_chain(LogTip anchor, std::uint64_t revision,
                                                       std::uint64_t last) {
    using R = qel_error::Result<Chain>;
    Chain chain;
    chain.last = anchor;
    chain.revision = revision;
    std::uint64_t prev_term = 0;
    std::uint64_t next = anchor.sequence + 1;
    while (next <= last) {
      // Pages hold at most 256 frames with both ends included: 1 to 600 is read as 1-256, 257-512
      // and 513-600.
      const std::uint64_t end = std::min(last, next + 255);
      auto page =
          co_await call<std::vector<std::optional<Bytes>>>("recover", service_->frames(next, end));
      if (!page) co_return R(std::unexpected(page.error()));
      // The page needs one slot for each sequence asked for, since the loop derives the sequence
      // from the slot's position; a missing frame is an empty slot.
      if (page->size() != end - next + 1) {
        co_return R(std::unexpected(detail::invalid_log("frame page length")));
      }
      for (std::uint64_t i = 0; i < page->size(); ++i) {
        const std::uint64_t s = next + i;
        auto& entry = (*page)[i];
        if (!entry) {
          co_return R(std::unexpected(
              detail::invalid_log(fmt::format("frame {} missing before the tip", s))));
        }
        auto frame = co_await resolve_frame(s, std::move(*entry), chain.staged);
        if (!frame) co_return R(std::unexpected(frame.error()));
        auto d = journal::decode_frame(identity_, chain.last, *frame, options_.record_max);
        if (!d) co_return R(std::unexpected(d.error()));
        auto t = journal::chain_term(prev_term, d->term, term_);
        if (!t) co_return R(std::unexpected(t.error()));
        prev_term = *t;
        // Revisions must join without a gap: after a record that ends at revision 8, the next has
        // to start at 8.
        if (d->record.start_revision() != chain.revision) {
          co_return R(std::unexpected(
              detail::invalid_log(fmt::format("frame {} business revision gap", s))));
        }
        chain.revision = d->record.end_revision();
        // Charges the joined frame instead of its 68-byte stub, since append_body also takes its
        // byte count before stubs replace frames.
        if (__builtin_add_overflow(chain.bytes, frame->size(), &chain.bytes)) {
          co_return R(std::unexpected(detail::invalid_log("frame byte charge overflow")));
        }
        chain.last = d->tip;
        chain.records.push_back(std::move(d->record));
      }
      next = end + 1;
    }
    co_return chain;
  }

  asio::awaitable<qel_error::Result<journal::LogStatus>> status_body() {
    using R = qel_error::Result<journal::LogStatus>;
    if (auto c = co_await check_term(); !c) co_return R(std::unexpected(c.error()));
    if (!co_await mu_.lock()) co_return lock_lost();
    Held held(&mu_);
    // Without a checkpoint the anchor is reported as the zero tip.
    journal::LogStatus out{state_.tip, state_.pointer ? state_.pointer->anchor : LogTip{},
                           state_.wal};
    co_return out;
  }

  // Hands out the log that opening already read, once, by moving it. Later calls, or a first call
  // after an append or install has dropped the cache, read everything from the service again.
  asio::awaitable<qel_error::Result<journal::RecoveredLog>> recover_body() {
    using R = qel_error::Result<journal::RecoveredLog>;
    if (auto c = co_await check_term(); !c) co_return R(std::unexpected(c.error()));
    {
      // The lock ends with this block, so a full read from the service does not hold up appends.
      if (!co_await mu_.lock()) co_return lock_lost();
      Held held(&mu_);
      if (state_.cached) {
        auto out = std::move(*state_.cached);
        state_.cached.reset();
        co_return out;
      }
    }
    auto head = co_await call<Head>("recover", service_->head());
    if (!head) co_return R(std::unexpected(head.error()));
    // The head comes from a separate call, so its term is compared again; a new writer may have
    // opened since check_term.
    if (head->term != term_) co_return R(std::unexpected(journal::fenced(term_, head->term)));
    auto rec = co_await recover_head(*head);
    if (!rec) co_return R(std::unexpected(rec.error()));
    co_return std::move(rec->log);
  }

  asio::awaitable<qel_error::Result<bool>> can_append_body(journal::WriterTip writer,
                                                           std::uint64_t bytes) {
    using R = qel_error::Result<bool>;
    if (auto c = co_await check_term(); !c) co_return R(std::unexpected(c.error()));
    if (writer.term != term_) co_return R(std::unexpected(journal::fenced(writer.term, term_)));
    if (!co_await mu_.lock()) co_return lock_lost();
    Held held(&mu_);
    if (!(state_.tip == writer.tip)) {
      co_return R(std::unexpected(journal::unavailable("Meta log admission tip changed")));
    }
    std::uint64_t sum = 0;
    // An overflowing sum counts as no room, and the limit itself is allowed: with wal_max 1000 and
    // 900 bytes in use, 100 more fit and 101 do not.
    co_return !__builtin_add_overflow(state_.wal, bytes, &sum) && sum <= options_.wal_max;
  }

  // Holds mu_ from the tip comparison to the state update, remote calls included, so two appends
  // cannot start from the same tip.
  asio::awaitable<qel_error::Result<LogTip>> append_body(std::shared_ptr<KvLog> self,
                                                         journal::WriterTip writer,
                                                         std::vector<journal::Record> records) {
    using R = qel_error::Result<LogTip>;
    (void)self;
    // These two tests are local. An append without staging makes no separate term call, because
    // the service reports a stale term in the append's own outcome.
    if (unknown_.load()) co_return R(std::unexpected(unknown_error()));
    if (writer.term != term_) co_return R(std::unexpected(journal::fenced(writer.term, term_)));
    if (!co_await mu_.lock()) co_return lock_lost();
    Held held(&mu_);
    if (!(state_.tip == writer.tip)) {
      // Asks for the term first, so a superseded writer learns that it is fenced rather than that
      // the tip moved.
      if (auto c = co_await check_term(); !c) co_return R(std::unexpected(c.error()));
      co_return R(std::unexpected(journal::unavailable("Meta log compare-and-append tip changed")));
    }
    auto batch = journal::encode_batch(identity_, writer, std::move(records), limits());
    if (!batch) co_return R(std::unexpected(batch.error()));
    // The budget is tested before anything is staged, so a full log leaves no parts behind. The
    // new total is stored only after the append succeeds.
    std::uint64_t wal = 0;
    if (__builtin_add_overflow(state_.wal, batch->bytes, &wal) || wal > options_.wal_max) {
      co_return R(
          std::unexpected(journal::full("Meta log byte budget exhausted; checkpoint required")));
    }
    const std::uint64_t first = writer.tip.sequence + 1;
    const std::uint64_t c = detail::part_size(service_->chunk_bytes());
    const std::uint64_t n = batch->frames.size();
    const std::uint64_t budget = service_->append_budget();
    // Sets aside a stub for each frame, as any of them may end up staged. With a budget of 1000
    // and 3 frames, 204 bytes are reserved and 796 remain for inline frames; a budget no larger
    // than the reserve leaves no inline room.
    const std::uint64_t room = budget > kStubBytes * n ? budget - kStubBytes * n : 0;
    std::uint64_t used = 0;
    bool checked = false;
    std::vector<std::uint64_t> staged;
    for (std::uint64_t i = 0; i < n; ++i) {
      Bytes& frame = batch->frames[i];
      const std::uint64_t len = frame.size();
      // Inline frames must fit both one chunk and the remaining room. A staged frame does not use
      // up room, so a smaller one after it can still go inline.
      if (len <= c && used + len <= room) {
        used += len;
        continue;
      }
      // One check before the first part, not one for each, keeps a superseded writer from starting
      // to stage.
      if (!checked) {
        if (auto ct = co_await check_term(); !ct) co_return R(std::unexpected(ct.error()));
        checked = true;
      }
      // Rounds up: 2500 bytes in chunks of 1000 make three parts, the last of 500 bytes.
      const std::uint64_t parts = (len + c - 1) / c;
      if (parts > std::numeric_limits<std::uint32_t>::max()) {
        co_return R(std::unexpected(detail::invalid_log("staged record segment count overflow")));
      }
      const std::uint64_t seq = first + i;
      for (std::uint64_t k = 0; k < parts; ++k) {
        const std::uint64_t from = k * c;
        const std::uint64_t to = std::min(len, from + c);
        Bytes slice(frame.begin() + static_cast<std::ptrdiff_t>(from),
                    frame.begin() + static_cast<std::ptrdiff_t>(to));
        auto w = co_await call<void>(
            "stage",
            service_->put_part(term_, seq, static_cast<std::uint32_t>(k), std::move(slice)));
        if (!w) {
          // The failed call may still have written the part, and a retry in this term would use
          // the same part keys.
          unknown_.store(true);
          co_return R(std::unexpected(w.error()));
        }
      }
      Stub stub{term_, seq, static_cast<std::uint32_t>(parts), len, staged_hash(frame)};
      // The stub takes the frame's place in the batch, so position i still means sequence first +
      // i. Its hash was taken from the full frame just before.
      frame = stub.encode();
      staged.push_back(seq);
    }
    std::optional<Bytes> expected;
    // An empty log has no tip key, so the service is told to expect none instead of an encoded
    // zero tip.
    if (!detail::is_zero(writer.tip)) expected = encode_tip(writer.tip);
    Bytes new_tip = encode_tip(batch->tip);
    auto outcome = co_await call<Outcome>(
        "append", service_->append(term_, std::move(expected), std::move(new_tip), first,
                                   std::move(batch->frames)));
    // An error here does not tell whether the append was applied. The state stays as it was, and
    // the flag stops further appends until a reopen reads the stored tip.
    if (!outcome) {
      unknown_.store(true);
      co_return R(std::unexpected(outcome.error()));
    }
    switch (outcome->kind) {
      // Memory follows the store only from here. The cached log is dropped because it ends at the
      // old tip.
      case Outcome::Done:
        for (auto s : staged) state_.staged[s] = term_;
        state_.tip = batch->tip;
        state_.wal = wal;
        state_.cached.reset();
        co_return batch->tip;
      // The term is still ours but the stored tip is not the expected one, so the in-memory state
      // no longer describes the store.
      case Outcome::Changed:
        unknown_.store(true);
        co_return R(
            std::unexpected(journal::unavailable("Meta log tip changed under the current writer")));
      // A definite refusal, so the outcome is not marked unknown.
      case Outcome::Fenced:
        break;
    }
    co_return R(std::unexpected(journal::fenced(term_, outcome->term)));
  }

  // Checks the image, writes its chunks, switches the pointer, then updates the state and deletes
  // what is covered. Until the switch the old checkpoint stays in force, and chunks left by a
  // failure are removed when a later writer opens. The lock is held only to copy or update the
  // state, so appends can go on during the long reads and writes.
  asio::awaitable<qel_error::Status> install_body(std::shared_ptr<KvLog> self, LogTip anchor,
                                                  std::vector<std::uint8_t> image) {
    (void)self;
    if (auto c = co_await check_term(); !c) co_return std::unexpected(c.error());
    // Needs no lock: the bodies run on the strand, and nothing suspends between this test and
    // setting the flag.
    if (installing_) {
      co_return std::unexpected(journal::unavailable("checkpoint install already active"));
    }
    installing_ = true;
    // Clears the flag on each way out, including destruction of a suspended coroutine; otherwise
    // one failed install would block later ones.
    struct Permit {
      bool* flag;
      ~Permit() { *flag = false; }
    } permit{&installing_};
    auto revision = records::StateImage::validate_encoded(image, options_.checkpoint_max);
    if (!revision) co_return std::unexpected(revision.error());
    std::optional<Pointer> current;
    std::uint64_t tip_seq = 0;
    {
      if (!co_await mu_.lock()) co_return lock_lost();
      Held held(&mu_);
      // Appends may move the tip after this copy, which does no harm because the anchor only has
      // to lie at or before it. The pointer cannot change meanwhile, as one install runs at a
      // time.
      current = state_.pointer;
      tip_seq = state_.tip.sequence;
    }
    const std::uint64_t current_seq = current ? current->anchor.sequence : 0;
    if (anchor.sequence > tip_seq) {
      co_return std::unexpected(detail::invalid_log("checkpoint covers future log sequence"));
    }
    if (anchor.sequence < current_seq) {
      co_return std::unexpected(
          detail::invalid_log("checkpoint installation regresses the pointer"));
    }
    const Hash32 digest = image_digest(image);
    // Repeating the installed image succeeds without writing. Without a checkpoint current_seq is
    // 0, so an anchor of 0 also arrives here and is refused.
    if (anchor.sequence == current_seq) {
      if (!current) co_return std::unexpected(detail::invalid_log("checkpoint covers no record"));
      if (current->anchor.hash == anchor.hash && current->digest == digest &&
          current->length == image.size()) {
        co_return qel_error::Status{};
      }
      co_return std::unexpected(
          detail::invalid_log("same checkpoint position has different state"));
    }
    LogTip from;
    std::uint64_t from_revision = 0;
    if (current) {
      from = current->anchor;
      from_revision = current->revision;
    }
    // Walks the log from the old anchor to the new one, to prove that the anchor's hash and the
    // image's revision belong to this chain. Its byte count is later taken off the WAL total.
    auto chain = co_await read_chain(from, from_revision, anchor.sequence);
    if (!chain) co_return std::unexpected(chain.error());
    if (!(chain->last == anchor) || chain->revision != *revision) {
      co_return std::unexpected(detail::invalid_log("checkpoint anchor/revision mismatch"));
    }
    const std::uint64_t c = detail::part_size(service_->chunk_bytes());
    const std::uint64_t count = (image.size() + c - 1) / c;
    if (count > std::numeric_limits<std::uint32_t>::max()) {
      co_return std::unexpected(detail::invalid_log("checkpoint chunk count overflow"));
    }
    // The initialisers follow the member order of Pointer, digest first, not the order of its
    // encoding.
    Pointer next{digest, anchor, *revision, image.size(), term_, static_cast<std::uint32_t>(count)};
    const std::string id = next.id();
    for (std::uint64_t k = 0; k < count; ++k) {
      const std::uint64_t from = k * c;
      const std::uint64_t to = std::min<std::uint64_t>(image.size(), from + c);
      Bytes slice(image.begin() + static_cast<std::ptrdiff_t>(from),
                  image.begin() + static_cast<std::ptrdiff_t>(to));
      auto w = co_await call<void>(
          "checkpoint write",
          service_->put_chunk(id, static_cast<std::uint32_t>(k), std::move(slice)));
      // The flag stays clear here, because no pointer names these chunks yet and the stored log is
      // unchanged.
      if (!w) co_return std::unexpected(w.error());
    }
    std::optional<Bytes> expected;
    // Expects the exact bytes of the old pointer, or no pointer at all for the first checkpoint.
    if (current) expected = current->encode();
    Bytes next_value = next.encode();
    auto outcome = co_await call<Outcome>(
        "checkpoint select",
        service_->switch_checkpoint(term_, std::move(expected), std::move(next_value)));
    // The pointer may or may not have moved, so the in-memory pointer and byte count can no longer
    // be relied on.
    if (!outcome) {
      unknown_.store(true);
      co_return std::unexpected(outcome.error());
    }
    if (outcome->kind == Outcome::Changed) {
      unknown_.store(true);
      co_return std::unexpected(
          detail::invalid_log("checkpoint pointer changed under the current writer"));
    }
    if (outcome->kind == Outcome::Fenced) {
      co_return std::unexpected(journal::fenced(term_, outcome->term));
    }
    std::map<std::uint64_t, std::uint64_t> staged;
    {
      if (!co_await mu_.lock()) co_return lock_lost();
      Held held(&mu_);
      state_.pointer = next;
      // Subtracts from the present total because appends may have run since the copy: 1000 bytes,
      // plus 200 appended meanwhile, less 700 covered, leave 500. The result stops at zero.
      state_.wal = state_.wal > chain->bytes ? state_.wal - chain->bytes : 0;
      state_.cached.reset();
      // upper_bound finds the first sequence after the anchor, so the anchor's own entry is erased
      // too.
      state_.staged.erase(state_.staged.begin(), state_.staged.upper_bound(anchor.sequence));
      // Copied so that the cleanup below runs without the lock.
      staged = state_.staged;
    }
    // The new checkpoint is already in force, so a failed cleanup is logged and the install still
    // succeeds; the next opening tries again.
    auto deferred = [](const qel_error::Error& e) {
      QEL_LOG(qel_logging::Level::Warn, "meta.log.cleanup_deferred", {"backend", S::kName},
              {"error", e.display()});
    };
    // Has to follow the switch, since recovery from the old pointer still needs these frames.
    if (auto d = co_await call<void>("cleanup", service_->delete_frames_through(anchor.sequence));
        !d) {
      deferred(d.error());
    }
    if (auto d = co_await cleanup_parts(anchor.sequence, std::move(staged)); !d)
      deferred(d.error());
    if (current) {
      // This cannot be the id just written: an equal anchor returned earlier, so the new sequence
      // is higher.
      std::string old_id = current->id();
      if (auto d = co_await call<void>("cleanup", service_->delete_chunks(std::move(old_id))); !d) {
        deferred(d.error());
      }
    }
    co_return qel_error::Status{};
  }

  // After opening, this is read and changed under mu_. `wal` counts the frame bytes after the
  // checkpoint, and `staged` names the part groups that those frames still use.
  struct State {
    std::optional<Pointer> pointer;
    std::optional<journal::RecoveredLog> cached;
    std::map<std::uint64_t, std::uint64_t> staged;
    LogTip tip;
    std::uint64_t wal = 0;
  };

  std::shared_ptr<S> service_;
  KvLogOptions options_;
  // Must stay declared before mu_, which is constructed from it, because members are initialised
  // in declaration order.
  Strand strand_;
  Duration deadline_;
  // The identity and the term are set while opening and stay fixed afterwards, so they are read
  // without the lock.
  StoreIdentity identity_;
  std::uint64_t term_ = 0;
  // Touched only on the strand.
  AsyncMutex mu_;
  State state_;
  bool installing_ = false;
  // Goes from false to true and is never reset; recovery from that state takes a new KvLog from
  // open.
  std::atomic<bool> unknown_{false};
};

}  // namespace qel::meta::store::kv_log
