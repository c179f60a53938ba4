// Fixtures of the read engine tests: nodes with real chunk stores of their
// own, an in-process transport that serves peer range reads from those
// stores with fault injection (down, corrupting, slow peers), and a source
// provider that answers like the metadata server and counts its calls.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/blake3/blake3.h"
#include "lib/clock/clock.h"
#include "lib/crc/crc32c.h"
#include "src/node/call_deadline/call_deadline.h"
#include "src/node/chunk/outboard_budget.h"
#include "src/node/chunk/store.h"
#include "src/node/chunk/test_support.h"
#include "src/node/read/activity.h"
#include "src/node/read/engine/engine.h"
#include "src/node/read/engine/local_store.h"

namespace qel::node::read::testing {

namespace rd = qel::node::read::engine;
namespace ck = qel::node::chunk;
using namespace std::chrono_literals;

inline constexpr const char* kNamespace = "ns-1";
inline constexpr const char* kSelf = "node-self";
inline constexpr const char* kVersion = "fv-1";
inline constexpr const char* kRoot = "root-1";
inline constexpr std::uint64_t kEpoch = 7;

enum class PeerMode { Ok, Down, Corrupt, Slow, Decline };

struct Node {
  explicit Node(std::string node_id) : id(std::move(node_id)) {
    store = *ck::LocalChunkStore::open(dir.sub("dfs"), id);
  }
  // Persists the chunk as a durable copy.
  void hold(const ck::staged::StagedChunk& chunk) {
    auto ack = store->persist(chunk, ck::testing::target_of(*store), 1, 1);
    EXPECT_TRUE(ack) << (ack ? "" : ack.error().message());
  }
  std::string id;
  ck::testing::TempDir dir;
  std::shared_ptr<ck::LocalChunkStore> store;
  std::atomic<PeerMode> mode{PeerMode::Ok};
  std::atomic<int> calls{0};
  std::atomic<int> streams{0};  // whole-object streams served
};

// Serves every op from the peer's own store: the peer sends the bytes with
// their CRC32C; a corrupting peer flips a byte after the CRC was taken. The
// bytes land in the target before the check, as a streaming transport's
// would, so the engine must not rely on a failed target.
class TestTransport final : public rd::ChunkTransfer {
 public:
  explicit TestTransport(bool native) : native_(native) {}

  void add(std::shared_ptr<Node> node) { nodes_[node->id] = std::move(node); }
  std::function<void()> on_read;  // runs inside every peer read

  rd::Status read_ranges(const rd::PeerReadBatch& request,
                         std::span<std::uint8_t> target) override {
    if (auto v = request.validate(target.size(), *qel::clock::system_clock()); !v) return v;
    if (on_read) on_read();
    auto& node = *nodes_.at(request.ops.front().candidate.location.node()->node_id);
    ++node.calls;
    switch (node.mode.load()) {
      case PeerMode::Down:
        return qel_error::fail(qel_error::code::NODE_TRANSFER_UNAVAILABLE, "test peer is down");
      case PeerMode::Slow: {
        const auto until =
            call_deadline::current().value_or(qel::clock::system_clock()->steady_now() + 2s);
        while (qel::clock::system_clock()->steady_now() < until) std::this_thread::sleep_for(1ms);
        return qel_error::fail(qel_error::code::CLIENT_DEADLINE_EXCEEDED, "test peer too slow");
      }
      default:
        break;
    }
    for (const auto& r : request.ops) {
      auto reader = node.store->open_for_range_reads(r.op.chunk_id);
      if (!reader) return std::unexpected(reader.error());
      auto frame = target.subspan(r.op.output_offset, r.op.length);
      auto n = (*reader)->read_at(r.op.chunk_offset, frame);
      if (!n || *n != frame.size()) {
        return qel_error::fail(qel_error::code::NODE_TRANSFER_CORRUPT_DATA, "test peer short read");
      }
      const std::uint32_t sent = qel::crc::crc32c(frame);
      if (node.mode.load() == PeerMode::Corrupt) frame[frame.size() / 2] ^= 0x5a;
      if (qel::crc::crc32c(frame) != sent) {
        return qel_error::fail(qel_error::code::NODE_TRANSFER_CORRUPT_DATA,
                               "test peer frame CRC32C mismatch");
      }
    }
    return {};
  }
  rd::Status read_crc32c_range(const rd::PeerReadBatch& request, const qel::dfs::ChunkObject&,
                               std::span<std::uint8_t> target) override {
    return read_ranges(request, target);
  }
  bool supports_async_native_read() const override { return native_; }
  bool supports_verified_object_sink() const override { return object_sink; }
  bool object_sink = false;

