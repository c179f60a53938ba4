// POSIX behaviour of the DFS mount against tmpfs: every case runs the same
// steps in its own directory on both and records a transcript (each call's
// result or errno name, and the values that matter); the transcripts must
// be equal, except where the case lists the difference the DFS documents.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/cluster.h"

namespace {

using namespace std::chrono_literals;
using qel::integration::Cluster;

// Names such as ENOENT keep the transcripts readable. strerrorname_np returns null for a number it
// does not know, which then shows as, for example, "E9999".
std::string err_name(int e) {
  const char* n = ::strerrorname_np(e);
  return n != nullptr ? n : "E" + std::to_string(e);
}

// The transcript of one run.
struct Log {
  // One line per step: rc writes "what=result", val and flag write "what:value". The expected
  // texts in kCases use the same format.
  std::string out;
  // A call returning -1 and errno on failure.
  void rc(const std::string& what, long r) {
    // Any non-negative result is logged as 0, so descriptor numbers and byte counts do not enter
    // the transcript: a write that returns 5 gives "write=0". errno is read here, so pass the
    // call's result directly, with nothing in between that could change errno.
    out += what + "=" + (r < 0 ? err_name(errno) : "0") + "\n";
  }
  void val(const std::string& what, const std::string& v) { out += what + ":" + v + "\n"; }
  // A failed call passed here shows as its plain number, -1, without an errno name.
  void val(const std::string& what, long long v) { val(what, std::to_string(v)); }
  void flag(const std::string& what, bool b) { val(what, b ? "yes" : "no"); }
};

std::string P(const std::string& root, const std::string& rel) { return root + "/" + rel; }

// Writes data with one write call and returns 0, or -1 on failure; a short write and a failing
// close count as failures too. The flags argument replaces O_TRUNC and is not added to it, so
// O_APPEND keeps the old content.
long put(const std::string& path, const std::string& data, int flags = O_TRUNC) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | flags, 0644);
  if (fd < 0) return -1;
  const ssize_t w = ::write(fd, data.data(), data.size());
  // close may overwrite errno, so the value left by write is kept and restored below if write was
  // the call that failed.
  const int saved = errno;
  if (::close(fd) != 0 || w != static_cast<ssize_t>(data.size())) {
    errno = w < 0 ? saved : errno;
    return -1;
  }
  return 0;
}

// The whole content, or "ERR:<errno>".
std::string get(const std::string& path) {
  // Reads until end of file. A read error replaces whatever was collected so far, so a partial
  // content is not mistaken for the whole.
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return "ERR:" + err_name(errno);
  std::string s;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      s = "ERR:" + err_name(errno);
      break;
    }
    if (n == 0) break;
    s.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return s;
}

// Returns text so that a missing file shows as "ENOENT" in place of a size; the cases use this to
// log that a name is gone. lstat gives a symlink's own size, not that of its target.
std::string size_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return err_name(errno);
  return std::to_string(st.st_size);
}

std::string nlink_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return err_name(errno);
  return std::to_string(st.st_nlink);
}

// A failed lstat is not reported: the caller then gets a struct of zeros.
struct stat stat_of(const std::string& path) {
  struct stat st {};
  (void)::lstat(path.c_str(), &st);
  return st;
}

// Strictly later: equal stamps give false. Seconds decide first, so {5, 0} is after {4,
// 999999999}.
bool after(const timespec& a, const timespec& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}
bool same(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Sets atime and mtime to 1000 s after the epoch, so that a later change to the current time
// stands out. ctime cannot be set this way; the kernel moves it to the present.
long set_old_times(const std::string& path) {
  const timespec t[2] = {{1000, 0}, {1000, 0}};
  return ::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW);
}

// Sorted, because readdir order differs between file systems. If the directory cannot be opened,
// the result is a single "ERR:" element, which joined prints and size() counts as 1.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> v;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return {"ERR:" + err_name(errno)};
  while (auto* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      v.push_back(e->d_name);
  }
  ::closedir(d);
  std::sort(v.begin(), v.end());
  return v;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : ",") + x;
  return s;
}

// ---- the cases ----

void rename_files(const std::string& r, Log& t) {
  (void)put(P(r, "a"), "aaa");
  (void)put(P(r, "b"), "b");
  // The target is replaced: a must then show ENOENT, and b the 3 bytes that came from a.
  t.rc("rename a over b", ::rename(P(r, "a").c_str(), P(r, "b").c_str()));
  t.val("a", size_of(P(r, "a")));
  t.val("b size", size_of(P(r, "b")));
  t.rc("rename b onto itself", ::rename(P(r, "b").c_str(), P(r, "b").c_str()));
  t.rc("rename into missing dir", ::rename(P(r, "b").c_str(), P(r, "none/b").c_str()));
  t.rc("rename missing", ::rename(P(r, "zz").c_str(), P(r, "b2").c_str()));
  (void)put(P(r, "c"), "c");
  // c exists, so RENAME_NOREPLACE must fail with EEXIST and leave b in place for the next step,
  // which moves it to the free name d.
  t.rc("noreplace over c",
       ::renameat2(AT_FDCWD, P(r, "b").c_str(), AT_FDCWD, P(r, "c").c_str(), RENAME_NOREPLACE));
  t.rc("noreplace to d",
       ::renameat2(AT_FDCWD, P(r, "b").c_str(), AT_FDCWD, P(r, "d").c_str(), RENAME_NOREPLACE));
  // Renaming one hard link over another of the same file does nothing.
  t.rc("link d e", ::link(P(r, "d").c_str(), P(r, "e").c_str()));
  t.rc("rename d over its link e", ::rename(P(r, "d").c_str(), P(r, "e").c_str()));
  // Both links survive the last rename, so the listing is "c,d,e".
  t.val("after", joined(names_in(r)));
}

