// 4 KiB random reads of one committed DFS file of a real qel-node: through
// the local API's shared ring at queue depth 1 and 32, next to 4 KiB reads
// of the same file through the node's DFS FUSE mount (queue depth 1,
// O_DIRECT so that each read reaches the node, and buffered) and plain
// pread of a local copy, all in one run.
//
//   local_api_bench [file_mib [seconds_per_phase]]   default 16 MiB, 3 s
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/clock/clock.h"
#include "tests/dfs_backend/node_mount.h"
#include "tests/local_api/session.h"

namespace {

namespace lt = qel::local_testing;
using Clock = std::chrono::steady_clock;

// Failed operations count in ops_per_s as well as in errors, so a rate only means something when
// errors is 0. A file or buffer that can't be set up gives a rate of 0 with one error.
struct Rate {
  double ops_per_s = 0;
  std::uint64_t errors = 0;
};

// Offsets of 4 KiB blocks in a fixed pseudo-random order.
struct Offsets {
  // The seed must not be zero, since the shifts and xors in next() would then yield zero forever.
  // Each measurement starts from this same seed and so walks the same sequence of offsets.
  std::uint64_t blocks, x = 88172645463325252ull;
  std::uint64_t next() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // The remainder picks a whole block, so offsets are 4 KiB aligned, as O_DIRECT needs, and a
    // full read still fits at the end. With 4096 blocks the largest offset is 4095 * 4096.
    return (x % blocks) * 4096;
  }
};

// Each step returns the operations it finished and how many of them failed. The deadline is only
// checked between steps, so the last one may overrun; the rate therefore divides by the time that
// really passed.
template <class Step>
Rate timed(double seconds, Step step) {
  const auto& clock = *qel::clock::system_clock();
  const auto start = clock.steady_now();
  const auto until =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::uint64_t ops = 0, errors = 0;
  while (clock.steady_now() < until) {
    auto [n, bad] = step();
    ops += n;
    errors += bad;
  }
  const double s = std::chrono::duration<double>(clock.steady_now() - start).count();
  return Rate{ops / s, errors};
}

Rate pread_rate(const std::string& path, int flags, std::uint64_t blocks, double seconds) {
  const int f = ::open(path.c_str(), O_RDONLY | flags);
  if (f < 0) return Rate{0, 1};
  void* buf = nullptr;
  // O_DIRECT needs an aligned buffer; the buffered runs use the same one to stay comparable.
  if (::posix_memalign(&buf, 4096, 4096) != 0) return Rate{0, 1};
  std::memset(buf, 0, 4096);
  Offsets off{blocks};
  auto r = timed(seconds, [&] {
    const ssize_t n = ::pread(f, buf, 4096, static_cast<off_t>(off.next()));
    return std::pair<std::uint64_t, std::uint64_t>{1, n == 4096 ? 0 : 1};
  });
  ::close(f);
  std::free(buf);
  return r;
}