  // Streams the whole object from the peer's store in 64 KiB pieces and
  // checks it against its identity, as a verifying transport would: a
  // corrupting peer's stream fails with NODE_TRANSFER_CORRUPT_DATA after
  // its bytes reached the sink; a slow peer streams nothing until the
  // control stops it (or 2 s pass); a declining peer answers declined.
  rd::Result<rd::ObjectStreamOutcome> try_read_verified_object_to_sink(
      const rd::PeerReadBatch& request, const qel::dfs::ChunkObject& object,
      rd::ObjectStreamSink& sink, const rd::ObjectFetchControl& control, std::uint64_t) override {
    if (auto v = rd::validate_verified_peer_object_request(request, object, object.length,
                                                           *qel::clock::system_clock());
        !v) {
      return std::unexpected(v.error());
    }
    if (on_stream) on_stream();
    auto& node = *nodes_.at(request.ops.front().candidate.location.node()->node_id);
    ++node.streams;
    switch (node.mode.load()) {
      case PeerMode::Down:
        return qel_error::fail(qel_error::code::NODE_TRANSFER_UNAVAILABLE, "test peer is down");
      case PeerMode::Slow: {
        const auto until = qel::clock::system_clock()->steady_now() + 2s;
        while (qel::clock::system_clock()->steady_now() < until) {
          if (auto c = control.check(); !c) return std::unexpected(c.error());
          std::this_thread::sleep_for(1ms);
        }
        return qel_error::fail(qel_error::code::CLIENT_DEADLINE_EXCEEDED, "test peer too slow");
      }
      case PeerMode::Decline:
        return rd::ObjectStreamOutcome{};
      default:
        break;
    }
    auto reader = node.store->open_for_range_reads(object.id.str());
    if (!reader) return std::unexpected(reader.error());
    std::vector<std::uint8_t> bytes(object.length);
    auto n = (*reader)->read_at(0, bytes);
    if (!n || *n != bytes.size()) {
      return qel_error::fail(qel_error::code::NODE_TRANSFER_CORRUPT_DATA, "test peer short read");
    }
    if (node.mode.load() == PeerMode::Corrupt) bytes[bytes.size() / 2] ^= 0x5a;
    for (std::size_t at = 0; at < bytes.size(); at += 65536) {
      const std::size_t len = std::min<std::size_t>(65536, bytes.size() - at);
      if (auto w = sink.write(std::span(bytes).subspan(at, len)); !w)
        return std::unexpected(w.error());
    }
    if (qel::blake3::hash(bytes) != object.content_digest.bytes) {
      return qel_error::fail(qel_error::code::NODE_TRANSFER_CORRUPT_DATA,
                             "test peer object does not match its identity");
    }
    return rd::ObjectStreamOutcome{rd::VerifiedObjectProof{}};
  }
  std::shared_ptr<qel::node::read::activity::ReadWorkSink> verification_metrics() const override {
    return metrics;
  }
  std::function<void()> on_stream;  // runs inside every object stream
  std::shared_ptr<qel::node::read::activity::ReadWorkSink> metrics;