void rename_exchange(const std::string& r, Log& t) {
  (void)put(P(r, "a"), "aaa");
  (void)put(P(r, "b"), "b");
  t.rc("exchange",
       ::renameat2(AT_FDCWD, P(r, "a").c_str(), AT_FDCWD, P(r, "b").c_str(), RENAME_EXCHANGE));
  // The size tells whether the names were swapped: a holds 3 bytes before and 1 after an exchange.
  // The DFS refuses the call, so its expected transcript keeps 3.
  t.val("a size", size_of(P(r, "a")));
}

void rename_dirs(const std::string& r, Log& t) {
  // Order matters: mkdir creates no parents, so p1 has to come before p1/c.
  for (const char* d : {"d1", "d2", "d3", "p1", "p2", "p1/c"}) ::mkdir(P(r, d).c_str(), 0755);
  (void)put(P(r, "d3/x"), "x");
  (void)put(P(r, "f"), "f");
  t.rc("dir over empty dir", ::rename(P(r, "d1").c_str(), P(r, "d2").c_str()));
  t.val("d1", size_of(P(r, "d1")));
  // d3 holds x, so this fails with ENOTEMPTY and d2 stays. The refused renames that follow also
  // leave their names in place, and the later steps rely on them.
  t.rc("dir over non-empty dir", ::rename(P(r, "d2").c_str(), P(r, "d3").c_str()));
  t.rc("file over dir", ::rename(P(r, "f").c_str(), P(r, "d3").c_str()));
  t.rc("dir over file", ::rename(P(r, "d3").c_str(), P(r, "f").c_str()));
  // A directory cannot be moved below itself; the kernel answers EINVAL.
  t.rc("dir into itself", ::rename(P(r, "d3").c_str(), P(r, "d3/sub").c_str()));
  t.rc("file across dirs", ::rename(P(r, "d3/x").c_str(), P(r, "d2/x").c_str()));
  t.val("d2", joined(names_in(P(r, "d2"))));
  t.val("d3", joined(names_in(P(r, "d3"))));
  // The moved directory's ".." now refers to p2, so the link count of p1 falls from 3 to 2 and
  // that of p2 rises from 2 to 3.
  t.rc("dir across dirs", ::rename(P(r, "p1/c").c_str(), P(r, "p2/c").c_str()));
  t.val("nlink p1", nlink_of(P(r, "p1")));
  t.val("nlink p2", nlink_of(P(r, "p2")));
  // Goes down into c, up through ".." and down again: this finds c only if the parent of the moved
  // directory is p2.
  t.rc("stat p2/c/..", ::access(P(r, "p2/c/../c").c_str(), F_OK));
}

void hard_links(const std::string& r, Log& t) {
  (void)put(P(r, "f"), "data");
  ::mkdir(P(r, "d").c_str(), 0755);
  t.rc("link f g", ::link(P(r, "f").c_str(), P(r, "g").c_str()));
  t.val("nlink f", nlink_of(P(r, "f")));
  t.flag("same inode", stat_of(P(r, "f")).st_ino == stat_of(P(r, "g")).st_ino);
  // The name g is taken, so this gives EEXIST. The next step gives EPERM, since directories cannot
  // be hard linked.
  t.rc("link f g again", ::link(P(r, "f").c_str(), P(r, "g").c_str()));
  t.rc("link dir", ::link(P(r, "d").c_str(), P(r, "d2").c_str()));
  t.rc("link missing", ::link(P(r, "nope").c_str(), P(r, "y").c_str()));
  t.rc("link into dir", ::link(P(r, "f").c_str(), P(r, "d/h").c_str()));
  // f, g and d/h make 3 links; removing f leaves 2, and the data stays reachable through the
  // others.
  t.val("nlink g", nlink_of(P(r, "g")));
  t.rc("unlink f", ::unlink(P(r, "f").c_str()));
  t.val("nlink g after", nlink_of(P(r, "g")));
  t.val("size g", size_of(P(r, "g")));
  t.val("size d/h", size_of(P(r, "d/h")));
  (void)put(P(r, "g"), "longer", O_APPEND);
  // 4 bytes of "data" plus 6 of "longer" make 10, seen through a name that was not written to.
  t.val("size d/h after write to g", size_of(P(r, "d/h")));
}

void hard_link_content(const std::string& r, Log& t) {
  (void)put(P(r, "f"), "one");
  t.rc("link", ::link(P(r, "f").c_str(), P(r, "g").c_str()));
  (void)put(P(r, "g"), "two");
  // put truncates and rewrites g in place, so the shared inode now holds "two" and f must read the
  // same.
  t.val("f", get(P(r, "f")));
}

