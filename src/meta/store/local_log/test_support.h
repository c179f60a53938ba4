/*
 * Supports crash tests: run the log over FaultOps, take its recorded operations, apply a chosen
 * part of them to a Snapshot, and write that out with materialise as a directory to recover from.
 * Operations hold bare file names instead of full paths, so a recording made in one directory can
 * be rebuilt in another. Recording is off at first and must be switched on before the calls of
 * interest. The model is a flat map of files and does not represent subdirectories.
 */
#pragma once
// Test fixtures of the local log: a file-operations wrapper that injects
// failures and records every mutating operation in order, a model that
// replays recorded operations into a directory, and directory snapshots.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/meta/store/journal/test_records.h"
#include "src/meta/store/local_log/file_ops.h"
#include "src/meta/store/local_log/local_log.h"
#include "src/meta/store/records/image.h"
#include "src/runtime/executor/executor_asio.h"

namespace qel::meta::store::local_log::testing {

// One recorded call. Fields that a kind does not use keep a filler value, so read them only after
// checking the kind.
struct Op {
  enum Kind { Create, Write, Sync, Rename, Truncate, Allocate, Remove } kind;
  std::string path;  // file name within the log directory ("" for the directory)
  std::string to;    // rename target
  // For Truncate and Allocate this is the requested file size, not a write position.
  std::uint64_t offset = 0;
  std::vector<std::uint8_t> bytes;
  SyncKind sync = SyncKind::Full;
};

// Returns the part after the last slash: "/a/b" gives "b", and a name without a slash comes back
// whole.
inline std::string base_name(const std::string& p) {
  const auto s = p.find_last_of('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

// Delegates to the real operations. A failure hook makes matching calls
// fail with EIO; the recorder keeps every successful mutating call.
class FaultOps final : public FileOps {
 public:
  // The directory must be spelled as in the paths passed later, because name compares them as
  // text.
  explicit FaultOps(std::string dir) : dir_(std::move(dir)), inner_(posix_file_ops()) {}

  // The switches are atomic so that a test can flip them while another thread is using the log.
  std::atomic<bool> fail_write{false};
  std::atomic<bool> fail_sync{false};
  // Renames onto this name fail.
  std::optional<std::string> fail_rename_to;
  std::atomic<bool> recording{false};

  // Hands out a copy taken under the lock, so the caller can walk it while recording goes on.
  std::vector<Op> ops() const {
    std::lock_guard g(mu_);
    return ops_;
  }
  void clear() {
    std::lock_guard g(mu_);
    ops_.clear();
  }

  qel_error::Result<int> create(const std::string& path) override {
    auto r = inner_->create(path);
    if (r) record(Op{Op::Create, name(path), {}, 0, {}, SyncKind::Full});
    return r;
  }
  qel_error::Status write(const File& f, std::uint64_t offset,
                          std::span<const std::uint8_t> bytes) override {
    // Fails before the real call, so no byte reaches the file and nothing is recorded.
    if (fail_write) return std::unexpected(qel_error::Error::from_errno(EIO));
    auto r = inner_->write(f, offset, bytes);
    // The bytes are copied because the span belongs to the caller and may not outlive the call.
    if (r) record(Op{Op::Write, name(f.path()), {}, offset, {bytes.begin(), bytes.end()}, {}});
    return r;
  }
  qel_error::Status sync(const File& f, SyncKind kind) override {
    if (fail_sync) return std::unexpected(qel_error::Error::from_errno(EIO));
    auto r = inner_->sync(f, kind);
    if (r) record(Op{Op::Sync, name(f.path()), {}, 0, {}, kind});
    return r;
  }
  qel_error::Status rename(const std::string& from, const std::string& to) override {
    // Only the last part of the target is compared. The source file stays as it was, since the
    // real rename is not reached.
    if (fail_rename_to && base_name(to) == *fail_rename_to) {
      return std::unexpected(qel_error::Error::from_errno(EIO));
    }
    auto r = inner_->rename(from, to);
    if (r) record(Op{Op::Rename, name(from), name(to), 0, {}, {}});
    return r;
  }
  qel_error::Status truncate(const File& f, std::uint64_t size) override {
    auto r = inner_->truncate(f, size);
    if (r) record(Op{Op::Truncate, name(f.path()), {}, size, {}, {}});
    return r;
  }
  qel_error::Status allocate(const File& f, std::uint64_t size) override {
    auto r = inner_->allocate(f, size);
    if (r) record(Op{Op::Allocate, name(f.path()), {}, size, {}, {}});
    return r;
  }
  qel_error::Status remove(const std::string& path) override {
    auto r = inner_->remove(path);
    if (r) record(Op{Op::Remove, name(path), {}, 0, {}, {}});
    return r;
  }
  // Passed straight through: it has no failure switch and leaves no record.
  qel_error::Status make_dir(const std::string& path) override { return inner_->make_dir(path); }

 private:
  // With directory "/x/log", "/x/log" gives the empty name and "/x/log/a" gives "a". Without the
  // first case a directory sync would look like a sync of a file named "log".
  std::string name(const std::string& p) const {
    if (p == dir_ || p == dir_ + "/") return "";
    return base_name(p);
  }
  // Called after the real operation has succeeded; entries are appended in the order callers take
  // the lock.
  void record(Op op) {
    if (!recording) return;
    std::lock_guard g(mu_);
    ops_.push_back(std::move(op));
  }

  std::string dir_;
  std::shared_ptr<FileOps> inner_;
  mutable std::mutex mu_;
  std::vector<Op> ops_;
};

// Files of a directory: name to content.
using Snapshot = std::map<std::string, std::vector<std::uint8_t>>;

// Reads each file whole. One that cannot be opened still gets an entry, with empty content.
inline Snapshot snapshot(const std::string& dir) {
  Snapshot out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::vector<std::uint8_t> bytes;
    if (FILE* f = std::fopen(e.path().c_str(), "rb")) {
      std::uint8_t buf[65536];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) {
        bytes.insert(bytes.end(), buf, buf + n);
      }
      std::fclose(f);
    }
    out[e.path().filename().string()] = std::move(bytes);
  }
  return out;
}

// Deletes the directory and all it holds first, so that only the given files remain. Use it on
// scratch paths only.
inline void materialise(const std::string& dir, const Snapshot& files) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  for (const auto& [name, bytes] : files) {
    FILE* f = std::fopen((dir + "/" + name).c_str(), "wb");
    // An empty file needs no write, as opening it has already created it.
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
}

// Applies recorded operations to a snapshot, in order.
inline void apply(Snapshot& fs, const Op& op) {
  switch (op.kind) {
    case Op::Create:
      // Indexing alone adds an empty file, and keeps the content if the name already exists.
      fs[op.path];
      break;
    case Op::Write: {
      auto it = fs.find(op.path);
      if (it == fs.end()) break;  // its creation was lost
      auto& b = it->second;
      // A write past the end fills the gap with zeros: 4 bytes at offset 8 of a 3-byte file give
      // 12 bytes, with 3 to 7 zero.
      if (b.size() < op.offset + op.bytes.size()) b.resize(op.offset + op.bytes.size());
      std::copy(op.bytes.begin(), op.bytes.end(),
                b.begin() + static_cast<std::ptrdiff_t>(op.offset));
      break;
    }
    case Op::Truncate: {
      auto it = fs.find(op.path);
      if (it != fs.end()) it->second.resize(op.offset);
      break;
    }
    case Op::Allocate: {
      auto it = fs.find(op.path);
      // Allocation only grows a file: a request for 8192 leaves one of 12288 alone, where Truncate
      // would cut it.
      if (it != fs.end() && it->second.size() < op.offset) it->second.resize(op.offset);
      break;
    }
    case Op::Rename: {
      auto it = fs.find(op.path);
      if (it == fs.end()) break;
      // The content is moved out before the erase destroys the entry. Assigning to the target
      // replaces any file already there, as a rename does.
      auto bytes = std::move(it->second);
      fs.erase(it);
      fs[op.to] = std::move(bytes);
      break;
    }
    case Op::Remove:
      fs.erase(op.path);
      break;
    // A sync changes no content. It only marks a point in the sequence, from which a test can
    // decide which earlier operations must survive.
    case Op::Sync:
      break;
  }
}

// Scratch directories live in memory when the machine offers it: the tests
// simulate crashes themselves and need no real disk.
inline std::string temp_dir(const std::string& tag) {
  const char* root = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  // mkdtemp replaces the X characters in place, so t holds the real path afterwards. The caller
  // has to remove the directory.
  std::string t = std::string(root) + "/qel-local-log-" + tag + "-XXXXXX";
  if (::mkdtemp(t.data()) == nullptr) std::abort();
  return t;
}

// Image of an otherwise empty state at a revision.
inline std::vector<std::uint8_t> image_at(records::StoreRevision revision) {
  records::CapturedState st;
  st.revision = revision;
  return records::StateImage::encode(st, 1 << 20).value();
}

// Values are matched to fields by position, so reordering LocalLogOptions would change their
// meaning here.
inline LocalLogOptions small_options(std::uint64_t segment_bytes = 8192) {
  return LocalLogOptions{4096, 65536, 1 << 24, segment_bytes, 64};
}

inline LocalCheckpointLimits small_limits() {
  return LocalCheckpointLimits{1 << 20, 2 << 20, 8 << 20, 8};
}

}  // namespace qel::meta::store::local_log::testing