// Keeps up to depth reads in flight, refilling after each wait. Depth must stay within the 32
// buffer slots that submit cycles through.
Rate ring_rate(lt::Session& s, std::uint32_t depth, std::uint64_t blocks, double seconds) {
  Offsets off{blocks};
  std::uint64_t in_flight = 0, user = 0;
  auto submit = [&] {
    // Request 33 takes slot 1, whose buffer starts at byte 64 + 4096 = 4160 of the iov.
    const std::uint64_t slot = user % 32;
    s.ring->submit({1, s.reg_id, 4096, off.next(), 64 + slot * 4096, user++}, false);
    ++in_flight;
  };
  // Fault the iov in before timing.
  std::memset(s.iov->base + 64, 0, 32 * 4096);
  auto r = timed(seconds, [&] {
    // One doorbell for every refill of the queue.
    if (in_flight < depth) {
      while (in_flight < depth) submit();
      s.ring->ring_doorbell();
    }
    auto done = s.ring->wait(1, std::chrono::seconds(10));
    std::uint64_t bad = 0;
    for (const auto& c : done) bad += c.result == 4096 ? 0 : 1;
    // Only the finished reads are replaced: if 5 of 32 complete, 27 remain and the next step
    // submits 5.
    in_flight -= done.size();
    return std::pair<std::uint64_t, std::uint64_t>{done.size(), bad};
  });
  // Drain what is still in flight.
  while (in_flight > 0) {
    // The rate is already fixed, so these completions don't count. They must be collected because
    // the next run shares the session's ring but starts its own in_flight at zero, and late
    // arrivals would upset its count.
    auto done = s.ring->wait(in_flight, std::chrono::seconds(10));
    // An empty wait ends the drain, which would otherwise loop for as long as a read stayed
    // unanswered.
    if (done.empty()) break;
    in_flight -= done.size();
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 16;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 3.0;
  std::printf("build type: %s\n", QEL_BENCH_BUILD_TYPE);
  qel::dfs_testing::DfsCluster cluster(QEL_META_BIN, QEL_NODE_BIN, QEL_MAKE_CERTS, 1);
  if (!cluster.error().empty()) {
    std::printf("DFS cluster did not start: %s\n", cluster.error().c_str());
    return 1;
  }
  // A MiB holds 256 blocks of 4 KiB, so the default 16 MiB gives 4096.
  const std::uint64_t blocks = mib * 256;
  const std::string file = cluster.mount(0) + "/bench-file";
  const std::string local = cluster.dir() + "/local-copy";
  {
    std::vector<char> chunk(1 << 20);
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 31);
    for (const std::string& p : {file, local}) {
      const int f = ::open(p.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
      for (std::uint64_t i = 0; i < mib; ++i) {
        if (::write(f, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
          std::printf("writing %s failed\n", p.c_str());
          return 1;
        }
      }
      // A failed commit of the DFS file shows up here, after every write has succeeded, and the
      // reads below need the committed file.
      if (::close(f) != 0) {
        std::printf("closing %s failed (commit)\n", p.c_str());
        return 1;
      }
    }
  }
  const auto& m = cluster.mount(0);
  // The socket lies beside the mount directory: a mount at /a/b/mnt gives /a/b/local.sock.
  const std::string socket = m.substr(0, m.rfind('/')) + "/local.sock";
  auto stub = lt::pb::DfsLocalData::NewStub(
      ::grpc::CreateChannel("unix:" + socket, ::grpc::InsecureChannelCredentials()));
  lt::Session s(*stub, cluster.dir() + "/broker", "/bench-file", 4096, 32, 64, 0, "default");
  if (!s.error.empty()) {
    std::printf("local API session failed: %s\n", s.error.c_str());
    return 1;
  }

  // The phases run one after another, so none competes with another for the node or the disk.
  const Rate plain = pread_rate(local, 0, blocks, seconds);
  const Rate fuse_direct = pread_rate(file, O_DIRECT, blocks, seconds);
  const Rate fuse_buffered = pread_rate(file, 0, blocks, seconds);
  const Rate ring1 = ring_rate(s, 1, blocks, seconds);
  const Rate ring32 = ring_rate(s, 32, blocks, seconds);
  std::printf("\n4 KiB random reads of a committed %llu MiB DFS file (reads/s, errors)\n",
              static_cast<unsigned long long>(mib));
  auto row = [](const char* name, const Rate& r) {
    std::printf("%-36s %12.0f %8llu\n", name, r.ops_per_s,
                static_cast<unsigned long long>(r.errors));
  };
  row("anchor: plain pread, local file", plain);
  row("FUSE mount, QD1, O_DIRECT", fuse_direct);
  row("FUSE mount, QD1, buffered", fuse_buffered);
  row("local API ring, QD1", ring1);
  row("local API ring, QD32", ring32);
  // The O_DIRECT rate is 0 when that open fails; the buffered rate then serves as the base. If
  // both are 0 the ratio is left out, as it would divide by zero.
  const double base = fuse_direct.ops_per_s > 0 ? fuse_direct.ops_per_s : fuse_buffered.ops_per_s;
  if (base > 0) std::printf("ring QD32 / FUSE QD1: %.2fx (goal >= 5x)\n", ring32.ops_per_s / base);
  if (!cluster.stop()) std::printf("the DFS node did not drain cleanly\n");
  return 0;
}