void symlinks(const std::string& r, Log& t) {
  (void)put(P(r, "file"), "12345");
  ::mkdir(P(r, "dir").c_str(), 0755);
  (void)put(P(r, "dir/inner"), "in");
  t.rc("symlink dangling", ::symlink("not-there", P(r, "l").c_str()));
  char buf[256] = {};
  const ssize_t n = ::readlink(P(r, "l").c_str(), buf, sizeof buf);
  // readlink adds no terminating zero, so the string is built from the returned length. The lstat
  // size below is that same length, 9 for "not-there".
  t.val("readlink", n < 0 ? "ERR:" + err_name(errno) : std::string(buf, n));
  const auto st = stat_of(P(r, "l"));
  t.flag("lstat is link", S_ISLNK(st.st_mode));
  t.val("lstat size", static_cast<long long>(st.st_size));
  struct stat through {};
  t.rc("stat dangling", ::stat(P(r, "l").c_str(), &through));
  t.rc("symlink over existing", ::symlink("x", P(r, "l").c_str()));
  t.rc("symlink loop", ::symlink("loop", P(r, "loop").c_str()));
  // The link points to itself, so following it ends in ELOOP. The O_NOFOLLOW open further down
  // gives ELOOP too, there because the last component is a link.
  t.rc("open loop", ::open(P(r, "loop").c_str(), O_RDONLY));
  t.rc("symlink to file", ::symlink("file", P(r, "lf").c_str()));
  t.rc("stat through", ::stat(P(r, "lf").c_str(), &through));
  t.val("size through", static_cast<long long>(through.st_size));
  t.rc("open nofollow", ::open(P(r, "lf").c_str(), O_RDONLY | O_NOFOLLOW));
  t.rc("symlink to dir", ::symlink("dir", P(r, "ld").c_str()));
  // lstat spares only the last path component from being followed, so ld is resolved to dir and
  // the size is the 2 bytes of inner.
  t.val("size via dir link", size_of(P(r, "ld/inner")));
  t.rc("readlink of file", ::readlink(P(r, "file").c_str(), buf, sizeof buf));
  // 1000 bytes is well below the kernel's path limit of 4096, so the target must be stored whole
  // and its size reported as 1000.
  const std::string long_target(1000, 'x');
  t.rc("long target", ::symlink(long_target.c_str(), P(r, "long").c_str()));
  t.val("long size", size_of(P(r, "long")));
  t.rc("unlink link", ::unlink(P(r, "lf").c_str()));
  t.val("file stays", size_of(P(r, "file")));
}

// An unlinked file lives on until its last descriptor is closed. Through fd the link count must be
// 0 and the size 5, then 11 after " world" is added, while the name itself already gives ENOENT.
void unlink_open(const std::string& r, Log& t) {
  const std::string f = P(r, "f");
  const int fd = ::open(f.c_str(), O_CREAT | O_RDWR, 0644);
  t.rc("open", fd);
  t.rc("write", ::write(fd, "hello", 5));
  t.rc("fsync", ::fsync(fd));
  t.rc("unlink", ::unlink(f.c_str()));
  t.val("stat", size_of(f));
  struct stat st {};
  t.rc("fstat", ::fstat(fd, &st));
  t.val("nlink", static_cast<long long>(st.st_nlink));
  t.val("size", static_cast<long long>(st.st_size));
  t.rc("write after unlink", ::write(fd, " world", 6));
  t.rc("fsync after unlink", ::fsync(fd));
  (void)::fstat(fd, &st);
  t.val("size after", static_cast<long long>(st.st_size));
  t.rc("close", ::close(fd));
  // Must be empty: a file system that merely renamed the open file to a hidden name could leave
  // that name here.
  t.val("listing", joined(names_in(r)));
}

void unlink_open_read(const std::string& r, Log& t) {
  const std::string f = P(r, "f");
  (void)put(f, "kept alive");
  const int fd = ::open(f.c_str(), O_RDONLY);
  t.rc("open", fd);
  t.rc("unlink", ::unlink(f.c_str()));
  char buf[32] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  t.val("read", n < 0 ? "ERR:" + err_name(errno) : std::string(buf, n));
  ::close(fd);
}

// Steps run as uid/gid 65534 with setpriv; each prints its name and "ok" or
// the error text.
void permissions(const std::string& r, Log& t) {
  ::mkdir(P(r, "priv").c_str(), 0700);
  ::mkdir(P(r, "pub").c_str(), 0777);
  ::mkdir(P(r, "ro").c_str(), 0755);
  ::mkdir(P(r, "sticky").c_str(), 01777);
  // mkdir applies the umask: set the modes that matter explicitly.
  ::chmod(P(r, "pub").c_str(), 0777);
  ::chmod(P(r, "sticky").c_str(), 01777);
  (void)put(P(r, "own"), "secret");
  ::chmod(P(r, "own").c_str(), 0600);
  (void)put(P(r, "ro/f"), "r");
  (void)put(P(r, "sticky/rootfile"), "r");
  ::chmod(P(r, "sticky/rootfile").c_str(), 0666);
  ::chmod(r.c_str(), 0755);
  // The function r keeps only the text after the last ": " of an error, so "touch: cannot touch
  // 'ro/new': Permission denied" becomes "Permission denied" and differing paths drop out. Its
  // echo succeeds either way, so the && chain goes on after a refused step. Later steps need
  // earlier ones: pub/mine is created first, and the refused mv leaves it there for chown and
  // stat.
  const std::string script =
      "r() { n=$1; shift; if out=$(\"$@\" 2>&1); then echo \"$n ok\"; "
      "else echo \"$n ${out##*: }\"; fi; }; cd '" +
      r +
      "' && r open-0600 sh -c ': < own' && r open-0644 sh -c ': < ro/f' && "
      "r append-0644 sh -c ': >> ro/f' && r create-in-0755 touch ro/new && "
      "r list-0700 ls priv && r create-in-0777 touch pub/mine && "
      "r chmod-others chmod 777 own && r chmod-mine chmod 600 pub/mine && "
      "r set-mtime-others touch -m -d @1000 own && r touch-now-0644 touch ro/f && "
      "r unlink-in-0755 rm -f ro/f && r unlink-sticky rm -f sticky/rootfile && "
      "r rename-into-0755 mv pub/mine ro/mine && r mkdir-in-0777 mkdir pub/d && "
      "r chown-mine chown 0 pub/mine && stat -c 'mine %u:%g %a' pub/mine";
  // The script travels in the environment, so its quotes need no second escaping: the popen shell
  // expands "$QEL_SCRIPT" into one argument. Changing uid and clearing groups needs root, which
  // the case's needs_root flag demands. timeout ends a hung run after 20 s.
  const std::string cmd =
      "timeout 20 setpriv --reuid=65534 --regid=65534 --clear-groups sh -c \"$QEL_SCRIPT\"";
  ::setenv("QEL_SCRIPT", script.c_str(), 1);
  // pclose runs when p leaves scope and waits for the child. If popen fails, p is null, the
  // deleter is not called and the loop adds nothing.
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
  char line[512];
  while (p && std::fgets(line, sizeof line, p.get()) != nullptr) t.out += line;
}

