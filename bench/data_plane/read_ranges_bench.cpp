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
#include "tests/data_plane/read_fixture.h"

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

  std::printf("%-22s %12s %12s %8s\n", "mode", "ReadRanges", "anchor", "ratio");
  for (const bool encrypted : {true, false}) {
    PeerLink subject, anchor;
    if (!subject.start(qel::node::rpc::data::dfs_chunks_read_methods(service),
                       pki.tls("node-b", encrypted), pki.tls("node-a", encrypted), why) ||
        !anchor.start_anchor(anchor_messages, pki.tls("node-b", encrypted),
                             pki.tls("node-a", encrypted), why)) {
      std::fprintf(stderr, "link: %s\n", why.c_str());
      return 1;
    }
    double subject_s = 0, anchor_s = 0;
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
      auto t = std::chrono::steady_clock::now();
      std::uint64_t got = 0;
      for (const auto& req : requests) {
        auto reply = call_server_stream(anchor.channel(), "/bench.Anchor/Stream", req, {}, false);
        if (reply.code != 0) {
          std::fprintf(stderr, "anchor: %d %s\n", reply.code, reply.message.c_str());
          return 1;
        }
        got += reply.bytes;
      }
      if (round > 0) {
        anchor_s += seconds_since(t);
        anchor_bytes += got;
      }
      t = std::chrono::steady_clock::now();
      got = 0;
      for (const auto& req : requests) {
        auto reply = call_server_stream(subject.channel(), path, req,
                                        {{"x-qel-read-crc-mode", "both"}}, false);
        if (reply.code != 0) {
          std::fprintf(stderr, "ReadRanges: %d %s\n", reply.code, reply.message.c_str());
          return 1;
        }
        got += reply.bytes;
      }
      if (round > 0) {
        subject_s += seconds_since(t);
        subject_bytes += got;
      }
    }
    const double s = subject_bytes / kMiB / subject_s, a = anchor_bytes / kMiB / anchor_s;
    std::printf("%-22s %9.1f MiB/s %9.1f MiB/s %7.2fx\n",
                encrypted ? "mTLS encrypted" : "mTLS authentication", s, a, s / a);
  }
  return 0;
}
