// Open handles and the GC references of the versions they read: pins at
// open and create, their release at close, views that move only to pinned
// versions, views deferred while a writer is open or a pin fails, the
// write state's base reference, and the write-path builder's bounds.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "src/node/gc/references.h"
#include "src/node/vfs/dfs/backend.h"
#include "tests/dfs_backend/fake_meta.h"

namespace qel::node::vfs::dfs {
namespace {

using qel::dfs::FileVersionId;
using qel::dfs::InodeId;
using qel::dfs::InodeRecord;
using testing::FakeMeta;
using types::CallerContext;

// Records every retain and release; refuses retains while `refuse` is set.
class ViewGcControl : public gc::GcControl {
 public:
  using Retain = std::tuple<std::string, std::string, std::optional<std::string>>;
  qel_error::Status retain(const std::string& reference, const std::string& inode,
                           const std::optional<std::string>& version) override {
    std::lock_guard g(mu);
    if (refuse) return qel_error::fail(qel_error::code::IO_UNAVAILABLE, "refused for the test");
    retains.emplace_back(reference, inode, version);
    return {};
  }
  qel_error::Status retain_fenced(const std::string& reference, const std::string& inode,
                                  const std::optional<std::string>& version) override {
    return retain(reference, inode, version);
  }
  qel_error::Status release(const std::vector<std::string>& ids) override {
    std::lock_guard g(mu);
    released.insert(released.end(), ids.begin(), ids.end());
    return {};
  }
  qel_error::Result<gc::CollectReply> collect(std::uint64_t,
                                              std::vector<qel::dfs::ChunkObject>) override {
    return gc::CollectReply{};
  }
  qel_error::Result<gc::CollectReply> collect_batch(std::uint64_t,
                                                    std::vector<qel::dfs::ChunkObject>) override {
    return gc::CollectReply{};
  }
  std::size_t retain_count() {
    std::lock_guard g(mu);
    return retains.size();
  }
  std::mutex mu;
  std::vector<Retain> retains;
  std::vector<std::string> released;
  bool refuse = false;
};

struct ViewFs {
  // `gc`: with GC references; `pipeline`: with a write path (no writes
  // are made, so it needs no sink).
  explicit ViewFs(bool gc = true, bool pipeline = false) {
    meta = std::make_shared<FakeMeta>();
    clock = std::make_shared<qel::clock::ManualClock>(
        std::chrono::system_clock::time_point{std::chrono::milliseconds(1700000000123)});
    control = std::make_shared<ViewGcControl>();
    DistributedFsOptions o;
    o.node_id = "node-a";
    o.session_id = "s1";
    o.meta = meta;
    o.clock = clock;
    if (gc) {
      references = gc::GcReferences::build(control, std::nullopt, clock);
      o.gc_references = references;
    }
    if (pipeline) o.write_pipeline = write_pipeline::WritePipelineOptions{};
    fs = std::make_shared<DistributedFs>(std::move(o));
    ino = *fs->inode_map().backend_inode(
        meta->add(InodeId(std::string("1")), "f", qel::dfs::InodeKind::File{}));
    id = *fs->inode_map().inode_id(ino);
  }
  CallerContext ctx() const {
    CallerContext c;
    c.uid = 1000;
    c.gid = 100;
    c.umask = 022;
    return c;
  }
  FileHandle open(std::int32_t flags = O_RDONLY) {
    auto h = fs->open(ctx(), ino, flags);
    EXPECT_TRUE(h) << h.error().display();
    return h.value_or(0);
  }
  void close(FileHandle fh) {
    auto r = fs->release(ctx(), fh);
    EXPECT_TRUE(r) << r.error().display();
  }
  std::shared_ptr<const handles::OpenedView> view(FileHandle fh) {
    auto h = fs->handles().get(fh);
    std::lock_guard g(h->lock);
    return h->state.view;
  }
  std::optional<std::uint64_t> pending_revision(FileHandle fh) {
    auto h = fs->handles().get(fh);
    std::lock_guard g(h->lock);
    if (!h->state.pending_view) return std::nullopt;
    return h->state.pending_view->record->revision;
  }
  std::uint64_t generation(FileHandle fh) {
    auto h = fs->handles().get(fh);
    std::lock_guard g(h->lock);
    return h->state.native_generation;
  }
  // The file as a commit of version `version` left it.
  InodeRecord committed(std::uint64_t revision_step, const std::string& version) {
    InodeRecord r = meta->inode(id);
    r.revision += revision_step;
    r.head_version_id = FileVersionId(version);
    return r;
  }
  // What a commit through the write path leaves in the write state, then
  // the notice the write path gives after each commit.
  void local_commit(const InodeRecord& record) {
    auto cell = fs->write_pipeline()->table().get(id);
    ASSERT_TRUE(cell);
    {
      std::lock_guard g(cell->mu);
      cell->state.inode = record;
      qel::dfs::FileVersion version;
      version.id = *record.head_version_id;
      version.inode_id = id;
      cell->state.base_version = std::move(version);
    }
    ASSERT_TRUE(fs->update_handles_after_commit(id, 0));
  }
  std::vector<std::string> flushed_releases() {
    EXPECT_TRUE(fs->flush_gc_releases());
    std::lock_guard g(control->mu);
    return control->released;
  }
  std::shared_ptr<FakeMeta> meta;
  std::shared_ptr<qel::clock::ManualClock> clock;
  std::shared_ptr<ViewGcControl> control;
  std::shared_ptr<gc::GcReferences> references;
  std::shared_ptr<DistributedFs> fs;
  BackendInode ino = 0;
  InodeId id;
};

TEST(DfsHandleViews, OpensPinTheirVersionAndTheLastCloseReleasesIt) {
  ViewFs f;
  // Two opens of one version share one reference at the server.
  const FileHandle a = f.open();
  const FileHandle b = f.open();
  ASSERT_EQ(f.control->retain_count(), 1u);
  EXPECT_EQ(std::get<1>(f.control->retains[0]), f.id.str());
  EXPECT_EQ(std::get<2>(f.control->retains[0]), std::nullopt);
  EXPECT_TRUE(f.view(a)->pinned());
  EXPECT_EQ(f.view(a)->gc_pin, f.view(b)->gc_pin);
  const std::string reference = std::get<0>(f.control->retains[0]);
  f.close(a);
  EXPECT_TRUE(f.flushed_releases().empty());
  // A snapshot taken before the last close keeps the pin until it goes.
  auto snap = f.fs->handle_snapshot(b);
  ASSERT_TRUE(snap);
  f.close(b);
  EXPECT_TRUE(f.flushed_releases().empty());
  snap = qel_error::fail(qel_error::code::IO_UNAVAILABLE, "dropped");
  EXPECT_EQ(f.flushed_releases(), std::vector<std::string>{reference});

  // A created file's handle holds the reference its create made (no retain
  // call), released once the handle closes.
  auto c = f.fs->create(f.ctx(), 1, "g", 0644, O_WRONLY);
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(f.control->retain_count(), 1u);
  f.close(c->handle);
  const auto released = f.flushed_releases();
  ASSERT_EQ(released.size(), 2u);
  EXPECT_TRUE(released[1].starts_with("open:create-qel1-")) << released[1];
  EXPECT_TRUE(released[1].ends_with("-s1-create-1")) << released[1];

  // A failed pin fails the open and leaves no handle.
  f.control->refuse = true;
  auto refused = f.fs->open(f.ctx(), f.ino, O_RDONLY);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "refused for the test");
  EXPECT_TRUE(f.fs->handles().for_inode(f.id).empty());

