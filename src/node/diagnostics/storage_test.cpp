/*
 * Exercises the probe store against real files in a temporary directory. A Store fixture gives a
 * test its own root, so files left by one test are not seen by another. The blocking calls carry
 * the checks on names, sizes, ranges and file types, since the awaitable calls are meant to do the
 * same work. The last test then drives the awaitable calls through a real runtime and hands the
 * outcome back to the test thread through a promise.
 */
#include "src/node/diagnostics/storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <future>
#include <limits>

#include "src/node/bridge/bridge.h"
#include "src/node/runtime/runtime.h"
#include "src/runtime/executor/executor_asio.h"

namespace {

using namespace std::chrono_literals;
using qel::node::diagnostics::DiagnosticStorage;
using qel::node::diagnostics::DiagnosticStorageError;
using qel::node::diagnostics::valid_probe_name;
using Kind = DiagnosticStorageError::Kind;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The store sits two levels below the new temporary directory, so create has to make both missing
// parents as well. The destructor removes the whole tree, because the store itself never deletes
// probe files.
struct Store {
  std::string dir;
  std::shared_ptr<DiagnosticStorage> s;
  Store() {
    char tmpl[] = "/tmp/qel-probe-store-XXXXXX";
    dir = ::mkdtemp(tmpl);
    auto made = DiagnosticStorage::create(dir + "/data/diagnostics");
    EXPECT_TRUE(made.has_value());
    s = *made;
  }
  ~Store() { (void)std::system(("rm -rf -- '" + dir + "'").c_str()); }
};

TEST(DiagnosticStorage, NamesAreOneTrustedComponent) {
  const std::string max(255, 'a');
  // Dots are refused only when they are the entire name, so "a..b" passes while ".." does not. The
  // length limit is met from both sides: 255 characters pass, 256 fail.
  for (std::string ok :
       {std::string(".hidden"), std::string("a..b"), std::string("A-z_0.9"), max}) {
    EXPECT_TRUE(valid_probe_name(ok)) << ok;
  }
  for (std::string bad : {std::string(""), std::string("."), std::string(".."), max + "a",
                          std::string("a/b"), std::string("a b"), std::string("caf\xc3\xa9")}) {
    EXPECT_FALSE(valid_probe_name(bad)) << bad;
  }
}

TEST(DiagnosticStorage, ReadsAndWritesAtOffsetsWithinTheirLimits) {
  Store st;
  auto& s = *st.s;
  // Missing: NotFound; a write creates it; a gap past the end reads as zeros.
  auto missing = s.read_blocking("probe-a", 0, 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_error().code(), qel_error::code::NODE_STORAGE_NOT_FOUND);
  EXPECT_EQ(missing.error().to_error().kind(), qel_error::ErrorKind::NotFound);
  EXPECT_EQ(s.write_blocking("probe-a", 0, bytes("QELhello")).value(), 8u);
  EXPECT_EQ(s.write_blocking("probe-a", 10, bytes("!!")).value(), 2u);
  // Eight bytes at 0 and two at 10 leave a gap at 8 and 9, so the file is 12 bytes long. The
  // explicit 12 is needed because the literal holds NULs, where a plain conversion would stop
  // after "QELhello".
  EXPECT_EQ(s.read_blocking("probe-a", 0, 12).value(), bytes(std::string("QELhello\0\0!!", 12)));
  EXPECT_EQ(s.read_blocking("probe-a", 12, 0).value(), Bytes{});  // at the end
  EXPECT_EQ(s.read_blocking("probe-a", 11, 1).value(), bytes("!"));

  // Several cases break two rules at once to pin the order of the checks: "a/b" is a bad name, yet
  // the oversized read reports TooLarge and the overflowing write reports RangeOutsideFile.
  struct Case {
    const char* what;
    std::optional<Kind> got;
    Kind want;
  } cases[] = {
      {"read past the end", s.read_blocking("probe-a", 11, 2).error().kind(),
       Kind::RangeOutsideFile},
      {"read 1 MiB + 1, size first", s.read_blocking("a/b", 0, 1048577).error().kind(),
       Kind::TooLarge},
      {"read bad name", s.read_blocking("a/b", 0, 1).error().kind(), Kind::InvalidName},
      {"write overflowing offset",
       s.write_blocking("a/b", std::numeric_limits<std::uint64_t>::max(), bytes("x"))
           .error()
           .kind(),
       Kind::RangeOutsideFile},
      {"write 1 MiB + 1", s.write_blocking("p", 0, Bytes(1048577)).error().kind(), Kind::TooLarge},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  // Exactly 1048576 bytes is still allowed; the cases above fail with one byte more.
  EXPECT_TRUE(s.write_blocking("big", 0, Bytes(1048576, 7)));
  EXPECT_EQ(s.read_blocking("big", 0, 1048576).value().size(), 1048576u);
  EXPECT_EQ(DiagnosticStorageError::of(Kind::TooLarge).to_error().message(),
            "transfer exceeds 1MiB");
  EXPECT_EQ(DiagnosticStorageError::of(Kind::RangeOutsideFile).to_error().code(),
            qel_error::code::NODE_STORAGE_INVALID);
}

TEST(DiagnosticStorage, OtherFileTypesAndLinksAreRefused) {
  Store st;
  auto& s = *st.s;
  const std::string root = s.root();
  ASSERT_EQ(::mkdir((root + "/dir").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0644), 0);
  ASSERT_TRUE(s.write_blocking("target", 0, bytes("secret")));
  ASSERT_EQ(::symlink((root + "/target").c_str(), (root + "/link").c_str()), 0);
  for (const char* name : {"dir", "fifo"}) {
    // A length of 0 asks for no data, so the refusal must come from the file type and not from the
    // range.
    auto r = s.read_blocking(name, 0, 0);  // the FIFO does not block the open
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind(), Kind::NotRegularFile) << name;
    EXPECT_EQ(r.error().to_error().code(), qel_error::code::NODE_STORAGE_UNSAFE_TYPE);
    EXPECT_EQ(r.error().display(), "target is not a regular file");
  }
  auto dir_write = s.write_blocking("dir", 0, bytes("x"));
  ASSERT_FALSE(dir_write);
  EXPECT_EQ(dir_write.error().kind(), Kind::Io);  // EISDIR from the open
  // The link is never followed, for reads and writes alike.
  auto link_read = s.read_blocking("link", 0, 1);
  ASSERT_FALSE(link_read);
  EXPECT_EQ(link_read.error().kind(), Kind::Io);
  EXPECT_EQ(link_read.error().display().rfind("io error: ", 0), 0u);
  EXPECT_FALSE(s.write_blocking("link", 0, bytes("x")));
  // The refused write through the link must have left its target unchanged.
  EXPECT_EQ(s.read_blocking("target", 0, 6).value(), bytes("secret"));
}

TEST(DiagnosticStorage, TheAsyncCallsRunOnTheBlockingPool) {
  Store st;
  auto rt = qel::node::runtime::Runtime::create({});
  ASSERT_TRUE(rt);
  // The store comes in as a parameter, not a capture, so the coroutine frame owns a reference
  // across its suspensions.
  auto body = [](std::shared_ptr<DiagnosticStorage> s) -> asio::awaitable<std::string> {
    auto w = co_await s->write("probe-x", 0, bytes("QELhello"));
    if (!w) co_return w.error().display();
    auto r = co_await s->read("probe-x", 0, 8);
    if (!r) co_return r.error().display();
    auto bad = co_await s->read("..", 0, 8);
    co_return std::string(r->begin(), r->end()) + "|" + (bad ? "" : bad.error().display());
  };
  std::promise<std::string> p;
  auto f = p.get_future();
  asio::co_spawn(qel::runtime::unwrap(rt->handle().executor()), body(st.s),
                 [&p](std::exception_ptr, std::string v) { p.set_value(std::move(v)); });
  // The time limit turns a coroutine that never completes into a failed assertion instead of an
  // endless wait.
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), "QELhello|name must be one trusted path component");
}

}  // namespace