void truncation(const std::string& r, Log& t) {
  const std::string f = P(r, "f");
  (void)put(f, "0123456789");
  t.rc("truncate 4", ::truncate(f.c_str(), 4));
  t.val("size", size_of(f));
  t.rc("truncate 100", ::truncate(f.c_str(), 100));
  t.val("size", size_of(f));
  // A negative length gives EINVAL and leaves the file at 100 bytes. ftruncate on a read-only
  // descriptor must not change it either.
  t.rc("truncate negative", ::truncate(f.c_str(), -1));
  const int ro = ::open(f.c_str(), O_RDONLY);
  t.rc("ftruncate read-only", ::ftruncate(ro, 0));
  ::close(ro);
  ::mkdir(P(r, "d").c_str(), 0755);
  t.rc("truncate dir", ::truncate(P(r, "d").c_str(), 0));
  t.rc("truncate missing", ::truncate(P(r, "none").c_str(), 0));
  const int fd = ::open(f.c_str(), O_WRONLY);
  t.rc("ftruncate 7", ::ftruncate(fd, 7));
  struct stat st {};
  (void)::fstat(fd, &st);
  t.val("fstat size", static_cast<long long>(st.st_size));
  ::close(fd);
  // If open fails, close gets -1 and the step is logged as EBADF, not with the errno of open. The
  // same holds for the close(open) steps in exclusive.
  t.rc("open O_TRUNC", ::close(::open(f.c_str(), O_WRONLY | O_TRUNC)));
  t.val("size", size_of(f));
}

void truncation_content(const std::string& r, Log& t) {
  const std::string f = P(r, "f");
  (void)put(f, "0123456789");
  t.rc("truncate 4", ::truncate(f.c_str(), 4));
  t.rc("truncate 8", ::truncate(f.c_str(), 8));
  // Growing from 4 to 8 must give "0123" and four zero bytes, not the old "4567". The string keeps
  // the zeros, so the comparison sees them.
  t.val("content", get(f));
  const int fd = ::open(f.c_str(), O_RDWR);
  t.rc("write", ::pwrite(fd, "ab", 2, 1));
  t.rc("ftruncate 2", ::ftruncate(fd, 2));
  ::close(fd);
  // pwrite at offset 1 turns the start into "0ab3", and the cut to 2 bytes leaves "0a".
  t.val("content", get(f));
}

void sparse(const std::string& r, Log& t) {
  const std::string f = P(r, "f");
  const int fd = ::open(f.c_str(), O_CREAT | O_RDWR, 0644);
  // 8 MiB + 3 = 8388611, and the one byte written there makes the size 8388612, the number in the
  // expected DFS transcript.
  constexpr off_t kAt = (8 << 20) + 3;
  t.rc("pwrite far", ::pwrite(fd, "x", 1, kAt));
  struct stat st {};
  (void)::fstat(fd, &st);
  t.val("fstat size", static_cast<long long>(st.st_size));
  t.rc("close", ::close(fd));
  st = stat_of(f);
  t.val("size", static_cast<long long>(st.st_size));
  // st_blocks counts units of 512 bytes. On tmpfs only the written page takes space, so this is
  // yes; the DFS fills the gap and its expected answer is no.
  t.flag("holes take no blocks", st.st_blocks * 512 < st.st_size);
}

void sparse_content(const std::string& r, Log& t) {
  const std::string f = P(r, "f");
  const int fd = ::open(f.c_str(), O_CREAT | O_RDWR, 0644);
  (void)::pwrite(fd, "head", 4, 0);
  (void)::pwrite(fd, "tail", 4, (5 << 20) + 1);
  ::close(fd);
  // The second write starts at 5 MiB + 1 = 5242881, so the size is 5242885. The checks below test
  // lengths first, so a short "ERR:" text gives "no" and no bad iterator range.
  const std::string s = get(f);
  t.val("size", static_cast<long long>(s.size()));
  t.flag("head", s.compare(0, 4, "head") == 0);
  t.flag("hole is zeros",
         s.size() > 8 && std::all_of(s.begin() + 4, s.end() - 4, [](char c) { return c == 0; }));
  t.flag("tail", s.size() >= 4 && s.substr(s.size() - 4) == "tail");
}