  // Without GC references nothing is pinned and flushing calls nothing.
  ViewFs plain(false);
  const FileHandle p = plain.open();
  EXPECT_FALSE(plain.view(p)->pinned());
  plain.close(p);
  EXPECT_TRUE(plain.flushed_releases().empty());
  EXPECT_EQ(plain.control->retain_count(), 0u);
}

TEST(DfsHandleViews, PinnedViewsMoveOnlyToPinnedVersions) {
  // Without GC references every handle moves at once, to a plain view.
  {
    ViewFs f(false);
    const FileHandle a = f.open();
    const FileHandle b = f.open();
    ASSERT_TRUE(f.fs->advance_handles(f.committed(1, "v2")));
    for (FileHandle h : {a, b}) {
      EXPECT_EQ(f.view(h)->record.head_version_id, FileVersionId(std::string("v2")));
      EXPECT_FALSE(f.view(h)->pinned());
    }
  }
  ViewFs f;
  const FileHandle a = f.open();
  const std::string first = std::get<0>(f.control->retains[0]);
  // No writer is open: the handle moves to a pinned view of the new
  // version, and the pin of the old one goes.
  ASSERT_TRUE(f.fs->advance_handles(f.committed(1, "v2")));
  EXPECT_EQ(f.view(a)->record.head_version_id, FileVersionId(std::string("v2")));
  ASSERT_TRUE(f.view(a)->pinned());
  ASSERT_EQ(f.control->retain_count(), 2u);
  EXPECT_EQ(std::get<2>(f.control->retains[1]), std::optional<std::string>("v2"));
  EXPECT_EQ(f.flushed_releases(), std::vector<std::string>{first});
  EXPECT_EQ(f.generation(a), 1u);

  // An older revision changes nothing, not even the generation.
  ASSERT_TRUE(f.fs->advance_handles(f.committed(0, "v1")));
  EXPECT_EQ(f.view(a)->record.head_version_id, FileVersionId(std::string("v2")));
  EXPECT_EQ(f.generation(a), 1u);

  // The pin of v3 fails: the handle keeps v2 and carries v3 as pending,
  // retried no earlier than a second later, on the next read.
  f.control->refuse = true;
  ASSERT_TRUE(f.fs->advance_handles(f.committed(2, "v3")));
  EXPECT_EQ(f.view(a)->record.head_version_id, FileVersionId(std::string("v2")));
  EXPECT_TRUE(f.view(a)->pinned());
  const auto v3 = f.meta->inode(f.id).revision + 2;
  EXPECT_EQ(f.pending_revision(a), v3);
  f.control->refuse = false;
  f.clock->advance(std::chrono::milliseconds(999));
  ASSERT_TRUE(f.fs->retry_pending_view(a));
  EXPECT_EQ(f.control->retain_count(), 2u);
  EXPECT_EQ(f.pending_revision(a), v3);
  f.clock->advance(std::chrono::milliseconds(1));
  std::vector<std::uint8_t> buf(16);
  // The read (no engine here) retries the pending view before it fails.
  EXPECT_FALSE(f.fs->read(f.ctx(), a, 0, buf));
  EXPECT_EQ(f.view(a)->record.head_version_id, FileVersionId(std::string("v3")));
  EXPECT_TRUE(f.view(a)->pinned());
  EXPECT_EQ(f.pending_revision(a), std::nullopt);
  // A failed retry pushes the next one a second further.
  f.control->refuse = true;
  ASSERT_TRUE(f.fs->advance_handles(f.committed(3, "v4")));
  f.clock->advance(std::chrono::seconds(1));
  ASSERT_TRUE(f.fs->retry_pending_view(a));
  f.control->refuse = false;
  f.clock->advance(std::chrono::milliseconds(999));
  ASSERT_TRUE(f.fs->retry_pending_view(a));
  EXPECT_EQ(f.view(a)->record.head_version_id, FileVersionId(std::string("v3")));
  f.clock->advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(f.fs->retry_pending_view(a));
  EXPECT_EQ(f.view(a)->record.head_version_id, FileVersionId(std::string("v4")));
}

TEST(DfsHandleViews, OpenWritersDeferViewsUntilTheLastOneLeaves) {
  ViewFs f(true, true);
  const FileHandle reader = f.open();
  const FileHandle writer = f.open(O_RDWR);
  const std::size_t pins = f.control->retain_count();
  // Two commits under the open writer: no pin per commit, the reader keeps
  // the view it opened and carries the newest as pending.
  f.local_commit(f.committed(1, "v2"));
  f.local_commit(f.committed(2, "v3"));
  EXPECT_EQ(f.control->retain_count(), pins);
  EXPECT_EQ(f.view(reader)->record.head_version_id, std::nullopt);
  EXPECT_TRUE(f.view(reader)->pinned());
  EXPECT_EQ(f.pending_revision(reader), f.meta->inode(f.id).revision + 2);
  // Its retry finds the writer open and keeps waiting.
  f.clock->advance(std::chrono::seconds(5));
  ASSERT_TRUE(f.fs->retry_pending_view(reader));
  EXPECT_EQ(f.view(reader)->record.head_version_id, std::nullopt);
  // The writer leaves: the reader moves to the newest version in one step.
  f.close(writer);
  EXPECT_EQ(f.view(reader)->record.head_version_id, FileVersionId(std::string("v3")));
  EXPECT_TRUE(f.view(reader)->pinned());
  EXPECT_EQ(f.control->retain_count(), pins + 1);
  EXPECT_EQ(std::get<2>(f.control->retains.back()), std::optional<std::string>("v3"));
  f.close(reader);
}

TEST(DfsHandleViews, WriteStateBaseReferenceLivesUntilAnIdleClose) {
  ViewFs f(true, true);
  const FileHandle writer = f.open(O_RDWR);
  f.local_commit(f.committed(1, "v2"));
  auto cell = f.fs->write_pipeline()->table().get(f.id);
  auto pin = f.references->pin(f.id.str(), std::string("v2"));
  ASSERT_TRUE(pin);
  // A read of the state's view settles the pin as its base reference.
  read_view::ResolvedReadView view;
  view.base_version_id = "v2";
  auto settled = f.fs->settle_base_reference(cell, view, *pin);
  ASSERT_TRUE(settled);
  EXPECT_TRUE(*settled);
  EXPECT_EQ(view.gc_pin, *pin);
  {
    std::lock_guard g(cell->mu);
    EXPECT_EQ(DistributedFs::cached_base_reference(cell->state), *pin);
  }
  // A failed pin: the committed view is read instead when nothing in the
  // range is unpublished; requests without a pin may always read.
  read_view::ResolvedReadView other;
  other.base_version_id = "v2";
  settled = f.fs->settle_base_reference(cell, other,
                                        qel_error::fail(qel_error::code::IO_UNAVAILABLE, "no pin"));
  ASSERT_TRUE(settled);
  EXPECT_FALSE(*settled);
  EXPECT_TRUE(*f.fs->settle_base_reference(cell, other, std::nullopt));
  // Closing the last writer while data is still dirty keeps the
  // reference; a close that finds the state idle drops it.
  {
    std::lock_guard g(cell->mu);
    cell->state.data_dirty = true;
  }
  f.close(writer);
  {
    std::lock_guard g(cell->mu);
    EXPECT_TRUE(cell->state.base_reference.has_value());
    // What the commit of that data would leave.
    cell->state.data_dirty = false;
    cell->state.release_pending = false;
  }
  f.close(f.open(O_RDWR));
  std::lock_guard g(cell->mu);
  EXPECT_FALSE(cell->state.base_reference.has_value());
}

// A background write failure kept for the inode reaches each closing
// writer that has not seen it, once; a read-only close reports nothing.
TEST(DfsHandleViews, ClosingWritersReportAKeptWriteFailure) {
  ViewFs f(true, true);
  const FileHandle reader = f.open();
  const FileHandle first = f.open(O_RDWR);
  const FileHandle second = f.open(O_RDWR);
  ASSERT_TRUE(f.fs->write_pipeline()->record_background_error(
      f.id, qel_error::Error::coded(qel_error::code::IO_OTHER, "upload failed for the test")));
  EXPECT_TRUE(f.fs->release(f.ctx(), reader));
  auto closed = f.fs->release(f.ctx(), first);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "upload failed for the test");
  // Delivered to `first` only; `second` opened before it and still gets it.
  closed = f.fs->release(f.ctx(), second);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "upload failed for the test");
  // A writer that opens after delivery starts past it.
  EXPECT_TRUE(f.fs->release(f.ctx(), f.open(O_RDWR)));
  auto again = f.fs->release(f.ctx(), first);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "DFS file handle is no longer open");
}

