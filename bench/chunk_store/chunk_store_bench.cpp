// Chunks persisted per second and syncs per chunk through the local chunk
// store at 1, 8 and 64 concurrent persists of 4 MiB chunks, next to a plain
// loop of one 4 MiB write plus fdatasync on the same disk; and the bytes the
// write path copies per byte written (write buffer -> staged chunk -> store).
//
// Usage: chunk_store_bench [directory on the disk, default /var/tmp] [seconds per row, default 2]

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "src/node/chunk/fs_util.h"
#include "src/node/chunk/store.h"

using namespace qel::node::chunk;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kChunk = 4 << 20;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// The anchor: write 4 MiB to a new file and fdatasync it, in a loop.
double plain_loop(const std::string& dir, double seconds) {
  std::vector<char> buf(kChunk, 'x');
  std::uint64_t n = 0;
  const auto start = Clock::now();
  while (seconds_since(start) < seconds) {
    const std::string path = dir + "/plain." + std::to_string(n);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size()) ||
        ::fdatasync(fd) != 0) {
      std::abort();
    }
    ::close(fd);
    ::unlink(path.c_str());
    ++n;
  }
  return static_cast<double>(n) / seconds_since(start);
}

qel::dfs::ReplicaTarget target_of(const LocalChunkStore& store) {
  qel::dfs::ReplicaTarget t;
  t.node_id = store.node_identity();
  t.device = *store.device_descriptor();
  t.device.catalog_revision = 0;
  return t;
}

struct Row {
  double rate;
  double syncs_per_chunk;
  double chunks_per_group;
};

Row store_rate(const std::string& dir, int callers, double seconds) {
  std::filesystem::remove_all(dir);
  auto store = *LocalChunkStore::open(dir, "bench-node");
  const auto target = target_of(*store);
  auto pool = write_buffer::WriteBufferPool::create(512ull << 20);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> done{0}, counter{0};
  std::vector<std::thread> threads;
  const std::uint64_t syncs_before = fs::sync_count();
  const auto start = Clock::now();
  for (int t = 0; t < callers; ++t) {
    threads.emplace_back([&] {
      std::vector<std::uint8_t> input(kChunk, 0x5a);
      while (!stop) {
        const std::uint64_t n = counter++;
        std::memcpy(input.data(), &n, sizeof n);
        auto b = *write_buffer::ChunkBuilder::with_native_lease(pool, kChunk, std::nullopt);
        if (!b.write_at(0, input)) std::abort();
        auto chunk = staged::StagedChunk::from_shared("bench", std::move(b).freeze());
        auto ack = store->persist(chunk, target, 0, 0);
        if (!ack) {
          std::fprintf(stderr, "persist failed: %s\n", ack.error().message().c_str());
          std::abort();
        }
        // Keep the disk from filling: the copy is not needed afterwards.
        ::unlink((store->chunks_dir() + "/" + chunk.object.id.str()).c_str());
        ++done;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  const double elapsed = seconds_since(start);
  const auto stats = store->committer_stats();
  const double chunks = static_cast<double>(done.load());
  Row r{chunks / elapsed, static_cast<double>(fs::sync_count() - syncs_before) / chunks,
        chunks / static_cast<double>(std::max<std::uint64_t>(stats.groups, 1))};
  store.reset();
  std::filesystem::remove_all(dir);
  return r;
}

// Bytes copied into write buffers per byte written, through a pooled
// builder, staging and a persist; 128 KiB writes as FUSE delivers them.
double copies_per_byte(const std::string& dir) {
  std::filesystem::remove_all(dir);
  auto store = *LocalChunkStore::open(dir, "bench-node");
  auto pool = write_buffer::WriteBufferPool::create(64ull << 20);
  std::vector<std::uint8_t> input(128 << 10);
  std::uint64_t written = 0;
  for (int c = 0; c < 16; ++c) {
    auto b = *write_buffer::ChunkBuilder::with_native_lease(pool, kChunk, std::nullopt);
    for (std::size_t off = 0; off < kChunk; off += input.size()) {
      input[0] = static_cast<std::uint8_t>(c);
      input[1] = static_cast<std::uint8_t>(off >> 17);
      written += *b.write_at(off, input);
    }
    auto chunk = staged::StagedChunk::from_shared("bench", std::move(b).freeze());
    if (!store->persist(chunk, target_of(*store), 0, 0)) std::abort();
  }
  const auto s = pool->snapshot();
  std::printf("write buffers: %llu allocations, %llu reuses for 16 chunks\n",
              static_cast<unsigned long long>(s.allocations),
              static_cast<unsigned long long>(s.reuses));
  store.reset();
  std::filesystem::remove_all(dir);
  return static_cast<double>(s.input_copy_bytes) / static_cast<double>(written);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string base = argc > 1 ? argv[1] : "/var/tmp";
  const double seconds = argc > 2 ? std::stod(argv[2]) : 2.0;
  const std::string dir = base + "/qel-chunk-bench-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const double anchor = plain_loop(dir, seconds);
  std::printf("anchor: plain 4 MiB write + fdatasync: %.1f /s (1 sync per chunk)\n", anchor);
  for (int callers : {1, 8, 64}) {
    const Row r = store_rate(dir + "/store", callers, seconds);
    std::printf(
        "store: %2d concurrent persists of 4 MiB: %7.1f chunks/s (%.2fx anchor), %.2f syncs/chunk, "
        "%.1f chunks/group\n",
        callers, r.rate, r.rate / anchor, r.syncs_per_chunk, r.chunks_per_group);
  }
  std::printf("bytes copied per byte written: %.3f\n", copies_per_byte(dir + "/copy"));
  std::filesystem::remove_all(dir);
  return 0;
}
