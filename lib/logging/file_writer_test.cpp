/*
 * Tests the rotating log writer, the retention cleanup behind it, and both together through the
 * process logger. Each test works on real files in its own temporary directory and judges the
 * result by directory listings, sizes and modes. Retention runs on a thread of its own, so tests
 * that depend on it poll until the expected state appears, while rotation tests use limits too
 * wide to remove anything. The last tests redirect standard error to read what the logger reports
 * about its own failures.
 */
#include "lib/logging/file_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/clock/clock.h"
#include "lib/logging/logging.h"
#include "lib/logging/retention.h"

namespace qel_logging {
namespace {

using namespace std::chrono_literals;

// Owns a fresh directory and removes it with its contents at the end of the test. It must be
// declared before whatever uses the directory, so that it is destroyed last.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the X's in place, so the template has to be a writable array and not a
    // literal.
    char tmpl[] = "/tmp/qel-logdir-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

std::vector<std::string> list(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  // readdir returns entries in no fixed order; sorting lets tests compare whole lists and rely on
  // "node.log" coming before its rotated names.
  std::sort(out.begin(), out.end());
  return out;
}

std::uint64_t size_of(const std::string& path) {
  struct stat st;
  // A missing file gives UINT64_MAX, which cannot be mistaken for the 0 of an empty one.
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : UINT64_MAX;
}

// Sets the modification time explicitly, so that tests can give files an age of days without
// waiting.
void touch(const std::string& path, std::chrono::system_clock::time_point mtime) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::close(fd);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count();
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns / 1000000000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1000000000;
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

std::vector<std::string> split_rotated(const std::string& name) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  // Empty pieces are kept. At the last piece dot is npos, and substr then takes everything that
  // remains.
  for (;;) {
    auto dot = name.find('.', pos);
    parts.push_back(name.substr(pos, dot - pos));
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  return parts;
}

// Retention that never removes anything, so rotation can be watched alone.
struct KeepAll {
  KeepAll(const std::string& path) {
    // The limits are 1000 files and a year, far beyond what a test creates.
    auto s = retention::RetentionWorker::spawn(path, {1000, std::chrono::hours(24 * 365)});
    worker.emplace(std::move(s->first));
    handle = s->second;
  }
  // Kept beside the handle, so that the worker lives as long as the writer that asks it for
  // cleanups.
  std::optional<retention::RetentionWorker> worker;
  retention::RetentionHandle handle;
};

TEST(RotatingFileWriterTest, RotatesAfterTheRecordThatReachesTheLimit) {
  TempDir dir;
  const std::string path = dir / "sub/deeper/node.log";
  KeepAll keep(path);
  auto w = file_writer::RotatingFileWriter::open(path, 100, keep.handle);
  ASSERT_TRUE(w.has_value()) << w.error().message();
  // 99 bytes is one short of the limit of 100, so the flush after it must leave the file alone.
  ASSERT_TRUE(w->write(std::string(99, 'a')).has_value());
  ASSERT_TRUE(w->flush().has_value());
  EXPECT_EQ(list(dir / "sub/deeper"), std::vector<std::string>{"node.log"});

  // The file grows to 119 bytes and only then is rotated whole: the limit is a point after which
  // to rotate, not a maximum size.
  ASSERT_TRUE(w->write(std::string(20, 'b')).has_value());
  ASSERT_TRUE(w->flush().has_value());
  EXPECT_EQ(w->current_size(), 0u);
  EXPECT_EQ(size_of(path), 0u);
  ASSERT_TRUE(w->write(std::string(150, 'c')).has_value());
  ASSERT_TRUE(w->flush().has_value());

  auto names = list(dir / "sub/deeper");
  ASSERT_EQ(names.size(), 3u);
  std::set<std::string> seqs;
  for (const auto& n : names) {
    if (n == "node.log") continue;
    auto parts = split_rotated(n);
    // The base name contains a dot itself, so splitting gives five parts: "node", "log", seconds,
    // nanoseconds padded to nine digits, and sequence.
    ASSERT_EQ(parts.size(), 5u) << n;
    EXPECT_EQ(parts[0] + "." + parts[1], "node.log");
    EXPECT_EQ(parts[3].size(), 9u) << n;
    for (int k : {2, 3, 4}) {
      EXPECT_FALSE(parts[k].empty()) << n;
      EXPECT_EQ(parts[k].find_first_not_of("0123456789"), std::string::npos) << n;
    }
    seqs.insert(parts[4]);
    std::uint64_t sz = size_of(dir / ("sub/deeper/" + n));
    EXPECT_TRUE(sz == 119 || sz == 150) << n << " " << sz;
    // Sequence 0 must belong to the first rotation, 99 + 20 = 119 bytes, which leaves the 150-byte
    // file for sequence 1.
    if (parts[4] == "0") {
      EXPECT_EQ(sz, 119u);
    }
  }
  EXPECT_EQ(seqs, (std::set<std::string>{"0", "1"}));
  EXPECT_EQ(w->sequence(), 2u);
}

// The directories the writer makes are owner-only whatever the umask; one
// that exists keeps its mode.
TEST(RotatingFileWriterTest, CreatedDirectoriesAreOwnerOnlyWhateverTheUmask) {
  // 0277 takes away the owner's write permission, so nested directories can be made under it only
  // if the writer sets each mode explicitly.
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    TempDir dir;
    ASSERT_EQ(::mkdir((dir / "kept").c_str(), 0755), 0);
    // mkdir's mode is subject to the umask the test was started with, so the mode is set again to
    // be exactly 0755.
    ASSERT_EQ(::chmod((dir / "kept").c_str(), 0755), 0);
    const std::string path = dir / "kept/sub/deeper/node.log";
    KeepAll keep(path);
    // The umask belongs to the whole process, so it is changed just around open() and put back
    // before anything can fail.
    const mode_t old = ::umask(mask);
    auto w = file_writer::RotatingFileWriter::open(path, 100, keep.handle);
    ::umask(old);
    ASSERT_TRUE(w.has_value()) << w.error().message();
    const std::pair<std::string, mode_t> expect[] = {
        {dir / "kept", 0755}, {dir / "kept/sub", 0700}, {dir / "kept/sub/deeper", 0700}};
    for (const auto& [d, mode] : expect) {
      struct stat st {};
      ASSERT_EQ(::lstat(d.c_str(), &st), 0) << d;
      EXPECT_EQ(st.st_mode & 07777, mode) << d;
    }
  }
}

TEST(RotatingFileWriterTest, ContinuesAnExistingFileAtItsSize) {
  TempDir dir;
  const std::string path = dir / "node.log";
  // 256 MiB minus one byte, sparse.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  // One byte below the limit of 268435456. The first flush must not rotate, and that is only
  // visible if open() took the size from the existing file.
  ASSERT_EQ(::ftruncate(fd, 268435455), 0);
  ::close(fd);
  KeepAll keep(path);
  auto w = file_writer::RotatingFileWriter::open(path, 268435456, keep.handle);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->current_size(), 268435455u);
  ASSERT_TRUE(w->flush().has_value());
  EXPECT_EQ(list(dir.path()).size(), 1u);
  ASSERT_TRUE(w->write(std::string(100, 'x')).has_value());
  ASSERT_TRUE(w->flush().has_value());
  auto names = list(dir.path());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(names[1].ends_with(".0")) << names[1];
  // 268435455 + 100: the old content and the new record end up in the same rotated file.
  EXPECT_EQ(size_of(dir / names[1]), 268435555u);
  EXPECT_EQ(size_of(path), 0u);
}

