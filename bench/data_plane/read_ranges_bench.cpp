// ReadRanges of a 64 MiB chunk set (16 BLAKE3 chunks of 4 MiB in 8 files
// of two) from node-b's DfsChunks service, over the node's authenticated
// transport with mutual TLS, to node-a; grants validated at a real qel-meta.
// Anchor of the same run: a stock gRPC callback service streaming the same
// bytes, in the same 8 calls of 64 KiB messages, over the same kind of
// channel. Prints MiB/s of both per mode and the ratio.
//
//   data_plane_read_bench [rounds]      default 5

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/clock/clock.h"
#include "tests/data_plane/peer_link.h"
#include "tests/data_plane/read_test_fixture.h"

namespace {

using namespace qel::data_plane_testing;

constexpr std::size_t kChunk = 4 * 1024 * 1024;
constexpr int kFiles = 8;
constexpr double kMiB = 1024.0 * 1024.0;

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  ServingNode node;
  std::string why;
  if (!node.start(QEL_META_BINARY, QEL_MAKE_CERTS, why)) {
    std::fprintf(stderr, "serving node: %s\n", why.c_str());
    return 1;
  }
  std::vector<std::vector<CommittedChunk>> files;
  auto anchor_messages = std::make_shared<std::vector<std::string>>();
  for (int f = 0; f < kFiles; ++f) {
    auto chunks = node.commit_file({pattern(kChunk, 2 * f), pattern(kChunk, 2 * f + 1)}, false);
    if (!chunks) {
      std::fprintf(stderr, "commit: %s\n", chunks.error().display().c_str());
      return 1;
    }
    files.push_back(std::move(*chunks));
  }
  // The anchor sends one file's bytes per call, in 64 KiB messages.
  for (const auto& c : files[0])
    for (std::size_t at = 0; at < c.bytes.size(); at += 65536)
      anchor_messages->emplace_back(reinterpret_cast<const char*>(c.bytes.data()) + at, 65536);
  auto service = node.service();
  const Pki pki{node.root() + "/pki"};
  const std::string path(qel::node::rpc::data::kReadRangesPath);

