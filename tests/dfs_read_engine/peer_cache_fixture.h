// An in-process peer cache over a real chunk store of its own: a streamed
// object becomes a ready entry only when the store accepts it under the
// object's content-addressed identity; one fill flight per object, whose
// joiners wait for its leader; switches to refuse operations, stream
// allowances or everything ("stopped").
#pragma once

#include <condition_variable>
#include <set>

#include "src/node/chunk/staged.h"
#include "src/node/read/engine/peer_cache.h"
#include "tests/dfs_read_engine/fixture.h"

namespace qel::node::read::testing {

namespace pc = qel::node::read::engine::peer_cache;

class TestPeerCache final : public pc::DiskPeerCache {
 public:
  // The namespace is a parameter so that a test can give one that differs from the engine's.
  explicit TestPeerCache(std::string ns = kNamespace, std::uint64_t task_limit = 4)
      : ns_(std::move(ns)), limit_(task_limit), node_("cache-disk") {}

  const std::string& namespace_id() const override { return ns_; }
  std::shared_ptr<ck::outboard::OutboardBudget> outboard_budget() const override {
    return outboard;
  }
  std::uint64_t fetch_task_limit() const override { return limit_; }

  // The store itself is the only record of readiness: an object is ready when it can be opened for
  // range reads, and an open that fails for whatever reason counts as not ready.
  rd::Result<bool> try_contains_ready(const qel::dfs::ChunkObject& object) override {
    if (auto s = running(); !s) return std::unexpected(s.error());
    return node_.store->open_for_range_reads(object.id.str()).has_value();
  }
  // Stopped gives an error, a flight already running gives an empty optional, and otherwise the
  // caller gets the leader. The insert under the mutex decides between callers that race for the
  // same object.
  rd::Result<std::optional<std::unique_ptr<pc::OwnedFillLeader>>> try_fill_flight(
      const qel::dfs::ChunkObject& object) override {
    if (auto s = running(); !s) return std::unexpected(s.error());
    std::lock_guard lock(mu_);
    if (!flights_.insert(object.id.str()).second) {
      return std::optional<std::unique_ptr<pc::OwnedFillLeader>>{};
    }
    ++flights_led;
    return std::optional<std::unique_ptr<pc::OwnedFillLeader>>(
        std::make_unique<Leader>(*this, object.id.str()));
  }
  // Blocks the calling thread. The join is counted and announced first, so await_join can return
  // while the flight is still running. With no flight running this returns at once with the last
  // recorded outcome, or NoResult; a flight that outlasts 5 s gives NoResult too. Stopping the
  // cache does not end the wait.
  rd::Result<pc::FillOutcome> wait_flight(const qel::dfs::ChunkObject& object) override {
    std::unique_lock lock(mu_);
    ++joins;
    cv_.notify_all();
    if (!cv_.wait_for(lock, 5s, [&] { return !flights_.count(object.id.str()); })) {
      return pc::FillOutcome::NoResult;
    }
    auto it = outcomes_.find(object.id.str());
    return it == outcomes_.end() ? pc::FillOutcome::NoResult : it->second;
  }
  // False means there is no entry and the caller may fetch; an error means that an entry exists
  // but could not be read in full.
  rd::Result<bool> read_cached(const qel::dfs::ChunkObject& object, std::uint64_t offset,
                               std::span<std::uint8_t> out) override {
    if (auto s = running(); !s) return std::unexpected(s.error());
    auto reader = node_.store->open_for_range_reads(object.id.str());
    if (!reader) return false;
    auto n = (*reader)->read_at(offset, out);
    if (!n) return std::unexpected(n.error());
    if (*n != out.size()) {
      return qel_error::fail(qel_error::code::NODE_TRANSFER_CORRUPT_DATA, "short cached entry");
    }
    return true;
  }
  // An empty optional is a refusal, whereas a stopped cache is an error. The token handed out is a
  // placeholder, and nothing here tracks how long it is kept.
  rd::Result<std::optional<pc::CacheOperation>> operation_mode() override {
    if (auto s = running(); !s) return std::unexpected(s.error());
    if (refuse_operations) return std::optional<pc::CacheOperation>{};
    return std::optional<pc::CacheOperation>(std::make_shared<int>(0));
  }
  rd::Result<std::unique_ptr<pc::PeerStreamSink>> try_begin_stream(
      const qel::dfs::ChunkObject& object) override {
    if (auto s = running(); !s) return std::unexpected(s.error());
    // A null sink inside a success tells the caller there is no allowance, which is not an error.
    if (no_stream_allowance) return std::unique_ptr<pc::PeerStreamSink>{};
    return std::unique_ptr<pc::PeerStreamSink>(std::make_unique<Sink>(*this, object));
  }
  void count_event(std::string_view label) override {
    std::lock_guard lock(mu_);
    events.emplace_back(label);
  }

