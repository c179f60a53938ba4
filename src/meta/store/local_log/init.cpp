/*
 * Brings a marked directory to a complete empty log, or finishes an earlier attempt that stopped
 * partway. Identity, first segment header and manifest are made durable in that order, and the
 * marker is removed last, so a crash leaves a state that the next call can recognise. Each file
 * found on the way must be something this sequence could have written; otherwise the call fails
 * and leaves that file in place. The caller must have created the marker beforehand and should
 * hold the directory lock throughout.
 */
#include "src/meta/store/local_log/init.h"

#include <array>
#include <cstring>

#include "src/meta/store/journal/errors.h"
#include "src/meta/store/local_log/current.h"
#include "src/meta/store/local_log/segment.h"

namespace qel::meta::store::local_log {

using journal::invalid_log;
using qel_error::Result;
using qel_error::Status;

namespace {
constexpr std::string_view kFirstWal = "wal-00000000000000000001.log";

Result<bool> exists(const LogDir& dir, std::string_view name) {
  return QEL_TRY(dir.examine(name)).has_value();
}

Result<std::uint64_t> size_of(const File& f) {
  return static_cast<std::uint64_t>(QEL_TRY(stat_file(f)).st_size);
}
}  // namespace

Result<StoreIdentity> initialize_marked(const LogDir& dir, const LocalCheckpointLimits& limits) {
  // 1. The marker stays open until the end.
  File marker = QEL_TRY(dir.open_file("INITIALIZING", false));
  if (QEL_TRY(size_of(marker)) != 0) {
    return std::unexpected(invalid_log("initialization marker is not empty"));
  }
  // 2. Only the files this initialisation writes may be present.
  static constexpr std::array<std::string_view, 7> kKnown = {
      "LOCK", "INITIALIZING", "IDENTITY", "IDENTITY.tmp", "CURRENT", "CURRENT.tmp", kFirstWal};
  for (const auto& n : QEL_TRY(dir.list())) {
    bool known = false;
    for (auto k : kKnown) known = known || n == k;
    auto st = QEL_TRY(dir.examine(n));
    // An expected name is not enough: a directory or symbolic link called CURRENT is refused as
    // well, because examine does not follow links.
    if (!known || !st || !S_ISREG(st->st_mode)) {
      return std::unexpected(
          invalid_log("unknown data in unfinished initialization; originals retained"));
    }
  }
  // 3. Identity.
  StoreIdentity identity;
  if (QEL_TRY(exists(dir, "IDENTITY"))) {
    // The rename below turns the temporary into IDENTITY, so one run can't leave both names
    // behind, and neither is preferred here.
    if (QEL_TRY(exists(dir, "IDENTITY.tmp"))) {
      return std::unexpected(invalid_log("ambiguous initialization identity files"));
    }
    identity = QEL_TRY(read_identity(dir));
  } else {
    // These files are created only after IDENTITY has been renamed and the directory synced.
    // Finding one without it means that its owner can't be established.
    for (auto n : {kFirstWal, std::string_view("CURRENT"), std::string_view("CURRENT.tmp")}) {
      if (QEL_TRY(exists(dir, n))) {
        return std::unexpected(invalid_log("initialization data precedes durable identity"));
      }
    }
    bool adopted = false;
    if (QEL_TRY(exists(dir, "IDENTITY.tmp"))) {
      File tmp = QEL_TRY(dir.open_file("IDENTITY.tmp", false));
      const std::uint64_t size = QEL_TRY(size_of(tmp));
      if (size == kIdentitySize) {
        // A temporary of full length is kept only if it verifies completely; its identifiers then
        // become those of the store.
        identity = QEL_TRY(read_identity_file(dir.path("IDENTITY.tmp")));
        adopted = true;
      } else if (size < kIdentitySize) {
        static constexpr std::uint8_t kLead[6] = {'Q', 'E', 'L', 'I', 0x00, 0x01};
        // Compares only as many lead bytes as exist. A 3-byte file must read "QEL", a 40-byte file
        // is checked on its first six bytes, and an empty file passes.
        const std::size_t n = std::min<std::uint64_t>(size, 6);
        std::uint8_t lead[6] = {};
        QEL_CHECK(read_exact(tmp, 0, std::span<std::uint8_t>(lead, n)));
        if (std::memcmp(lead, kLead, n) != 0) {
          return std::unexpected(invalid_log("foreign partial identity temporary retained"));
        }
        tmp.close();
        QEL_CHECK(dir.remove("IDENTITY.tmp"));
        identity = QEL_TRY(StoreIdentity::create());
      } else {
        return std::unexpected(invalid_log("initial identity temporary length"));
      }
    } else {
      identity = QEL_TRY(StoreIdentity::create());
    }
    if (adopted) {
      File tmp = QEL_TRY(dir.open_file("IDENTITY.tmp", false));
      // An earlier run may have written these bytes without syncing them, so they are synced
      // before the rename gives them their final name.
      QEL_CHECK(dir.ops().sync(tmp, SyncKind::Full));
    } else {
      File tmp = QEL_TRY(dir.open_file("IDENTITY.tmp", true));
      const auto bytes = identity_bytes(identity);
      QEL_CHECK(dir.ops().write(tmp, 0, bytes));
      QEL_CHECK(dir.ops().sync(tmp, SyncKind::Full));
    }
    QEL_CHECK(dir.rename("IDENTITY.tmp", "IDENTITY"));
    // Makes the rename durable before any segment or manifest that carries this identity is
    // created.
    QEL_CHECK(dir.sync_dir());
  }
  // 4. First WAL segment.
  const auto expected = new_segment_header(identity, 0, Hash32{});
  File wal;
  if (QEL_TRY(exists(dir, kFirstWal))) {
    wal = QEL_TRY(dir.open_file(kFirstWal, false));
    const std::uint64_t size = QEL_TRY(size_of(wal));
    if (size > kSegmentHeader) {
      return std::unexpected(invalid_log("nonempty WAL in unfinished initialization retained"));
    }
    std::vector<std::uint8_t> have(size);
    QEL_CHECK(read_exact(wal, 0, have));
    // A torn header write leaves a prefix of the expected header, possibly an empty one, and that
    // is accepted. The size limit above keeps this comparison within the expected bytes.
    if (!std::equal(have.begin(), have.end(), expected.begin())) {
      return std::unexpected(invalid_log("unfinished initial WAL identity/header mismatch"));
    }
  } else {
    wal = QEL_TRY(dir.open_file(kFirstWal, true));
  }
  // 5. Initial manifest.
  const Current initial = Current::initial(identity);
  const bool have_current = QEL_TRY(exists(dir, "CURRENT"));
  if (have_current) {
    auto found = QEL_TRY(read_current(dir, identity));
    // Any other manifest means the log has moved past its first state, which the marker
    // contradicts.
    if (!found || !(*found == initial)) {
      return std::unexpected(
          invalid_log("noninitial CURRENT under initialization marker retained"));
    }
  }
  if (QEL_TRY(exists(dir, "CURRENT.tmp"))) {
    const auto encoded = QEL_TRY(encode_current(initial));
    File tmp = QEL_TRY(dir.open_file("CURRENT.tmp", false));
    const std::uint64_t size = QEL_TRY(size_of(tmp));
    if (size > encoded.size())
      return std::unexpected(invalid_log("initial CURRENT temporary length"));
    std::vector<std::uint8_t> have(size);
    QEL_CHECK(read_exact(tmp, 0, have));
    // As with the segment, a prefix of the expected encoding counts as this sequence's own
    // unfinished write. It is then removed rather than completed.
    if (!std::equal(have.begin(), have.end(), encoded.begin())) {
      return std::unexpected(invalid_log("foreign initial CURRENT temporary retained"));
    }
    tmp.close();
    QEL_CHECK(dir.remove("CURRENT.tmp"));
  }
  // 6. The whole header of the first segment.
  QEL_CHECK(dir.ops().write(wal, 0, expected));
  QEL_CHECK(dir.ops().sync(wal, SyncKind::Full));
  QEL_CHECK(dir.sync_dir());
  // 7. The manifest.
  if (!have_current) QEL_CHECK(write_current(dir, initial, limits));
  {
    File c = QEL_TRY(dir.open_file("CURRENT", false));
    // Also covers a CURRENT found from an earlier run, which may have stopped before its contents
    // were durable.
    QEL_CHECK(dir.ops().sync(c, SyncKind::Full));
  }
  QEL_CHECK(dir.sync_dir());
  // 8. Done.
  marker.close();
  // While the marker exists, opening the directory comes back to this function, so it goes only
  // after everything else is on disk.
  QEL_CHECK(dir.remove("INITIALIZING"));
  QEL_CHECK(dir.sync_dir());
  return identity;
}

}  // namespace qel::meta::store::local_log
