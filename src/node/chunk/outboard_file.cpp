/*
 * Stores encoded outboards as sidecar files and reads them back. Loading reserves budget before it
 * allocates, reads the file and hands bytes and lease to ChunkOutboard::from_encoded. Installing
 * writes a temporary file in the target directory and renames it over the final path, so readers
 * see either the old file or the complete new one; persisting also syncs the directory. Matching
 * compares a file with an outboard in small pieces and needs no lease.
 */
#include "src/node/chunk/outboard_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "src/node/chunk/fs_util.h"
#include "src/node/chunk/lifecycle.h"

namespace qel::node::chunk::outboard_file {
namespace code = qel_error::code;
using qel_error::Error;
using qel_error::Result;
using qel_error::Status;

namespace {

// Together with the process id this keeps temporary names apart between concurrent installs.
std::atomic<std::uint64_t> g_tmp_seq{0};

// "/a/b" gives "/a" and "/b" gives "/". A bare name gives an empty string, which callers report as
// an error.
std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

Error no_parent() {
  return Error::coded(code::NODE_STORAGE_INVALID, "outboard path has no parent");
}

}  // namespace

// Works byte by byte, so a multi-byte character becomes several underscores. Slashes and dots are
// replaced too, which keeps the result a single path component: "a/b.c" becomes "a_b_c.bao".
std::string sidecar_name(std::string_view chunk_id) {
  std::string out;
  out.reserve(chunk_id.size() + 4);
  for (unsigned char c : chunk_id) {
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    out.push_back(keep ? static_cast<char>(c) : '_');
  }
  out += ".bao";
  return out;
}

Error outboard_capacity() {
  return Error::coded(code::IO_CAPACITY, "outboard range working capacity exhausted");
}

Result<std::shared_ptr<outboard::ChunkOutboard>> load_outboard_file(
    const std::string& path, const qel::dfs::ChunkObject& object,
    const std::shared_ptr<outboard::OutboardBudget>& budget) {
  auto fd = QEL_TRY(fs::open_file(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(fs::last_error());
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  if (size > outboard::kMaxEncoded) {
    return std::unexpected(lifecycle::corrupt(object.id.str(), "oversized outboard"));
  }
  // Reserved at the largest size, 8,192 + 128 = 8,320 bytes, before the buffer exists;
  // from_encoded later shrinks the lease to the real charge.
  auto lease = budget->try_reserve(outboard::kMaxEncoded + 128);
  if (!lease)
    return std::unexpected(Error::coded(code::IO_CAPACITY, "outboard metadata budget exhausted"));
  std::vector<std::uint8_t> bytes;
  try {
    bytes.resize(size);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::coded(code::IO_CAPACITY, "outboard allocation refused"));
  }
  const std::size_t got = QEL_TRY(fs::pread_full(fd.get(), bytes, 0));
  struct stat st2;
  if (::fstat(fd.get(), &st2) != 0) return std::unexpected(fs::last_error());
  // Catches a file that was cut or extended while it was being read.
  if (got != size || static_cast<std::uint64_t>(st2.st_size) != size) {
    return std::unexpected(lifecycle::corrupt(object.id.str(), "outboard length changed"));
  }
  return outboard::ChunkOutboard::from_encoded(object, {std::move(bytes), std::move(lease)});
}

Result<std::string> install_outboard_file(const std::string& path,
                                          const outboard::ChunkOutboard& ob) {
  const std::string dir = parent_of(path);
  if (dir.empty()) return std::unexpected(no_parent());
  std::string name(1, '.');
  name += std::to_string(::getpid());
  name.push_back('.');
  name += std::to_string(g_tmp_seq.fetch_add(1));
  name += ".tmp";
  const std::string tmp = fs::join(dir, name);
  // Sidecars are hashes of private chunk bodies: owner-only like the bodies.
  auto fd = fs::open_file(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, fs::kFileMode);
  // Returns without unlinking: O_EXCL also fails when the name exists, and that file would belong
  // to someone else.
  if (!fd) return std::unexpected(fd.error());
  Status st = fs::write_all(fd->get(), ob.encoded());
  // The data must reach the disk before the rename, or a crash could leave the final name on
  // incomplete contents.
  if (st) st = fs::fsync_fd(fd->get());
  if (st) {
    // Closed by hand so that a close error counts as a failed install; release() keeps the guard
    // from closing the descriptor again.
    const int f = fd->release();
    if (::close(f) != 0) st = std::unexpected(fs::last_error());
  }
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = std::unexpected(fs::last_error());
  if (!st) {
    ::unlink(tmp.c_str());
    return std::unexpected(st.error());
  }
  return path;
}

// Without the directory sync a crash could lose the rename. If that sync fails, an error is
// returned although the new file is already in place.
Status persist_outboard_file(const std::string& path, const outboard::ChunkOutboard& ob) {
  const std::string dir = parent_of(path);
  if (dir.empty()) return std::unexpected(no_parent());
  QEL_CHECK(install_outboard_file(path, ob));
  return fs::sync_dir(dir);
}

Result<bool> outboard_file_matches(const std::string& path, const outboard::ChunkOutboard& ob) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, which the regular-file check below then
  // rejects.
  auto fd = QEL_TRY(fs::open_file(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(fs::last_error());
  const auto enc = ob.encoded();
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != enc.size()) return false;
  std::uint8_t buf[1024];
  // An encoding of 2,112 bytes is compared as 1,024, 1,024 and 64. A short read counts as a
  // mismatch, not an error.
  for (std::size_t at = 0; at < enc.size(); at += sizeof(buf)) {
    const std::size_t want = std::min(sizeof(buf), enc.size() - at);
    const std::size_t got =
        QEL_TRY(fs::pread_full(fd.get(), std::span<std::uint8_t>(buf, want), at));
    if (got != want || std::memcmp(buf, enc.data() + at, want) != 0) return false;
  }
  // The loop stops at the encoded length, so bytes appended meanwhile show only in the size.
  struct stat st2;
  if (::fstat(fd.get(), &st2) != 0) return std::unexpected(fs::last_error());
  return static_cast<std::uint64_t>(st2.st_size) == enc.size();
}

}  // namespace qel::node::chunk::outboard_file