  // The router alone: the same 64 KiB messages pushed into the reply stream
  // by a blocking-pool producer, as ReadRanges does, without reads or grants.
  auto runtime = qel::node::runtime::Runtime::create({qel::node::runtime::Kind::MultiThread, 2});
  if (!runtime) return 1;
  const auto handle = runtime->handle();
  std::vector<qel::node::rpc::data::Method> router_only;
  router_only.push_back(
      {"/bench.Router/Stream",
       qel::node::rpc::data::ServerStreamHandler(
           [handle, anchor_messages](qel::node::rpc::data::CallInfo, qel::node::rpc::data::Message,
                                     std::shared_ptr<qel::node::rpc::data::StreamSink> sink) {
             (void)handle.spawn_blocking([sink, anchor_messages] {
               for (const auto& m : *anchor_messages) {
                 qel::node::rpc::data::Slice slice{
                     anchor_messages,
                     std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(m.data()),
                                                   m.size())};
                 if (!sink->push(qel::node::rpc::data::Message{{slice}})) return;
               }
               sink->finish(std::nullopt);
             });
           }),
       4});

  std::printf("%-22s %12s %12s %8s %14s\n", "mode", "ReadRanges", "anchor", "ratio", "router only");
  for (const bool encrypted : {true, false}) {
    PeerLink subject, anchor, routed;
    if (!routed.start(router_only, pki.tls("node-b", encrypted), pki.tls("node-a", encrypted),
                      why) ||
        !subject.start(qel::node::rpc::data::dfs_chunks_read_methods(service),
                       pki.tls("node-b", encrypted), pki.tls("node-a", encrypted), why) ||
        !anchor.start_anchor(anchor_messages, pki.tls("node-b", encrypted),
                             pki.tls("node-a", encrypted), why)) {
      std::fprintf(stderr, "link: %s\n", why.c_str());
      return 1;
    }
    double subject_s = 0, anchor_s = 0, routed_s = 0;
    std::uint64_t subject_bytes = 0, anchor_bytes = 0;
    // Round 0 warms both paths up and is not counted.
    for (int round = 0; round <= rounds; ++round) {
      std::vector<std::string> requests;
      for (auto& chunks : files) {
        if (auto fresh = node.regrant(chunks); !fresh) {
          std::fprintf(stderr, "grants: %s\n", fresh.error().display().c_str());
          return 1;
        }
        qel::node::rpc::data::DfsReadRangesRequest r;
        r.read_id = "bench-" + std::to_string(round);
        r.attempt_id = "1";
        r.file_version_id = chunks[0].file_version_id;
        r.layout_root_id = chunks[0].layout_root_id;
        for (std::uint32_t i = 0; i < chunks.size(); ++i) {
          qel::node::rpc::data::DfsChunkReadOp op;
          op.operation_index = i;
          op.chunk_id = chunks[i].chunk_id;
          op.length = kChunk;
          op.source_copy_id = chunks[i].copy_id;
          op.grant = chunks[i].grant;
          r.operations.push_back(std::move(op));
        }
        requests.push_back(qel::node::rpc::data::encode_read_ranges_request(r));
      }
      // One call of each kind in turn, so that the load of the machine
      // weighs on all three alike.
      for (const auto& req : requests) {
        auto t = std::chrono::steady_clock::now();
        auto a = call_server_stream(anchor.channel(), "/bench.Anchor/Stream", req, {}, false);
        const double anchor_call = seconds_since(t);
        t = std::chrono::steady_clock::now();
        auto r = call_server_stream(routed.channel(), "/bench.Router/Stream", "", {}, false);
        const double routed_call = seconds_since(t);
        t = std::chrono::steady_clock::now();
        auto d = call_server_stream(subject.channel(), path, req, {{"x-qel-read-crc-mode", "both"}},
                                    false);
        const double subject_call = seconds_since(t);
        if (a.code != 0 || r.code != 0 || d.code != 0) {
          std::fprintf(stderr, "call failed: %d %d %d %s\n", a.code, r.code, d.code,
                       d.message.c_str());
          return 1;
        }
        if (round == 0) continue;
        anchor_s += anchor_call;
        anchor_bytes += a.bytes;
        routed_s += routed_call;
        subject_s += subject_call;
        subject_bytes += d.bytes;
      }
    }
    const double s = subject_bytes / kMiB / subject_s, a = anchor_bytes / kMiB / anchor_s;
    const double routed_rate = anchor_bytes / kMiB / routed_s;
    std::printf("%-22s %9.1f MiB/s %9.1f MiB/s %7.2fx %8.1f MiB/s\n",
                encrypted ? "mTLS encrypted" : "mTLS authentication", s, a, s / a, routed_rate);
  }

  // Where a round's time goes outside the transport: the verified local
  // reads of the 64 MiB through the peer reader, and the authorisation of
  // the 8 batches at the metadata server (a fresh authoriser: no cache).
  auto reader = node.store()->peer_reader();
  double read_s = 0, auth_s = 0;
  for (int round = 0; round < rounds; ++round) {
    auto t = std::chrono::steady_clock::now();
    for (const auto& chunks : files)
      for (const auto& c : chunks) {
        auto payload = reader->read_peer_range_until(
            c.chunk_id, 0, kChunk, std::chrono::steady_clock::now() + std::chrono::seconds(5),
            qel::config::DfsReadCrcMode::Both);
        if (!payload || payload->length != kChunk) {
          std::fprintf(stderr, "local read failed\n");
          return 1;
        }
      }
    read_s += seconds_since(t);
    auto authz = node.authorizer();
    t = std::chrono::steady_clock::now();
    for (auto& chunks : files) {
      (void)node.regrant(chunks);
      qel::node::rpc::data::DfsReadRangesRequest r;
      r.read_id = "stage";
      r.attempt_id = "1";
      r.file_version_id = chunks[0].file_version_id;
      r.layout_root_id = chunks[0].layout_root_id;
      for (std::uint32_t i = 0; i < chunks.size(); ++i)
        r.operations.push_back(
            {i, chunks[i].chunk_id, 0, kChunk, 0, chunks[i].copy_id, chunks[i].grant});
      if (!authz->authorize("node-a", r)) {
        std::fprintf(stderr, "authorisation failed\n");
        return 1;
      }
    }
    auth_s += seconds_since(t);
  }
  const double per_round = 64.0;
  std::printf("stage: verified local reads %.1f ms per 64 MiB (%.1f MiB/s)\n",
              read_s * 1000 / rounds, per_round * rounds / read_s);
  std::printf("stage: grant lookups and authorisation %.1f ms per 8 batches\n",
              auth_s * 1000 / rounds);
  return 0;
}