void append(const std::string& r, Log& t) {
  const std::string f = P(r, "f");
  (void)put(f, "ab");
  const int fd = ::open(f.c_str(), O_WRONLY | O_APPEND);
  t.rc("open", fd);
  t.rc("lseek 0", ::lseek(fd, 0, SEEK_SET));
  t.rc("write", ::write(fd, "cd", 2));
  // O_APPEND moves to the end before writing, in spite of the lseek to 0: 2 old bytes plus 2 new
  // ones give offset 4.
  t.val("offset", static_cast<long long>(::lseek(fd, 0, SEEK_CUR)));
  // Linux appends on pwrite of an O_APPEND descriptor, whatever the offset.
  t.rc("pwrite at 0", ::pwrite(fd, "ef", 2, 0));
  struct stat st {};
  (void)::fstat(fd, &st);
  t.val("size", static_cast<long long>(st.st_size));
  ::close(fd);
  // Two descriptors appending in turn never overwrite each other.
  const int a = ::open(f.c_str(), O_WRONLY | O_APPEND);
  const int b = ::open(f.c_str(), O_WRONLY | O_APPEND);
  // Both descriptors were opened when the file had 6 bytes. Each write must find the current end,
  // giving 6 + 1 + 2 + 3 = 12; an end remembered from open would make them overwrite each other.
  t.rc("write a", ::write(a, "1", 1));
  t.rc("write b", ::write(b, "22", 2));
  t.rc("write a", ::write(a, "333", 3));
  ::close(a);
  ::close(b);
  t.val("size", size_of(f));
}

void append_content(const std::string& r, Log& t) {
  const std::string f = P(r, "f");
  (void)put(f, "ab");
  const int fd = ::open(f.c_str(), O_WRONLY | O_APPEND);
  (void)::lseek(fd, 0, SEEK_SET);
  t.rc("write", ::write(fd, "cd", 2));
  t.rc("pwrite", ::pwrite(fd, "ef", 2, 0));
  ::close(fd);
  const int a = ::open(f.c_str(), O_WRONLY | O_APPEND);
  const int b = ::open(f.c_str(), O_WRONLY | O_APPEND);
  (void)::write(a, "1", 1);
  (void)::write(b, "22", 2);
  (void)::write(a, "333", 3);
  ::close(a);
  ::close(b);
  // Every piece in order: "abcdef122333".
  t.val("content", get(f));
}

void exclusive(const std::string& r, Log& t) {
  const std::string f = P(r, "f");
  t.rc("create excl", ::close(::open(f.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644)));
  t.rc("create excl again", ::open(f.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644));
  ::symlink("target-missing", P(r, "dangling").c_str());
  // O_EXCL does not follow the link: the link itself counts as existing, so the result is EEXIST
  // and the target must still be missing afterwards.
  t.rc("excl on dangling link",
       ::open(P(r, "dangling").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644));
  t.val("dangling target", size_of(P(r, "target-missing")));
  // Without O_EXCL the link is followed and its target created.
  t.rc("create through dangling link",
       ::close(::open(P(r, "dangling").c_str(), O_CREAT | O_WRONLY, 0644)));
  t.val("target now", size_of(P(r, "target-missing")));
  ::mkdir(P(r, "d").c_str(), 0755);
  // With O_EXCL an existing directory gives EEXIST; without it, opening a directory for writing
  // gives EISDIR.
  t.rc("excl on dir", ::open(P(r, "d").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644));
  t.rc("creat on dir", ::open(P(r, "d").c_str(), O_CREAT | O_WRONLY, 0644));
  t.rc("O_DIRECTORY on file", ::open(f.c_str(), O_RDONLY | O_DIRECTORY));
  t.rc("open missing", ::open(P(r, "none").c_str(), O_RDONLY));
  t.rc("create in missing dir", ::open(P(r, "none/x").c_str(), O_CREAT | O_WRONLY, 0644));
  t.rc("create under a file", ::open(P(r, "f/x").c_str(), O_CREAT | O_WRONLY, 0644));
  // The bits are logged in decimal: 0644 appears as 420 when the umask is 022.
  t.val("mode", static_cast<long long>(stat_of(f).st_mode & 07777));
}

void times(const std::string& r, Log& t) {
  const std::string f = P(r, "f");
  const std::string d = P(r, "d");
  (void)put(f, "a");
  ::mkdir(d.c_str(), 0755);
  t.rc("set old times", set_old_times(f));
  auto st = stat_of(f);
  t.val("mtime", static_cast<long long>(st.st_mtim.tv_sec));
  t.val("atime", static_cast<long long>(st.st_atim.tv_sec));
  (void)put(f, "b", O_APPEND);
  auto now = stat_of(f);
  t.flag("write moves mtime", after(now.st_mtim, st.st_mtim));
  t.flag("write moves ctime", after(now.st_ctim, st.st_ctim));
  st = now;
  // Without the pause two changes could get the same stamp from a coarse clock, and after() would
  // then say no. Each later step is compared with st, which is moved forward to the latest state
  // first.
  std::this_thread::sleep_for(20ms);
  t.rc("chmod", ::chmod(f.c_str(), 0600));
  now = stat_of(f);
  t.flag("chmod moves ctime", after(now.st_ctim, st.st_ctim));
  t.flag("chmod keeps mtime", same(now.st_mtim, st.st_mtim));
  st = now;
  std::this_thread::sleep_for(20ms);
  t.rc("truncate", ::truncate(f.c_str(), 0));
  now = stat_of(f);
  t.flag("truncate moves mtime", after(now.st_mtim, st.st_mtim));
  t.flag("truncate moves ctime", after(now.st_ctim, st.st_ctim));
  st = now;
  std::this_thread::sleep_for(20ms);
  // The new name is in d, but the link count belongs to f's inode, so the ctime of f must move.
  t.rc("link", ::link(f.c_str(), P(r, "d/g").c_str()));
  t.flag("link moves ctime", after(stat_of(f).st_ctim, st.st_ctim));
  // UTIME_NOW in tv_nsec asks for the current time; tv_sec is then ignored.
  const timespec now_times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  t.rc("utimensat now", ::utimensat(AT_FDCWD, f.c_str(), now_times, 0));
  t.flag("mtime is recent", stat_of(f).st_mtim.tv_sec > 1000000000);
  // Directory times follow entry changes.
  const std::vector<std::pair<std::string, std::function<long()>>> dir_ops = {
      {"create", [&] { return put(d + "/n", "x"); }},
      {"rename within", [&] { return ::rename((d + "/n").c_str(), (d + "/m").c_str()); }},
      {"unlink", [&] { return ::unlink((d + "/m").c_str()); }},
      {"mkdir", [&] { return ::mkdir((d + "/s").c_str(), 0755); }},
      {"rmdir", [&] { return ::rmdir((d + "/s").c_str()); }},
      {"symlink", [&] { return ::symlink("x", (d + "/l").c_str()); }},
  };
  // The operations depend on their order: n is created, renamed to m and unlinked, then s is made
  // and removed. Each round sets the directory's times back first, so a change left by the
  // previous round cannot pass for this one.
  for (const auto& [name, op] : dir_ops) {
    (void)set_old_times(d);
    // tmpfs stamps times from a coarse clock: let it tick past the change
    // that set_old_times made to ctime.
    std::this_thread::sleep_for(20ms);
    const auto before = stat_of(d);
    t.rc(name, op());
    const auto later = stat_of(d);
    t.flag(name + " moves dir mtime", after(later.st_mtim, before.st_mtim));
    t.flag(name + " moves dir ctime", after(later.st_ctim, before.st_ctim));
  }
}