TEST(RotatingFileWriterTest, FailedRenameKeepsWritingAndRetries) {
  TempDir dir;
  const std::string path = dir / "node.log";
  KeepAll keep(path);
  auto w = file_writer::RotatingFileWriter::open(path, 10, keep.handle);
  ASSERT_TRUE(w.has_value());
  // The live file vanishes: rename fails, the old descriptor keeps working.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_TRUE(w->write(std::string(20, 'x')).has_value());
  auto f = w->flush();
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().code(), qel_error::code::IO_NOT_FOUND);
  // The size is not reset by a failed rotation, which is what makes the following flush try again
  // without more data.
  EXPECT_EQ(w->current_size(), 20u);
  // Recreated: the next flush rotates.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ::close(fd);
  EXPECT_TRUE(w->flush().has_value());
  EXPECT_EQ(w->current_size(), 0u);
  EXPECT_EQ(list(dir.path()).size(), 2u);
}

// Both limits apply to names that begin with "node.log." and nothing else: "node.logx.1" and
// "node.lo.1" stay although they are 30 days old, and so does the live file.
TEST(RetentionTest, CleanupKeepsCountAndAgeLimits) {
  TempDir dir;
  const std::string path = dir / "node.log";
  auto now = qel::clock::system_clock()->wall_now();
  touch(path, now);
  // File i is i + 1 minutes old, so a higher number is older and the count limit of 14 removes
  // from the top.
  for (int i = 0; i < 16; ++i)
    touch(dir / ("node.log.100." + std::to_string(i)), now - (i + 1) * 1min);
  touch(dir / "node.log.old", now - 8 * 24h);
  touch(dir / "node.logx.1", now - 30 * 24h);
  touch(dir / "node.lo.1", now - 30 * 24h);
  touch(dir / "node.log.future", now + 1h);

  ASSERT_TRUE(retention::cleanup(path, {14, 7 * 24h}, now).has_value());
  auto names = list(dir.path());
  std::set<std::string> got(names.begin(), names.end());
  std::set<std::string> want{"node.log", "node.logx.1", "node.lo.1", "node.log.future"};
  // The future file takes position 0, so thirteen of the sixteen stay.
  for (int i = 0; i < 13; ++i) want.insert("node.log.100." + std::to_string(i));
  EXPECT_EQ(got, want);
}