 private:
  bool native_;
  std::map<std::string, std::shared_ptr<Node>> nodes_;
};

// Answers like the metadata server: for every requested chunk it knows, one
// candidate per holding node, in the order the nodes were registered.
class TestProvider final : public rd::ReadSourceProvider {
 public:
  void place(const ck::staged::StagedChunk& chunk, std::vector<std::string> nodes) {
    std::lock_guard lock(mu_);
    places_[chunk.object.id.str()] = {chunk.object, std::move(nodes)};
  }
  rd::Result<std::vector<rd::ChunkSources>> sources_for(
      const rd::DfsChunkSourcesRequest& request) override {
    {
      std::lock_guard lock(mu_);
      requests.push_back(request);
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    std::vector<rd::ChunkSources> out;
    std::lock_guard lock(mu_);
    for (const auto& id : request.chunk_ids) {
      auto it = places_.find(id);
      if (it == places_.end()) continue;
      rd::ChunkSources s;
      s.chunk_id = id;
      s.object = it->second.first;
      if (allowed) {
        s.allowed_ranges = *allowed;
      } else {
        s.allowed_ranges.push_back({0, it->second.first.length});
      }
      for (const auto& node : it->second.second) {
        rd::SourceCandidate c;
        c.location = qel::dfs::CopyLocation::Node{node, 3, "local-0", 1, 1};
        c.copy_id = "copy-" + node + "-" + id;
        c.chunk_id = id;
        c.data_endpoint = "test://" + node;
        if (external) {
          c.location = qel::dfs::CopyLocation::External{"store-1", "objects/" + id, "rev-1"};
          c.copy_id = "copy-external-" + id;
          c.data_endpoint.reset();
          c.role = qel::dfs::CopyRole::ExternalCommitted;
        }
        c.read_grant.namespace_id = qel::dfs::NamespaceId(request.namespace_id);
        c.read_grant.file_version_id = qel::dfs::FileVersionId(request.file_version_id);
        c.read_grant.layout_root_id = qel::dfs::LayoutRootId(request.layout_root_id);
        c.read_grant.caller_node_id = request.caller_id;
        c.read_grant.caller_node_epoch = grant_epoch;
        c.read_grant.expires_at_unix_ms = qel::clock::now_unix_ms() + 60000;
        c.read_grant.token = "dfs-read-v1:test";
        s.candidates.push_back(std::move(c));
      }
      out.push_back(std::move(s));
    }
    return out;
  }
  rd::Status publish_read_cache(const rd::PublishReadCacheRequest& request,
                                std::chrono::steady_clock::time_point) override {
    std::lock_guard lock(mu_);
    publications.push_back(request);
    if (forget_published) {
      return qel_error::fail(qel_error::code::IO_NOT_FOUND, "version no longer known");
    }
    return {};
  }
  rd::Status retire_read_cache(const rd::RetireReadCacheRequest& request,
                               std::chrono::steady_clock::time_point) override {
    std::lock_guard lock(mu_);
    retirements.push_back(request);
    return {};
  }
  std::size_t publication_count() const {
    std::lock_guard lock(mu_);
    return publications.size();
  }
  std::size_t calls() const {
    std::lock_guard lock(mu_);
    return requests.size();
  }

  std::vector<rd::DfsChunkSourcesRequest> requests;
  std::vector<rd::PublishReadCacheRequest> publications;
  std::vector<rd::RetireReadCacheRequest> retirements;
  bool forget_published = false;  // publication answers IO_NOT_FOUND
  bool external = false;          // candidates are external committed copies
  std::uint64_t grant_epoch = kEpoch;
  std::chrono::milliseconds delay{0};
  std::optional<std::vector<rd::AllowedRange>> allowed;  // instead of the whole chunk

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::pair<qel::dfs::ChunkObject, std::vector<std::string>>> places_;
};

// One reading node ("node-self") with its own store, its engine, peers and
// the metadata stand-in.
struct Cluster {
  explicit Cluster(bool native = false, std::uint64_t parallelism = 1,
                   std::uint64_t stripe = 262144, rd::DfsReadConfig config = {}) {
    transport = std::make_shared<TestTransport>(native);
    provider = std::make_shared<TestProvider>();
    authority = rd::LocalReadAuthority::create(kEpoch, std::nullopt);
    auto local = std::make_shared<rd::StoreChunkSource>(
        self.store, ck::outboard::OutboardBudget::create(ck::outboard::kNodeOutboardLimit, 2ms));
    auto e = rd::DfsReadEngine::create(kNamespace, kSelf, local, provider, transport, config)
                 .with_distribution(parallelism, stripe);
    engine.emplace(std::move(*e).with_read_authority(authority));
  }
  std::shared_ptr<Node> peer(const std::string& id) {
    auto n = std::make_shared<Node>(id);
    transport->add(n);
    return n;
  }
  // The chunk held by the given peers (in candidate order).
  void spread(const ck::staged::StagedChunk& chunk, std::vector<std::shared_ptr<Node>> holders) {
    std::vector<std::string> ids;
    for (auto& h : holders) {
      h->hold(chunk);
      ids.push_back(h->id);
    }
    provider->place(chunk, ids);
  }

  Node self{kSelf};
  std::shared_ptr<TestTransport> transport;
  std::shared_ptr<TestProvider> provider;
  std::shared_ptr<rd::LocalReadAuthority> authority;
  std::optional<rd::DfsReadEngine> engine;
};

// Counts the data-path work events of the engine and its fetcher; only the
// fetch events are kept.
struct FetchEvents final : qel::node::read::activity::ReadWorkSink {
  void copy(std::string_view, std::uint64_t) override {}
  void read_check(std::string_view) override {}
  void fetch_event(std::string_view e) override {
    std::lock_guard lock(mu);
    events.emplace_back(e);
  }
  std::size_t count(std::string_view e) {
    std::lock_guard lock(mu);
    return std::count(events.begin(), events.end(), e);
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return events;
  }
  std::mutex mu;
  std::vector<std::string> events;
};

inline rd::ReadBatch batch(std::vector<rd::ChunkReadOp> ops, bool versioned = true) {
  rd::ReadBatch b;
  b.layout_root_id = kRoot;
  if (versioned) b.file_version_id = kVersion;
  b.ops = std::move(ops);
  return b;
}

inline std::vector<std::uint8_t> body(const ck::staged::StagedChunk& c) {
  return {c.body.data(), c.body.data() + c.body.size()};
}

// The bytes the batch must produce in an output of `len` bytes.
inline std::vector<std::uint8_t> expected(
    const rd::ReadBatch& b, std::size_t len,
    const std::map<std::string, std::vector<std::uint8_t>>& bodies) {
  std::vector<std::uint8_t> out(len, 0);
  for (const auto& op : b.ops) {
    const auto& src = bodies.at(op.chunk_id);
    std::memcpy(out.data() + op.output_offset, src.data() + op.chunk_offset, op.length);
  }
  return out;
}

}  // namespace qel::node::read::testing