void time_resolution(const std::string& r, Log& t) {
  const std::string f = P(r, "f");
  (void)put(f, "a");
  // More digits than milliseconds hold. The expected DFS values 123000000 and 987000000 show that
  // the rest is cut off and not rounded, as rounding would give 988000000.
  const timespec ns[2] = {{2000, 123456789}, {3000, 987654321}};
  t.rc("set nanoseconds", ::utimensat(AT_FDCWD, f.c_str(), ns, 0));
  const auto st = stat_of(f);
  t.val("atime", std::to_string(st.st_atim.tv_sec) + "." + std::to_string(st.st_atim.tv_nsec));
  t.val("mtime", std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec));
}

void xattrs(const std::string& r, Log& t) {
  const std::string f = P(r, "f");
  (void)put(f, "x");
  char buf[64] = {};
  t.rc("set", ::setxattr(f.c_str(), "user.a", "1", 1, 0));
  ssize_t n = ::getxattr(f.c_str(), "user.a", buf, sizeof buf);
  t.val("get", n < 0 ? "ERR:" + err_name(errno) : std::string(buf, n));
  // A null buffer of size 0 asks for the value's length, here 1, without copying anything.
  t.val("size query", static_cast<long long>(::getxattr(f.c_str(), "user.a", nullptr, 0)));
  t.rc("set long", ::setxattr(f.c_str(), "user.long", "0123456789", 10, 0));
  // 3 bytes cannot hold the 10-byte value: the call must fail with ERANGE and not return a
  // shortened value.
  t.rc("get too small", ::getxattr(f.c_str(), "user.long", buf, 3));
  // XATTR_CREATE on an existing name gives EEXIST, and XATTR_REPLACE on a missing one gives
  // ENODATA. Neither may change user.a, which the next replace sets to "22".
  t.rc("create existing", ::setxattr(f.c_str(), "user.a", "2", 1, XATTR_CREATE));
  t.rc("replace missing", ::setxattr(f.c_str(), "user.b", "2", 1, XATTR_REPLACE));
  t.rc("replace existing", ::setxattr(f.c_str(), "user.a", "22", 2, XATTR_REPLACE));
  n = ::getxattr(f.c_str(), "user.a", buf, sizeof buf);
  t.val("get", n < 0 ? "ERR:" + err_name(errno) : std::string(buf, n));
  t.rc("set empty", ::setxattr(f.c_str(), "user.e", "", 0, 0));
  // An empty value is not a missing attribute: the length is 0, where a missing name would show
  // -1.
  t.val("empty size", static_cast<long long>(::getxattr(f.c_str(), "user.e", buf, sizeof buf)));
  char list[256] = {};
  n = ::listxattr(f.c_str(), list, sizeof list);
  std::vector<std::string> names;
  // The list is a run of names, each ending in a zero byte, so every step skips the name and its
  // terminator: "user.a" moves i by 7. If listxattr failed, n is -1 and the loop does not run.
  for (ssize_t i = 0; i < n;) {
    names.emplace_back(list + i);
    i += static_cast<ssize_t>(names.back().size()) + 1;
  }
  std::sort(names.begin(), names.end());
  t.val("list", joined(names));
  t.rc("list too small", ::listxattr(f.c_str(), list, 2));
  t.rc("remove", ::removexattr(f.c_str(), "user.a"));
  t.rc("remove again", ::removexattr(f.c_str(), "user.a"));
  t.rc("get removed", ::getxattr(f.c_str(), "user.a", buf, sizeof buf));
  ::mkdir(P(r, "d").c_str(), 0755);
  t.rc("set on dir", ::setxattr(P(r, "d").c_str(), "user.d", "v", 1, 0));
  ::symlink("f", P(r, "l").c_str());
  // Linux allows user.* attributes on regular files and directories but not on symlinks; lsetxattr
  // addresses the link itself and gets EPERM.
  t.rc("user.* on a symlink", ::lsetxattr(P(r, "l").c_str(), "user.l", "v", 1, 0));
  t.rc("unknown namespace", ::setxattr(f.c_str(), "bogus.x", "v", 1, 0));
  t.rc("get missing file", ::getxattr(P(r, "none").c_str(), "user.a", buf, sizeof buf));
}