  // Puts the chunk in the cache as a ready entry.
  void hold(const ck::staged::StagedChunk& chunk) { node_.hold(chunk); }
  bool holds(const std::string& id) { return node_.store->open_for_range_reads(id).has_value(); }
  bool flight_running(const std::string& id) {
    std::lock_guard lock(mu_);
    return flights_.count(id) != 0;
  }
  std::optional<pc::FillOutcome> outcome_of(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = outcomes_.find(id);
    if (it == outcomes_.end()) return std::nullopt;
    return it->second;
  }
  std::size_t count(std::string_view label) {
    std::lock_guard lock(mu_);
    return std::count(events.begin(), events.end(), label);
  }
  // Waits until a reader has joined a flight.
  bool await_join(int n) {
    // The count of joins never goes down, so n is counted from the construction of the cache and
    // not from this call.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return joins >= n; });
  }

  std::shared_ptr<ck::outboard::OutboardBudget> outboard =
      ck::outboard::OutboardBudget::create(64 * 1048576, 2ms);
  // The switches are atomic because tests may flip them while reads run on other threads. This one
  // does not affect joiners or leaders already handed out, which can still finish their flight.
  std::atomic<bool> stopped{false};
  std::atomic<bool> refuse_operations{false};
  std::atomic<bool> no_stream_allowance{false};
  std::atomic<int> flights_led{0};
  // Changed under the mutex, as are the events below; the helpers above take the lock, so use them
  // while reads may be running.
  int joins = 0;
  std::vector<std::string> events;

 private:
  rd::Status running() const {
    if (stopped) return qel_error::fail(qel_error::code::IO_UNAVAILABLE, "Peer cache is stopped");
    return {};
  }
  // The flight is removed and its outcome stored under one lock, so a joiner that finds the flight
  // gone also finds the outcome. The notification follows the unlock, so woken threads need not
  // wait for this one.
  void finish(const std::string& id, pc::FillOutcome outcome) {
    {
      std::lock_guard lock(mu_);
      flights_.erase(id);
      outcomes_[id] = outcome;
    }
    cv_.notify_all();
  }

  // Ends its flight exactly once. A leader dropped without finishing records NoResult, which frees
  // its joiners without the 5 s timeout. It holds a plain reference, so the cache has to outlive
  // it.
  class Leader final : public pc::OwnedFillLeader {
   public:
    Leader(TestPeerCache& cache, std::string id) : cache_(cache), id_(std::move(id)) {}
    ~Leader() override {
      if (!done_) cache_.finish(id_, pc::FillOutcome::NoResult);
    }
    void finish(pc::FillOutcome outcome) override {
      // The first outcome stands. A second call could overwrite it or end a later flight for the
      // same object.
      if (done_) return;
      done_ = true;
      cache_.finish(id_, outcome);
    }

   private:
    TestPeerCache& cache_;
    std::string id_;
    bool done_ = false;
  };

  // Gathers the stream in memory. Nothing reaches the store before commit, so a sink that is
  // dropped midway leaves no partial entry.
  class Sink final : public pc::PeerStreamSink {
   public:
    Sink(TestPeerCache& cache, qel::dfs::ChunkObject object)
        : cache_(cache), object_(std::move(object)) {}
    rd::Status write(std::span<const std::uint8_t> bytes) override {
      // Checked before appending, so a refused write changes nothing: with 65000 of 65536 bytes
      // held, 600 more would make 65600 and are refused. A stream that is too short is caught only
      // by commit.
      if (bytes_.size() + bytes.size() > object_.length) {
        return qel_error::fail(qel_error::code::NODE_TRANSFER_INVALID, "stream exceeds object");
      }
      bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
      return {};
    }
    // The proof is not consulted; the identity is worked out again from the bytes themselves. They
    // are moved out here, so a sink can be committed once.
    rd::Result<pc::FillOutcome> commit(const rd::VerifiedObjectProof&) override {
      auto staged = ck::staged::StagedChunk::from_shared(
          "gen-1", ck::write_buffer::SharedChunkBytes::adopt(std::move(bytes_)));
      if (!(staged.object == object_)) {
        return qel_error::fail(qel_error::code::NODE_TRANSFER_CORRUPT_DATA,
                               "streamed entry differs from its object");
      }
      // Makes the entry ready but does not end the flight, which remains the leader's job.
      cache_.hold(staged);
      return pc::FillOutcome::Filled;
    }

   private:
    TestPeerCache& cache_;
    qel::dfs::ChunkObject object_;
    std::vector<std::uint8_t> bytes_;
  };

  std::string ns_;
  std::uint64_t limit_;
  Node node_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Objects with a flight in progress. The outcomes below outlive their flights, and the next
  // flight for the same object replaces them.
  std::set<std::string> flights_;
  std::map<std::string, pc::FillOutcome> outcomes_;
};

}  // namespace qel::node::read::testing