TEST(RetentionTest, AgeRemovesEvenWithinTheCount) {
  TempDir dir;
  const std::string path = dir / "node.log";
  auto now = qel::clock::system_clock()->wall_now();
  // Two files are well within the count of 14, so only the age limit of seven days can remove the
  // second.
  touch(dir / "node.log.a", now - 1h);
  touch(dir / "node.log.b", now - 8 * 24h);
  ASSERT_TRUE(retention::cleanup(path, {14, 7 * 24h}, now).has_value());
  EXPECT_EQ(list(dir.path()), std::vector<std::string>{"node.log.a"});
  // max_files 0 removes every rotated file.
  ASSERT_TRUE(retention::cleanup(path, {0, 7 * 24h}, now).has_value());
  EXPECT_TRUE(list(dir.path()).empty());
}

// A directory matching the rotated names makes the pass return an error. A missing log directory
// counts as success, and an empty path is refused because it has no file name to match against.
TEST(RetentionTest, FailedRemovalEndsThePass) {
  TempDir dir;
  const std::string path = dir / "node.log";
  auto now = qel::clock::system_clock()->wall_now();
  ASSERT_EQ(::mkdir((dir / "node.log.dir").c_str(), 0755), 0);
  auto r = retention::cleanup(path, {0, 7 * 24h}, now);
  EXPECT_FALSE(r.has_value());
  // A log directory that does not exist yet has nothing to clean.
  EXPECT_TRUE(retention::cleanup(dir / "missing/node.log", {0, 1h}, now).has_value());
  auto none = retention::cleanup("", {0, 1h}, now);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "log path has no file name");
}