void xattr_trusted(const std::string& r, Log& t) {
  const std::string f = P(r, "f");
  (void)put(f, "x");
  // On tmpfs the outcome depends on the caller's privileges, but this case compares the DFS with
  // its fixed text, so the tmpfs result is not judged.
  t.rc("set trusted.*", ::setxattr(f.c_str(), "trusted.t", "v", 1, 0));
}

void readdir_during_changes(const std::string& r, Log& t) {
  char name[16];
  for (int i = 0; i < 60; ++i) {
    std::snprintf(name, sizeof name, "f%02d", i);
    (void)put(P(r, name), "");
  }
  DIR* d = ::opendir(r.c_str());
  std::map<std::string, int> seen;
  int read = 0;
  while (auto* e = ::readdir(d)) {
    seen[e->d_name]++;
    // The count includes "." and "..". Removing f50 to f59 and adding g00 to g19 may or may not
    // show in the running listing, so neither group is checked for missing names.
    if (++read == 12) {
      // Half-way: files removed and added; the untouched ones must each be
      // seen exactly once.
      for (int i = 50; i < 60; ++i) {
        std::snprintf(name, sizeof name, "f%02d", i);
        (void)::unlink(P(r, name).c_str());
      }
      for (int i = 0; i < 20; ++i) {
        std::snprintf(name, sizeof name, "g%02d", i);
        (void)put(P(r, name), "");
      }
    }
  }
  int dups = 0;
  int missing = 0;
  // Adds 1 for each name returned more than once, whether or not it was touched.
  for (const auto& [n, c] : seen) dups += c > 1;
  for (int i = 0; i < 50; ++i) {
    std::snprintf(name, sizeof name, "f%02d", i);
    missing += seen.count(name) == 0;
  }
  t.val("entries seen twice", dups);
  t.val("untouched entries missed", missing);
  t.flag("dot entries", seen.count(".") == 1 && seen.count("..") == 1);
  ::rewinddir(d);
  // Names starting with a dot are left out. The DFS replays its first list, so 60 is expected
  // there, including the ten files already removed.
  int after_rewind = 0;
  while (auto* e = ::readdir(d)) after_rewind += e->d_name[0] != '.';
  t.val("after rewinddir", after_rewind);
  ::closedir(d);
  // names_in opens a new handle and so sees the present state: 60 - 10 + 20 = 70.
  t.val("fresh listing", static_cast<long long>(names_in(r).size()));
}

void directories(const std::string& r, Log& t) {
  const std::string d = P(r, "d");
  t.rc("mkdir", ::mkdir(d.c_str(), 0750));
  // Logged in decimal, so 0750 appears as 488 under a umask of 022.
  t.val("mode", static_cast<long long>(stat_of(d).st_mode & 07777));
  t.rc("mkdir again", ::mkdir(d.c_str(), 0755));
  t.val("nlink", nlink_of(d));
  t.rc("mkdir sub", ::mkdir((d + "/s").c_str(), 0755));
  // The ".." of each subdirectory adds a link to the parent, so the count goes from 2 to 3.
  t.val("nlink", nlink_of(d));
  (void)put(d + "/f", "x");
  t.rc("rmdir non-empty", ::rmdir(d.c_str()));
  t.rc("unlink dir", ::unlink(d.c_str()));
  t.rc("rmdir file", ::rmdir((d + "/f").c_str()));
  // A path ending in "." cannot be removed and gives EINVAL, so s is still there for the later
  // rmdir.
  t.rc("rmdir dot", ::rmdir((d + "/s/.").c_str()));
  t.rc("mkdir under file", ::mkdir((d + "/f/x").c_str(), 0755));
  // 255 bytes is the longest name Linux allows; 256 must give ENAMETOOLONG. The directory made
  // here is not removed.
  t.rc("name of 255", ::mkdir((d + "/" + std::string(255, 'n')).c_str(), 0755));
  t.rc("name of 256", ::mkdir((d + "/" + std::string(256, 'n')).c_str(), 0755));
  t.rc("rmdir sub", ::rmdir((d + "/s").c_str()));
  // The 255-byte directory still counts, so the result is 3 and not 2, and the listing has 2
  // entries: that directory and f.
  t.val("nlink", nlink_of(d));
  t.val("listing", static_cast<long long>(names_in(d).size()));
}

// ---- the table ----

struct Case {
  // Becomes the test's name and the case's directory on both file systems, so it must be unique
  // and made of characters that gtest accepts.
  const char* name;
  void (*run)(const std::string&, Log&);
  // Skips the case when the probe in SetUpTestSuite could not read back what it wrote to the
  // mount.
  bool needs_read = false;
  bool needs_root = false;
  // The documented difference: what the DFS shows instead (empty: the
  // same as tmpfs) and why.
  const char* dfs_transcript = nullptr;
  // Streamed into the failure message whenever dfs_transcript is set, so the two must be given
  // together. A null dfs_transcript selects the comparison with tmpfs; an empty string would be
  // taken as the expected text.
  const char* why = nullptr;
};

