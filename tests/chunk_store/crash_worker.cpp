// Persists batches of chunks into a store from several threads until it is
// killed, writing one line per acknowledged chunk id to standard output only
// after its batch was acknowledged.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "src/node/chunk/store.h"

using namespace qel::node::chunk;

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto opened = LocalChunkStore::open(argv[1], "crash-node");
  if (!opened) {
    std::fprintf(stderr, "open failed: %s\n", opened.error().message().c_str());
    return 3;
  }
  auto store = *opened;
  qel::dfs::ReplicaTarget target;
  target.node_id = "crash-node";
  target.device = *store->device_descriptor();
  target.device.catalog_revision = 0;
  const unsigned seed = static_cast<unsigned>(std::stoul(argv[2]));
  std::mutex out_mu;
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(seed * 16 + t);
      for (std::uint64_t n = 0; !failed; ++n) {
        std::vector<staged::StagedChunk> batch;
        const int count = 1 + static_cast<int>(rng() % 4);
        for (int i = 0; i < count; ++i) {
          std::vector<std::uint8_t> body(1024 + rng() % 16384);
          for (auto& b : body) b = static_cast<std::uint8_t>(rng());
          auto bytes = write_buffer::SharedChunkBytes::adopt(std::move(body));
          if (rng() % 2) {
            batch.push_back(staged::StagedChunk::from_shared("crash", std::move(bytes)));
          } else {
            batch.push_back(*staged::StagedChunk::from_shared_crc32c("crash", std::move(bytes)));
          }
        }
        auto acks = store->persist_batch_kind(batch, target, 0, 0, 0);
        if (!acks) {
          std::fprintf(stderr, "persist failed: %s\n", acks.error().message().c_str());
          failed = true;
          return;
        }
        std::string lines;
        for (const auto& a : *acks) lines += a.chunk_id.str() + "\n";
        std::lock_guard lock(out_mu);
        if (::write(1, lines.data(), lines.size()) < 0) return;
      }
    });
  }
  for (auto& t : threads) t.join();
  return 1;
}
