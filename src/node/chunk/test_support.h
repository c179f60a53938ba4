// Fixtures of the chunk store tests: a private temporary directory, staged
// chunks from bytes and a replica target naming a store.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "src/node/chunk/store.h"

namespace qel::node::chunk::testing {

// The shift is done in int and then widened, so MiB multiplies as a 64-bit value: 64 * MiB is
// 67108864.
inline constexpr std::uint64_t MiB = 1 << 20;

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so the template must be a writable array; path_
    // copies the result before the array goes out of scope.
    char tmpl[] = "/tmp/qel-chunk-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The i >> 9 term shifts the sequence by one every 512 bytes, so blocks do not simply repeat: with
// seed 1, byte 0 is 31 and byte 512 is 32.
inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = static_cast<std::uint8_t>(seed * 31 + i * 7 + (i >> 9));
  return v;
}

inline staged::StagedChunk blake3_chunk(std::size_t n, std::uint8_t seed) {
  return staged::StagedChunk::from_shared("gen-1",
                                          write_buffer::SharedChunkBytes::adopt(pattern(n, seed)));
}

inline staged::StagedChunk crc_chunk(std::size_t n, std::uint8_t seed) {
  return *staged::StagedChunk::from_shared_crc32c(
      "gen-1", write_buffer::SharedChunkBytes::adopt(pattern(n, seed)));
}

inline qel::dfs::ReplicaTarget target_of(const LocalChunkStore& store) {
  qel::dfs::ReplicaTarget t;
  t.node_id = store.node_identity();
  t.node_epoch = 9;
  t.device = *store.device_descriptor();
  t.device.catalog_revision = 0;
  return t;
}

// Truncates an existing file and rewrites it under the same path, which lets a test damage a
// stored body or sidecar.
inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline mode_t mode_of(const std::string& path) {
  struct stat st;
  // lstat reports on a symlink itself, and a path that cannot be examined yields 0.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace qel::node::chunk::testing