// A fixed DFS transcript is compared as a whole, so changing a label, a step or the order in such
// a case means changing its text here as well.
const Case kCases[] = {
    {"RenameFiles", rename_files},
    {"RenameExchange", rename_exchange, false, false, "exchange=EINVAL\na size:3\n",
     "rename supports plain and RENAME_NOREPLACE only"},
    {"RenameDirectories", rename_dirs},
    {"HardLinks", hard_links},
    {"HardLinkContent", hard_link_content, true},
    {"Symlinks", symlinks},
    {"UnlinkOpenFile", unlink_open},
    {"UnlinkOpenFileRead", unlink_open_read, true},
    {"PermissionsAsAnotherUser", permissions, false, true},
    {"Truncate", truncation},
    {"TruncateContent", truncation_content, true},
    {"SparseFiles", sparse, false, false,
     "pwrite far=0\nfstat size:8388612\nclose=0\nsize:8388612\nholes take no blocks:no\n",
     "a write past the end fills the gap with zero bytes in the file's chunks"},
    {"SparseContent", sparse_content, true},
    {"Append", append},
    {"AppendContent", append_content, true},
    {"Exclusive", exclusive},
    {"Times", times},
    {"TimeResolution", time_resolution, false, false,
     "set nanoseconds=0\natime:2000.123000000\nmtime:3000.987000000\n",
     "inode times are kept in milliseconds"},
    {"Xattrs", xattrs},
    {"XattrTrustedNamespace", xattr_trusted, false, false, "set trusted.*=EOPNOTSUPP\n",
     "extended attributes are the user.* namespace only"},
    {"ReaddirDuringChanges", readdir_during_changes, false, false,
     "entries seen twice:0\nuntouched entries missed:0\ndot entries:yes\nafter rewinddir:60\n"
     "fresh listing:70\n",
     "a directory handle keeps every entry it listed, in order, so that offsets stay valid; "
     "rewinddir replays that list instead of reading the directory again"},
    {"Directories", directories},
};

// The cluster and the tmpfs are static and shared by the whole suite; the cases stay apart by
// working in directories of their own.
class Posix : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    cluster_ = new Cluster();
    // The error is kept and not asserted here: each test then fails on it with the text. After an
    // early return tmpfs_ is still empty, which the teardown checks.
    setup_error_ = cluster_->start();
    if (!setup_error_.empty()) return;
    // The native side: a fresh tmpfs (a directory on /dev/shm when no
    // mount can be made).
    char tmpl[] = "/tmp/qel-integ-tmpfs-XXXXXX";
    tmpfs_ = ::mkdtemp(tmpl);
    ::chmod(tmpfs_.c_str(), 0755);
    // Mounting needs privileges. Without them the unused directory is removed and one on /dev/shm
    // takes its place.
    tmpfs_mounted_ = ::mount("tmpfs", tmpfs_.c_str(), "tmpfs", 0, "size=256m,mode=0755") == 0;
    if (!tmpfs_mounted_) {
      ::rmdir(tmpfs_.c_str());
      char shm[] = "/dev/shm/qel-integ-XXXXXX";
      tmpfs_ = ::mkdtemp(shm);
      ::chmod(tmpfs_.c_str(), 0755);
    }
    const std::string probe = cluster_->mount() + "/read-probe";
    // A write that succeeds is not enough: the content must come back equal, or the needs_read
    // cases are skipped.
    reads_ = put(probe, "probe") == 0 && get(probe) == "probe";
    ::unlink(probe.c_str());
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
    // The unmount comes before rm, which then clears the leftover directory. MNT_DETACH works even
    // if something still holds the mount open. For the /dev/shm fallback there is nothing to
    // unmount and rm removes the files themselves.
    if (tmpfs_mounted_) ::umount2(tmpfs_.c_str(), MNT_DETACH);
    const std::string cmd = "rm -rf -- '" + tmpfs_ + "'";
    if (!tmpfs_.empty()) (void)std::system(cmd.c_str());
  }

  static Cluster* cluster_;
  static std::string setup_error_;
  static std::string tmpfs_;
  static bool tmpfs_mounted_;
  static bool reads_;
};

Cluster* Posix::cluster_ = nullptr;
std::string Posix::setup_error_;
std::string Posix::tmpfs_;
bool Posix::tmpfs_mounted_ = false;
bool Posix::reads_ = false;

TEST_P(Posix, SameAsTmpfs) {
  const Case& c = GetParam();
  ASSERT_TRUE(setup_error_.empty()) << setup_error_;
  if (c.needs_read && !reads_) GTEST_SKIP() << "reads not available (read answers ENOSYS)";
  if (c.needs_root && ::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  const std::string dfs = cluster_->mount() + "/" + c.name;
  const std::string native = tmpfs_ + "/" + c.name;
  // Must succeed on both sides, as the listings in the transcripts count on starting from an empty
  // directory.
  ASSERT_EQ(::mkdir(dfs.c_str(), 0755), 0) << std::strerror(errno);
  ASSERT_EQ(::mkdir(native.c_str(), 0755), 0) << std::strerror(errno);
  Log on_dfs;
  Log on_tmpfs;
  c.run(native, on_tmpfs);
  c.run(dfs, on_dfs);
  // Checked before the transcripts, so that a lost mount is reported as such, with the node's log,
  // and not as a long list of differing errno names.
  ASSERT_TRUE(cluster_->mounted()) << cluster_->node_log();
  if (std::getenv("QEL_INTEG_VERBOSE") != nullptr) {
    std::printf("-- dfs\n%s-- tmpfs\n%s", on_dfs.out.c_str(), on_tmpfs.out.c_str());
  }
  if (c.dfs_transcript != nullptr) {
    EXPECT_EQ(on_dfs.out, c.dfs_transcript) << "documented difference: " << c.why << "\ntmpfs:\n"
                                            << on_tmpfs.out;
  } else {
    EXPECT_EQ(on_dfs.out, on_tmpfs.out) << cluster_->node_log();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Posix, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