TEST(DfsHandleViews, SyncReceiptsAndHandleProgress) {
  ViewFs f(true, true);
  const FileHandle reader = f.open();
  const FileHandle writer = f.open(O_RDWR);
  f.local_commit(f.committed(1, "v2"));
  auto receipt = f.fs->sync_receipt_with_proxied_commit(writer);
  ASSERT_TRUE(receipt) << receipt.error().display();
  EXPECT_EQ(receipt->text, "v2");
  EXPECT_EQ(receipt->number, 0u);
  // Progress lands in write sessions; a read-only handle is left as it is.
  ASSERT_TRUE(f.fs->update_handle_write_progress(writer, 7));
  ASSERT_TRUE(f.fs->update_handle_error_cursor(writer, 3));
  ASSERT_TRUE(f.fs->update_handle_write_progress(reader, 7));
  auto snap = f.fs->handle_snapshot(writer);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->write->session.write_progress, 7u);
  EXPECT_EQ(snap->write->session.error_cursor, 3u);
  EXPECT_FALSE(f.fs->handle_snapshot(reader)->write.has_value());
  f.close(writer);
  f.close(reader);
  for (auto r : {f.fs->update_handle_write_progress(writer, 1),
                 f.fs->update_handle_error_cursor(writer, 1)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "DFS file handle is no longer open");
  }
  EXPECT_FALSE(f.fs->sync_receipt_with_proxied_commit(writer));
}

