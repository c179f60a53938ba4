#include "tests/chunk_store/file_record.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace qel::chunk_testing {
namespace {

struct Tracked {
  ino_t ino = 0;
  bool is_dir = false;
  std::string path;
};

// One lock orders the recorded calls: each is made and noted under it.
std::mutex g_mu;
bool g_on = false;  // under g_mu
std::string g_root;
std::vector<FileOp> g_ops;
std::unordered_map<int, Tracked> g_fds;

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// The root itself (its syncs count) or a path below it.
bool under_root(std::string_view path) {
  if (path == g_root) return true;
  return path.size() > g_root.size() && path.substr(0, g_root.size()) == g_root &&
         path[g_root.size()] == '/';
}

std::pair<std::string, std::string> split(const std::string& path) {
  const auto slash = path.rfind('/');
  return {path.substr(0, slash), path.substr(slash + 1)};
}

ino_t ino_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

ino_t ino_of_fd(int fd, bool* is_dir) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return 0;
  if (is_dir) *is_dir = S_ISDIR(st.st_mode);
  return st.st_ino;
}

int do_open(const char* path, int flags, mode_t mode, const char* which) {
  using Open = int (*)(const char*, int, ...);
  static Open open_real = real<Open>("open");
  static Open open64_real = real<Open>("open64");
  Open call = std::string_view(which) == "open64" && open64_real ? open64_real : open_real;
  {
    std::unique_lock lock(g_mu);
    if (g_on && path != nullptr && under_root(path)) {
      const std::string p(path);
      const bool existed = ino_of(p) != 0;
      const int fd = call(path, flags, mode);
      if (fd < 0) return fd;
      Tracked t;
      t.path = p;
      t.ino = ino_of_fd(fd, &t.is_dir);
      g_fds[fd] = t;
      auto [dir, name] = split(p);
      if (!existed && (flags & O_CREAT)) {
        FileOp op;
        op.kind = FileOp::Kind::Create;
        op.ino = t.ino;
        op.dir = ino_of(dir);
        op.name = name;
        op.path = p;
        g_ops.push_back(std::move(op));
      } else if (existed && (flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY) {
        FileOp op;
        op.kind = FileOp::Kind::Truncate;
        op.ino = t.ino;
        op.path = p;
        g_ops.push_back(std::move(op));
      }
      return fd;
    }
  }
  return call(path, flags, mode);
}

void note_write(int fd, const void* buf, ssize_t n, std::uint64_t offset) {
  auto it = g_fds.find(fd);
  FileOp op;
  op.kind = FileOp::Kind::Write;
  op.ino = it->second.ino;
  op.offset = offset;
  op.data.assign(static_cast<const char*>(buf), static_cast<std::size_t>(n));
  op.path = it->second.path;
  g_ops.push_back(std::move(op));
}

bool tracked(int fd) { return g_on && g_fds.contains(fd); }

int do_sync(int fd, const char* which) {
  using Sync = int (*)(int);
  static Sync fsync_real = real<Sync>("fsync");
  static Sync fdatasync_real = real<Sync>("fdatasync");
  Sync call = std::string_view(which) == "fsync" ? fsync_real : fdatasync_real;
  std::unique_lock lock(g_mu);
  if (!tracked(fd)) {
    lock.unlock();
    return call(fd);
  }
  const int rc = call(fd);
  if (rc == 0) {
    const auto& t = g_fds[fd];
    FileOp op;
    op.kind = FileOp::Kind::Sync;
    op.ino = t.ino;
    op.is_dir = t.is_dir;
    op.path = t.path;
    g_ops.push_back(std::move(op));
  }
  return rc;
}

// Rename or link of `from` to `to`.
int do_move(const char* from, const char* to, bool link) {
  using Move = int (*)(const char*, const char*);
  static Move rename_real = real<Move>("rename");
  static Move link_real = real<Move>("link");
  Move call = link ? link_real : rename_real;
  std::unique_lock lock(g_mu);
  if (!g_on || from == nullptr || to == nullptr || !under_root(from) || !under_root(to)) {
    lock.unlock();
    return call(from, to);
  }
  const std::string f(from), t(to);
  const ino_t ino = ino_of(f);
  auto [fdir, fname] = split(f);
  auto [tdir, tname] = split(t);
  const int rc = call(from, to);
  if (rc != 0) return rc;
  FileOp op;
  op.kind = link ? FileOp::Kind::Link : FileOp::Kind::Rename;
  op.ino = ino;
  op.dir = ino_of(fdir);
  op.name = fname;
  op.to_dir = ino_of(tdir);
  op.to_name = tname;
  op.path = t;
  g_ops.push_back(std::move(op));
  return rc;
}

}  // namespace

