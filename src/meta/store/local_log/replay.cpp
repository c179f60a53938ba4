/*
 * Rebuilds a log's state from the directory that CURRENT describes and leaves the active segment
 * ready for appends. replay() reads the manifest, settles unlisted segment files, selects a
 * checkpoint and then walks the listed segments through replay_segment(). One Cursor passes
 * through all of them, so each segment has to begin exactly where the one before ended. Sealed
 * segments are only checked, while the active one may be truncated and given a new tail, so a
 * replay can write to the directory. Missing or damaged content before a declared tail is an
 * error; an incomplete end after it in the active segment is cut off.
 */
#include "src/meta/store/local_log/replay.h"

#include <fmt/format.h>

#include <limits>
#include <set>

#include "lib/logging/logging.h"
#include "src/meta/store/journal/errors.h"
#include "src/meta/store/journal/frame.h"
#include "src/meta/store/local_log/checkpoint.h"
#include "src/meta/store/local_log/segment.h"

namespace qel::meta::store::local_log {

using journal::invalid_log;
using journal::LogTip;
using qel_error::Result;
using qel_error::Status;
namespace code = qel_error::code;

namespace {

// Running state of the walk. The position, term and revision advance together, and only after a
// frame has passed all its checks.
struct Cursor {
  LogTip pos;
  std::uint64_t revision = 0;
  std::uint64_t term = 0;
  // Records up to this sequence are covered by the checkpoint image; they are still decoded and
  // checked, but not returned.
  std::uint64_t keep_after = 0;
  std::vector<journal::Record> records;
  // Listed checkpoints and whether their anchor was met on the chain.
  std::vector<std::pair<CheckpointRef, bool>> anchors;
};

// An unlisted, empty segment with the base its own header names, held until the walk shows whether
// that base is the tip.
struct Prepared {
  std::string name;
  std::uint64_t base_sequence = 0;
  Hash32 base_hash{};
};

// Compares the cursor with the listed anchors, so it has to run after both position and revision
// have moved. An equal sequence with another hash or revision leaves the anchor unmet, which later
// fails the replay.
void mark(Cursor& c) {
  for (auto& [ref, met] : c.anchors) {
    if (ref.anchor_sequence == c.pos.sequence) {
      met = ref.anchor_hash == c.pos.hash && ref.revision == c.revision;
    }
  }
}

// Checks one segment against the cursor and moves the cursor to its end. A sealed segment returns
// after the checks; the active one goes on to judge the anchors, repair its tail and fill in the
// result.
Status replay_segment(const LogDir& dir, const StoreIdentity& identity,
                      const LocalLogOptions& options, const Current& manifest,
                      const SegmentRef& seg, const std::optional<Prepared>& prepared, Cursor& c,
                      ReplayResult& out) {
  if (seg.base_sequence != c.pos.sequence || seg.base_hash != c.pos.hash ||
      seg.base_revision != c.revision) {
    return std::unexpected(invalid_log("WAL segment base/revision gap"));
  }
  const std::string name = QEL_TRY(wal_name(seg.base_sequence));
  auto opened = dir.open_file(name, false);
  if (!opened) {
    return std::unexpected(
        invalid_log(fmt::format("{} offset 0 at base sequence {} required segment: {}", name,
                                seg.base_sequence, opened.error().display())));
  }
  File f = std::move(*opened);
  const Tail declared = QEL_TRY(header(f, identity, seg.base_sequence, seg.base_hash));
  const auto size = static_cast<std::uint64_t>(QEL_TRY(stat_file(f)).st_size);
  // An active file may be longer than its declared tail but not shorter. A sealed file must end
  // exactly at the seal's position, so both lost and added bytes are refused.
  if (size < declared.position ||
      (seg.seal && (declared.generation != seg.seal->generation ||
                    declared.sequence != seg.seal->sequence || declared.hash != seg.seal->hash ||
                    declared.position != seg.seal->position || size != seg.seal->position))) {
    return std::unexpected(
        invalid_log(fmt::format("{} sealed/declared durable content missing or changed", name)));
  }
  std::uint64_t off = kSegmentHeader;
  // True from the start when the declared tail sits right behind the header, which means no record
  // was declared and whatever follows may be torn.
  bool reached = declared.position == kSegmentHeader && declared.sequence == c.pos.sequence &&
                 declared.hash == c.pos.hash;
  std::vector<std::uint8_t> frame;
  if (size >= kSegmentHeader + 8) {
    // The subtraction cannot wrap: off starts within the file and moves only past frames found to
    // fit. Fewer than 8 leftover bytes cannot hold a frame's prefix and end the walk.
    while (size - off >= 8) {
      std::uint8_t prefix[8];
      QEL_CHECK(read_exact(f, off, prefix));
      const std::uint64_t len = get_be32(prefix);
      // Past the declared tail of the active segment nothing was
      // acknowledged, and a power cut inside a group append may have kept a
      // later frame of the batch but not an earlier one, whose place then
      // reads as zeros: a length too short for any frame there starts the
      // torn tail. Before the declared tail it is damage and refuses.
      if (len < 32 && reached && !seg.seal) break;
      // The bound is tested before the buffer is resized, so a damaged length cannot ask for a
      // huge allocation. It includes the prefix: with record_bytes of 1000 the largest length
      // accepted is 992.
      if (len < 32 || len + 8 > options.record_bytes) {
        return std::unexpected(
            invalid_log(fmt::format("{} offset {}: {}", name, off,
                                    invalid_log("frame length outside record bound").message())));
      }
      // Stopping here decides nothing yet: if the segment is sealed or the declared tail was not
      // reached, the checks after the loop refuse it.
      if (size - off < len + 8) break;  // the torn tail
      try {
        frame.resize(len + 8);
      } catch (const std::exception&) {
        return qel_error::fail(code::IO_OUT_OF_MEMORY, "replay frame allocation");
      }
      QEL_CHECK(read_exact(f, off, frame));
      const std::string context =
          fmt::format("{} offset {} after sequence {}", name, off, c.pos.sequence);
      // Decoding against the current position ties the frame to its predecessor; the tip it yields
      // becomes the next position.
      auto d = journal::decode_frame(identity, c.pos, frame, options.record_bytes);
      if (!d) return std::unexpected(journal::log_context(std::move(d).error(), context));
      auto term = journal::chain_term(c.term, d->term, manifest.writer_term);
      if (!term) return std::unexpected(journal::log_context(std::move(term).error(), context));
      // Revisions must join without a gap: after a record that ended at revision 7, the next one
      // has to start at 7.
      if (d->record.start_revision() != c.revision) {
        return std::unexpected(invalid_log(
            fmt::format("{}: business revision gap; expected {}, found before {} after {}", context,
                        c.revision, d->record.start_revision(), d->record.end_revision())));
      }
      c.pos = d->tip;
      c.term = *term;
      c.revision = d->record.end_revision();
      off += len + 8;
      mark(c);
      if (c.pos.sequence > c.keep_after) c.records.push_back(std::move(d->record));
      if (!reached) {
        // The declared tail must fall on a frame boundary. With a tail at 900 and frames ending at
        // 860 and 940, the second frame steps over it and the replay fails.
        if (off == declared.position) {
          if (c.pos.sequence != declared.sequence || c.pos.hash != declared.hash) {
            return std::unexpected(
                invalid_log(fmt::format("{} declared tail hash/sequence mismatch", name)));
          }
          reached = true;
        } else if (off > declared.position) {
          return std::unexpected(invalid_log(fmt::format("{} declared tail inside record", name)));
        }
      }
    }
  }
  if (!reached || off < declared.position) {
    return std::unexpected(
        invalid_log(fmt::format("{} declared durable content incomplete", name)));
  }
  if (seg.seal) {
    if (c.pos.sequence != seg.seal->sequence || c.pos.hash != seg.seal->hash ||
        c.revision != seg.seal->revision || off != seg.seal->position) {
      return std::unexpected(invalid_log(fmt::format("{} seal/revision mismatch", name)));
    }
    return {};
  }
  // Judged only in the active segment, because an anchor may be met in any segment walked before.
  for (const auto& [ref, met] : c.anchors) {
    if (!met) {
      return std::unexpected(invalid_log(
          "CURRENT checkpoint chain anchor missing or mismatched; no fallback can discard "
          "acknowledged history"));
    }
  }
  // A prepared segment whose base equals the tip stays, since it still continues the chain.
  if (prepared &&
      (prepared->base_sequence != c.pos.sequence || prepared->base_hash != c.pos.hash)) {
    // A rotation prepared this segment for a batch that did not fit and
    // stopped before CURRENT listed it; smaller batches then went on into
    // the active segment. It holds no record: drop it, as the next rotation
    // prepares its own.
    QEL_LOG(qel_logging::Level::Warn, "Meta log temporary discarded", {"name", prepared->name});
    QEL_CHECK(dir.remove(prepared->name));
    QEL_CHECK(dir.sync_dir());
  }
  const bool truncated = off < size;
  if (truncated) {
    // Must come before the truncation, which removes these bytes from the segment.
    QEL_CHECK(preserve_tail(dir, f, off, size));
    QEL_CHECK(dir.ops().truncate(f, off));
  }
  std::uint64_t generation = declared.generation;
  // The tail is rewritten when bytes were cut or when replay ended elsewhere than declared. A tail
  // of generation 4 at sequence 10, with records found up to 12, becomes generation 5 at 12.
  if (truncated || c.pos.sequence != declared.sequence || c.pos.hash != declared.hash) {
    // Refuses instead of letting the increment wrap to zero.
    if (declared.generation == std::numeric_limits<std::uint64_t>::max()) {
      return std::unexpected(invalid_log("tail generation exhausted"));
    }
    generation = declared.generation + 1;
    QEL_CHECK(write_tail(dir.ops(), f, Tail{generation, c.pos.sequence, off, c.pos.hash}));
  }
  // Runs even if nothing was rewritten, so the records returned are synced before a caller builds
  // on them.
  QEL_CHECK(dir.ops().sync(f, SyncKind::Full));
  out.position = off;
  out.generation = generation;
  out.active = std::move(f);
  return {};
}

}  // namespace

namespace {

// True for an unlisted segment file that a rotation created but did not
// finish: shorter than its header, or a header's room of zeros (reserved,
// never written).
Result<bool> interrupted_preparation(const File& f, std::uint64_t size) {
  // The size decides first, so only a file of exactly header length is read.
  if (size < kSegmentHeader) return true;
  if (size != kSegmentHeader) return false;
  std::vector<std::uint8_t> head(kSegmentHeader);
  QEL_CHECK(read_exact(f, 0, head));
  for (std::uint8_t b : head) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace

Result<ReplayResult> replay(const LogDir& dir, const StoreIdentity& identity,
                            const LocalLogOptions& options, const LocalCheckpointLimits& limits) {
  auto read = QEL_TRY(read_current(dir, identity));
  if (!read) {
    return std::unexpected(
        invalid_log("CURRENT missing from initialized Meta log; originals retained"));
  }
  ReplayResult out;
  out.manifest = std::move(*read);
  const Current& m = out.manifest;
  QEL_CHECK(m.validate());
  QEL_CHECK(wal_budget(dir, options, 0, 0, m.retired_segments));

  // Unlisted segments: at most one exact empty prepared next segment.
  std::set<std::string> listed;
  // Retired segments count as listed too, so their files are not mistaken for leftovers of a
  // rotation.
  for (const auto* list : {&m.segments, &m.retired_segments}) {
    for (const auto& s : *list) listed.insert(QEL_TRY(wal_name(s.base_sequence)));
  }
  std::optional<Prepared> prepared;
  for (const auto& n : QEL_TRY(dir.list())) {
    if (!starts_with(n, "wal-") || !ends_with(n, ".log") || listed.count(n) != 0) continue;
    auto st = QEL_TRY(dir.examine(n));
    if (prepared || !st || !S_ISREG(st->st_mode)) {
      return std::unexpected(invalid_log(
          "unlisted WAL entries do not form one empty prepared segment; originals retained"));
    }
    File f = QEL_TRY(dir.open_file(n, false));
    const auto size = static_cast<std::uint64_t>(QEL_TRY(stat_file(f)).st_size);
    if (QEL_TRY(interrupted_preparation(f, size))) {
      // A rotation stopped while it prepared this segment. CURRENT lists a
      // segment before anything is appended to it, so the file holds no
      // record: drop it and let the next rotation prepare it again.
      QEL_LOG(qel_logging::Level::Warn, "Meta log temporary discarded", {"name", n});
      QEL_CHECK(dir.remove(n));
      QEL_CHECK(dir.sync_dir());
      continue;
    }
    if (size != kSegmentHeader) {
      return std::unexpected(invalid_log(fmt::format(
          "{}: unlisted nonempty/incomplete WAL; CURRENT cannot omit a durable suffix", n)));
    }
    std::uint8_t head[94];
    QEL_CHECK(read_exact(f, 0, head));
    // The header itself supplies the base: a big-endian sequence at byte 54 and a 32-byte hash
    // from 62 to 94. The file name and the declared tail are then checked against it.
    Prepared p{n, get_be64(head + 54), {}};
    std::copy(head + 62, head + 94, p.base_hash.begin());
    auto derived = wal_name(p.base_sequence);
    const std::string not_exact =
        fmt::format("{}: unlisted WAL is not an exact empty prepared segment", n);
    if (!derived || *derived != n) return std::unexpected(invalid_log(not_exact));
    const Tail t = QEL_TRY(header(f, identity, p.base_sequence, p.base_hash));
    // Generation 0 with the position right behind the header is the tail of a segment in which no
    // record was declared.
    if (!(t == Tail{0, p.base_sequence, kSegmentHeader, p.base_hash})) {
      return std::unexpected(invalid_log(not_exact));
    }
    prepared = p;
  }

  // Checkpoint selection: current, then previous.
  std::string failures;
  for (const auto* ref : {&m.current, &m.previous}) {
    if (!*ref) continue;
    auto img = read_image(dir, identity, **ref, limits.image_bytes);
    if (img) {
      out.recovered.checkpoint = journal::RecoveryPoint{std::move(img->payload), img->anchor};
      break;
    }
    // An incompatible format ends the selection at once; any other failure is noted and the
    // previous checkpoint gets its turn.
    if (img.error().code() == code::STORAGE_FORMAT_INCOMPATIBLE) {
      return std::unexpected(std::move(img).error());
    }
    if (!failures.empty()) failures += "; ";
    failures += img.error().message();
  }
  // With no current checkpoint listed, recovery may go on without an image and return the records
  // from the first segment on.
  if (!out.recovered.checkpoint && m.current) {
    return std::unexpected(invalid_log("CURRENT has no valid checkpoint: " + failures));
  }

  // The walk starts at the first listed segment rather than at the checkpoint's anchor, so the
  // history leading up to the anchor is verified as well.
  Cursor c;
  c.pos = LogTip{m.segments.front().base_sequence, m.segments.front().base_hash};
  c.revision = m.segments.front().base_revision;
  for (const auto* ref : {&m.current, &m.previous}) {
    if (*ref) c.anchors.emplace_back(**ref, false);
  }
  // An anchor may lie exactly at the first segment's base, where no frame ends, and would
  // otherwise stay unmet.
  mark(c);
  c.keep_after = out.recovered.checkpoint ? out.recovered.checkpoint->anchor.sequence : 0;
  bool active = false;
  for (const auto& seg : m.segments) {
    QEL_CHECK(replay_segment(dir, identity, options, m, seg, prepared, c, out));
    active = active || !seg.seal;
  }
  if (!active) return std::unexpected(invalid_log("missing active WAL segment"));
  {
    // The result rests on this manifest, so the file and then its directory are synced before the
    // result is returned.
    File cur = QEL_TRY(dir.open_file("CURRENT", false));
    QEL_CHECK(dir.ops().sync(cur, SyncKind::Full));
  }
  QEL_CHECK(dir.sync_dir());
  out.recovered.records = std::move(c.records);
  out.recovered.tip = c.pos;
  out.recovered.term = m.writer_term;
  out.tip_revision = c.revision;
  return out;
}

}  // namespace qel::meta::store::local_log