// Polls every millisecond for up to ten seconds. The steady clock is used so that a change of the
// system time cannot shorten or lengthen the wait.
bool wait_for(const std::function<bool()>& cond) {
  auto deadline = qel::clock::system_clock()->steady_now() + 10s;
  while (!cond()) {
    if (qel::clock::system_clock()->steady_now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(RetentionTest, WorkerRunsAtStartAndOnRequestAndShutsDownTwice) {
  TempDir dir;
  const std::string path = dir / "node.log";
  auto now = qel::clock::system_clock()->wall_now();
  touch(dir / "node.log.1", now - 1h);
  // With a count of 0 each rotated file is due for removal, so an empty directory is proof that a
  // pass has run. The first pass needs no request; the second file appears only after it and waits
  // for one.
  auto s = retention::RetentionWorker::spawn(path, {0, 24h});
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(wait_for([&] { return list(dir.path()).empty(); }));
  touch(dir / "node.log.2", now - 1h);
  s->second.request_cleanup();
  EXPECT_TRUE(wait_for([&] { return list(dir.path()).empty(); }));
  s->first.shutdown();
  // The repeated call must return without harm or hanging.
  s->first.shutdown();
}

TEST(FileLoggingTest, ProcessLoggerWritesRotatesAndRetains) {
  TempDir dir;
  const std::string path = dir / "logs/node.log";
  config::LoggingConfig c;
  c.file = path;
  c.max_file_size = 300;
  c.max_files = 1;
  {
    // The guard's scope ends the logging session; files are examined only after it closes, and a
    // second session can then be started on the same path.
    auto guard = init::init_process_logging(c, {"qel-node", "n1"});
    ASSERT_TRUE(guard.has_value()) << guard.error().display();
    for (int i = 0; i < 20; ++i) QEL_LOG(qel_logging::Level::Info, "file.record", {"i", i});
  }
  // One rotated file at most survives the last pass.
  ASSERT_TRUE(wait_for([&] { return list(dir / "logs").size() <= 2; }));
  auto names = list(dir / "logs");
  EXPECT_EQ(names[0], "node.log");
  // Restart continues the same file.
  std::uint64_t before = size_of(path);
  // Raised to 1 MiB so the second session does not rotate; otherwise its record would move to
  // another file and node.log would be left empty.
  c.max_file_size = 1 << 20;
  {
    auto guard = init::init_process_logging(c, {"qel-node", "n1"});
    ASSERT_TRUE(guard.has_value());
    QEL_LOG(qel_logging::Level::Info, "again");
  }
  EXPECT_GT(size_of(path), before);
  std::ifstream in(path);
  std::string last, line;
  while (std::getline(in, line)) last = line;
  EXPECT_NE(last.find("\"msg\":\"again\""), std::string::npos);
}

TEST(FileLoggingTest, UnopenableFileIsAnIoError) {
  TempDir dir;
  config::LoggingConfig c;
  c.file = dir.path();  // a directory
  // A directory cannot be opened for writing, so setup fails with the Io variant instead of
  // starting a logger without an output.
  auto guard = init::init_process_logging(c, {"qel-node", "n1"});
  ASSERT_FALSE(guard.has_value());
  EXPECT_EQ(guard.error().variant(), config::LoggingError::Variant::Io);
  EXPECT_TRUE(guard.error().display().starts_with("failed to initialize log output: "));
}

}  // namespace
}  // namespace qel_logging

namespace qel_logging {
namespace {

// Standard error redirected into a temp file while alive.
class StderrToFile {
 public:
  StderrToFile() {
    char tmpl[] = "/tmp/qel-fallback-XXXXXX";
    // The caller unlinks the name at once; the file then lives only through its descriptors and
    // leaves nothing behind.
    fd_ = ::mkstemp(tmpl);
    ::unlink(tmpl);
    // A duplicate of the real standard error, without which it could not be put back after the
    // redirection.
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd_, STDERR_FILENO);
  }
  ~StderrToFile() {
    restore();
    ::close(fd_);
  }
  // May be called early, so that a test can end the capture before reading it. Setting saved_ to
  // -1 makes the destructor's second call do nothing.
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::string text() const {
    // Seeking to the end yields the length to allocate, and pread then reads from offset 0 without
    // moving the position.
    std::string out(static_cast<std::size_t>(::lseek(fd_, 0, SEEK_END)), '\0');
    EXPECT_EQ(::pread(fd_, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    return out;
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
};

TEST(FallbackTest, WriterFailureIsReportedAndLoggingGoesOn) {
  TempDir dir;
  const std::string path = dir / "node.log";
  StderrToFile err;
  {
    config::LoggingConfig c;
    c.file = path;
    // Each record is longer than ten bytes, so each one makes the following flush attempt a
    // rotation.
    c.max_file_size = 10;
    auto guard = init::init_process_logging(c, {"qel-node", "n1"});
    ASSERT_TRUE(guard.has_value());
    // The rotation rename finds no file: each flush reports it, and the
    // records still go into the open (now unlinked) file.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    QEL_LOG(Level::Info, "one");
    QEL_LOG(Level::Info, "two");
  }
  err.restore();
  std::string text = err.text();
  const std::string line =
      "qel-logging fallback: log writer failure: No such file or directory (os error 2)\n";
  // Two records give exactly two reports, so a failure neither silences the next one nor stops the
  // logger.
  EXPECT_EQ(text, line + line);
}

TEST(FallbackTest, CleanupRequestWithoutItsThreadIsReported) {
  TempDir dir;
  auto s = retention::RetentionWorker::spawn(dir / "node.log", {1, 24h});
  ASSERT_TRUE(s.has_value());
  // The worker is stopped while its handle is still held. A request must then be reported on
  // standard error, since request_cleanup gives the caller no result to check.
  s->first.shutdown();
  StderrToFile err;
  s->second.request_cleanup();
  err.restore();
  EXPECT_EQ(err.text(), "qel-logging fallback: retention worker is unavailable\n");
}

}  // namespace
}  // namespace qel_logging