void start_recording(const std::string& root) {
  std::lock_guard lock(g_mu);
  g_root = root;
  g_ops.clear();
  g_fds.clear();
  g_on = true;
}

std::vector<FileOp> stop_recording() {
  std::lock_guard lock(g_mu);
  g_on = false;
  g_fds.clear();
  return std::move(g_ops);
}

void mark(const std::string& text) {
  std::lock_guard lock(g_mu);
  FileOp op;
  op.kind = FileOp::Kind::Mark;
  op.data = text;
  g_ops.push_back(std::move(op));
}

}  // namespace qel::chunk_testing

// The C library's functions, as this program sees them.
using namespace qel::chunk_testing;

extern "C" {

int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  return do_open(path, flags, mode, "open");
}

int open64(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  return do_open(path, flags, mode, "open64");
}

ssize_t write(int fd, const void* buf, size_t n) {
  using Write = ssize_t (*)(int, const void*, size_t);
  static Write real_write = real<Write>("write");
  std::unique_lock lock(g_mu);
  if (!tracked(fd)) {
    lock.unlock();
    return real_write(fd, buf, n);
  }
  const ssize_t done = real_write(fd, buf, n);
  if (done > 0) {
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    note_write(fd, buf, done, static_cast<std::uint64_t>(end - done));
  }
  return done;
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
  using Pwrite = ssize_t (*)(int, const void*, size_t, off_t);
  static Pwrite real_pwrite = real<Pwrite>("pwrite");
  std::unique_lock lock(g_mu);
  if (!tracked(fd)) {
    lock.unlock();
    return real_pwrite(fd, buf, n, at);
  }
  const ssize_t done = real_pwrite(fd, buf, n, at);
  if (done > 0) note_write(fd, buf, done, static_cast<std::uint64_t>(at));
  return done;
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off_t at) { return pwrite(fd, buf, n, at); }

int ftruncate(int fd, off_t size) {
  using Truncate = int (*)(int, off_t);
  static Truncate real_truncate = real<Truncate>("ftruncate");
  std::unique_lock lock(g_mu);
  if (!tracked(fd)) {
    lock.unlock();
    return real_truncate(fd, size);
  }
  const int rc = real_truncate(fd, size);
  if (rc == 0) {
    const auto& t = g_fds[fd];
    FileOp op;
    op.kind = FileOp::Kind::Truncate;
    op.ino = t.ino;
    op.offset = static_cast<std::uint64_t>(size);
    op.path = t.path;
    g_ops.push_back(std::move(op));
  }
  return rc;
}

int ftruncate64(int fd, off_t size) { return ftruncate(fd, size); }

int fsync(int fd) { return do_sync(fd, "fsync"); }
int fdatasync(int fd) { return do_sync(fd, "fdatasync"); }

int close(int fd) {
  using Close = int (*)(int);
  static Close real_close = real<Close>("close");
  {
    std::lock_guard lock(g_mu);
    g_fds.erase(fd);
  }
  return real_close(fd);
}

int rename(const char* from, const char* to) { return do_move(from, to, false); }
int link(const char* from, const char* to) { return do_move(from, to, true); }

int unlink(const char* path) {
  using Unlink = int (*)(const char*);
  static Unlink real_unlink = real<Unlink>("unlink");
  std::unique_lock lock(g_mu);
  if (!g_on || !under_root(path)) {
    lock.unlock();
    return real_unlink(path);
  }
  const std::string p(path);
  auto [dir, name] = split(p);
  const ino_t ino = ino_of(p);
  const int rc = real_unlink(path);
  if (rc == 0) {
    FileOp op;
    op.kind = FileOp::Kind::Unlink;
    op.ino = ino;
    op.dir = ino_of(dir);
    op.name = name;
    op.path = p;
    g_ops.push_back(std::move(op));
  }
  return rc;
}

int mkdir(const char* path, mode_t mode) {
  using Mkdir = int (*)(const char*, mode_t);
  static Mkdir real_mkdir = real<Mkdir>("mkdir");
  std::unique_lock lock(g_mu);
  if (!g_on || !under_root(path)) {
    lock.unlock();
    return real_mkdir(path, mode);
  }
  const int rc = real_mkdir(path, mode);
  if (rc == 0) {
    const std::string p(path);
    auto [dir, name] = split(p);
    FileOp op;
    op.kind = FileOp::Kind::Mkdir;
    op.ino = ino_of(p);
    op.dir = ino_of(dir);
    op.name = name;
    op.path = p;
    g_ops.push_back(std::move(op));
  }
  return rc;
}

}  // extern "C"