// Opens, closes, reads and commits of one inode from several threads: a
// handle's view never moves back, and once every handle is closed every
// reference that was retained has been released exactly once.
TEST(DfsHandleViews, ConcurrentOpensCommitsAndClosesReleaseEveryPin) {
  ViewFs f(true, true);
  FileHandle writer = f.open(O_RDWR);
  std::atomic<bool> stop{false};
  std::atomic<int> backwards{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        auto h = f.fs->open(f.ctx(), f.ino, O_RDONLY);
        if (!h) continue;
        std::uint64_t seen = 0;
        for (int i = 0; i < 20; ++i) {
          (void)f.fs->retry_pending_view(*h);
          (void)f.fs->getattr(f.ctx(), f.ino, *h);
          auto snap = f.fs->handle_snapshot(*h);
          if (!snap) break;
          if (snap->view->record.revision < seen) backwards.fetch_add(1);
          seen = snap->view->record.revision;
        }
        (void)f.fs->release(f.ctx(), *h);
      }
    });
  }
  threads.emplace_back([&] {
    for (int v = 2; v < 200; ++v) {
      f.local_commit(f.committed(v, "v" + std::to_string(v)));
      if (v % 50 == 0) {
        // The writer leaves and comes back: deferred views are published.
        f.close(writer);
        writer = f.open(O_RDWR);
      }
      f.clock->advance(std::chrono::milliseconds(300));
    }
    stop.store(true);
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(backwards.load(), 0);
  for (const auto& [number, handle] : f.fs->handles().snapshot()) f.close(number);
  const auto released = f.flushed_releases();
  std::lock_guard g(f.control->mu);
  std::multiset<std::string> retained, gone(released.begin(), released.end());
  for (const auto& r : f.control->retains) retained.insert(std::get<0>(r));
  EXPECT_EQ(gone, retained);
}

TEST(DfsHandleViews, WritePipelineBounds) {
  struct Case {
    std::size_t descriptors;
    std::size_t uploads;
    bool accepted;
  };
  for (const Case& c : {Case{0, 4, false}, Case{1025, 4, false}, Case{16, 0, false},
                        Case{16, 9, false}, Case{1024, 8, true}, Case{1, 1, true}}) {
    ViewFs f(false);
    write_pipeline::WritePipelineOptions o;
    o.unpublished_descriptors = c.descriptors;
    o.upload_inflight_chunks = c.uploads;
    auto r = f.fs->with_write_pipeline(std::move(o));
    EXPECT_EQ(r.has_value(), c.accepted) << c.descriptors << " " << c.uploads;
    EXPECT_EQ(f.fs->write_pipeline() != nullptr, c.accepted);
    if (!r) {
      EXPECT_EQ(r.error().message(), "invalid native write pipeline configuration");
    }
  }
}

}  // namespace
}  // namespace qel::node::vfs::dfs
