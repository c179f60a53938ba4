/*
 * Checks the checkpoint image from three sides: literal bytes, hand-built broken images, and
 * random states. Fixed byte strings pin the format, and single mutations of them probe size,
 * version and magic handling. Images filled in directly reach validation rules that encode would
 * not let through, each matched by its exact error message. A generator then builds states that
 * already keep those rules, so one test can demand that encode, decode and encode again give the
 * same bytes, and another can send the same kind of state through the live state's restore,
 * capture and image functions. Rule changes therefore usually touch both the case table and the
 * generator.
 */
#include "src/meta/store/records/image.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "src/meta/store/codec/codec.h"
#include "src/meta/store/records/test_values.h"
#include "src/meta/store/state/replay/state_image.h"

namespace qel::meta::store::records {
namespace {

using namespace testing;
using Bytes = std::vector<std::uint8_t>;
namespace code = qel_error::code;
// 16 MiB, passed as the byte limit wherever the limit itself is not under test; the random states
// must encode to no more than this.
constexpr std::uint64_t kLimit = 1 << 24;

// Expected encodings are spelled out as literals because a round trip alone would still pass if
// encoder and decoder changed together.
const Bytes kEmpty = {0x51, 0x45, 0x4c, 0x43, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const Bytes kWatermark = {0x51, 0x45, 0x4c, 0x43, 0x04, 0x01, 0x00, 0x00, 0x00, 0x01,
                          0x00, 0x11, 0x05, 0x01, 0x14, 0x01, 0x00, 0x00, 0x00, 0x00};

// An empty string means the bytes were accepted, so a test can compare acceptance and refusal with
// the same EXPECT_EQ.
std::string error_of(const Bytes& b, std::uint64_t limit = kLimit) {
  auto r = StateImage::validate_encoded(b, limit);
  return r ? std::string() : r.error().message();
}

TEST(StateImage, WorkedExamples) {
  EXPECT_EQ(StateImage::validate_encoded(kEmpty, kLimit).value(), 0u);
  EXPECT_EQ(StateImage::encode(CapturedState{}, kLimit).value(), kEmpty);

  CapturedState wm;
  wm.revision = 1;
  wm.entities[watermark_key()] = VersionedEntity{watermark(5), 1};
  EXPECT_EQ(StateImage::encode(wm, kLimit).value(), kWatermark);
  EXPECT_EQ(StateImage::decode_captured(kWatermark, kLimit).value(), wm);
}

// Starts from the accepted empty image and alters one thing at a time, so each message can be tied
// to its cause.
TEST(StateImage, ParseBoundsAndVersions) {
  Bytes longer = kEmpty;
  longer.push_back(0);
  EXPECT_EQ(error_of(longer), "checkpoint trailing bytes");
  Bytes shorter(kEmpty.begin(), kEmpty.end() - 1);
  EXPECT_EQ(error_of(shorter), "decode checkpoint: Hit the end of buffer, expected more data");

  // The limit is inclusive: the 14-byte image passes with a limit of 14 and is refused with 13.
  EXPECT_EQ(error_of(kEmpty, kEmpty.size()), "");
  EXPECT_EQ(error_of(kEmpty, kEmpty.size() - 1), "checkpoint exceeds encoded byte limit");

  // Index 4 holds the version. An unsupported version has to be recognised before the later fields
  // are decoded; otherwise the 0xff at index 6 could surface as a decode error and hide the
  // message telling the operator that the data is retained.
  Bytes v3 = kEmpty;
  v3[4] = 3;
  v3[6] = 0xff;  // damage after the version does not matter
  auto r = StateImage::validate_encoded(v3, kLimit);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), code::STORAGE_FORMAT_INCOMPATIBLE);
  EXPECT_EQ(r.error().message(),
            "Meta checkpoint state image payload: unsupported format version 3, this binary "
            "supports version 4; stored data is retained and not migrated or deleted; rebuild the "
            "data directory or run a binary that matches it");
  // A wrong magic has no message of its own; it shares one with the revision check, as the first
  // case of ValidationRules shows.
  Bytes magic = kEmpty;
  magic[0] = 'X';
  EXPECT_EQ(error_of(magic), "checkpoint schema/count/revision invalid");
}

// Validates an image built directly (bypassing encode) to reach each rule.
std::string validate_raw(const std::function<void(StateImage&)>& f) {
  StateImage img;
  // The ceiling for the cases below: 11 is the smallest revision that lies beyond the image. Magic
  // and version keep their valid defaults, so a case sets only the fields its rule needs.
  img.revision = 10;
  f(img);
  auto r = img.validate();
  return r ? std::string() : r.error().message();
}

// Table of small images, each meant to break one rule, with an empty error where the image must be
// accepted. Since validate reports a single message, a case must satisfy the checks that come
// before its own; reordering checks in validate can change which message a case gets.
TEST(StateImage, ValidationRules) {
  const auto wm = [](std::uint64_t e) { return value(watermark(e)); };
  // Deletes carry a key but no pooled value, so event-order cases can leave the pool empty and not
  // run into the unreachable-content rule.
  const auto del = [](StoreRevision rev, std::uint32_t idx, std::string id) {
    return ImageEvent{rev, idx, Change::del(layout_key(std::move(id)))};
  };
  const auto session = [](std::uint64_t epoch) {
    return value(MetaEntity(node_session("n1", "s1", epoch)));
  };
  struct Case {
    const char* name;
    std::function<void(StateImage&)> f;
    std::string error;
  };
  // ValueId fields are positions in the pool: the trailing 0 in an entity such as
  // {watermark_key(), 9, 0} means pool[0].
  const std::vector<Case> cases = {
      {"compacted above revision", [](StateImage& i) { i.compacted_revision = 11; },
       "checkpoint schema/count/revision invalid"},
      {"event base without compaction", [](StateImage& i) { i.event_base = 1; },
       "checkpoint event ordinal bound invalid"},
      {"indexes 0 and 2 in one revision",
       [&](StateImage& i) {
         // Within one revision the indexes must be consecutive, so 0 followed by 2 fails. The
         // completion for revision 7 is present to keep the coverage rule out of the way.
         i.events = {del(7, 0, "a"), del(7, 2, "b")};
         i.event_completions = {{7, 1}};
       },
       "checkpoint event order/revision invalid"},
      {"revisions 7 and 8 with their completions",
       [&](StateImage& i) {
         // Accepted although revision 7 begins at index 3: a revision's first index may be above
         // zero, only the steps after it are fixed. The generator below relies on this too.
         i.events = {del(7, 3, "a"), del(8, 0, "b")};
         i.event_completions = {{7, 1}, {8, 2}};
       },
       ""},
      {"revisions 7 and 8 with one completion",
       [&](StateImage& i) {
         i.events = {del(7, 3, "a"), del(8, 0, "b")};
         i.event_completions = {{7, 1}};
       },
       "checkpoint event original completion coverage missing"},
      {"completion of a revision without events",
       [&](StateImage& i) {
         // Revision 7 also lacks its completion here, yet the expected message is the one for the
         // stray entry at 6, not the one for missing coverage.
         i.events = {del(7, 3, "a")};
         i.event_completions = {{6, 1}};
       },
       "checkpoint event completion coverage invalid"},
      {"event at the compaction cursor",
       [&](StateImage& i) {
         // The compaction cursor is exclusive: events must lie strictly above it, so an event at 7
         // with the cursor at 7 is refused.
         i.compacted_revision = 7;
         i.events = {del(7, 0, "a")};
         i.event_completions = {{7, 1}};
       },
       "checkpoint event completion coverage invalid"},
      {"latest put disagrees",
       [&](StateImage& i) {
         // Key and value agree; only the revisions differ, 9 for the entity against 8 for the put.
         // The newest put of a key must carry the entity's own revision.
         i.pool = {wm(5)};
         i.entities = {{watermark_key(), 9, 0}};
         i.events = {{8, 0, Change::put(watermark_key(), 0)}};
         i.event_completions = {{8, 1}};
       },
       "checkpoint latest event disagrees with authority"},
      {"latest put missing",
       [&](StateImage& i) {
         // The event's reference makes the pooled value reachable, which leaves the absent entity
         // as the only fault.
         i.pool = {wm(5)};
         i.events = {{8, 0, Change::put(watermark_key(), 0)}};
         i.event_completions = {{8, 1}};
       },
       "checkpoint latest put missing from authority"},
      {"latest delete of a present key",
       [&](StateImage& i) {
         i.pool = {wm(5)};
         i.entities = {{watermark_key(), 9, 0}};
         i.events = {{8, 0, Change::del(watermark_key())}};
         i.event_completions = {{8, 1}};
       },
       "checkpoint latest delete disagrees with authority"},
      {"unreachable value", [&](StateImage& i) { i.pool = {wm(5)}; },
       "checkpoint contains unreachable pooled content"},
      {"duplicate value",
       [&](StateImage& i) {
         // The second copy is also unreferenced, but the duplicate is what must be reported.
         i.pool = {wm(5), wm(5)};
         i.entities = {{watermark_key(), 9, 0}};
       },
       "checkpoint duplicate content in pool"},
      {"claim referring forward",
       [&](StateImage& i) {
         // A pooled value may refer only to earlier positions, which rules out cycles. The claim
         // sits at 0 and points to 1 and 2, so both references run forward.
         SavedClaim c;
         c.chunk = 1;
         c.replication = 2;
         i.pool = {PooledValue{PooledValue::Claim{c}}, value(MetaEntity(chunk("c"))),
                   value(MetaEntity(config()))};
       },
       "checkpoint forward/cyclic pool reference"},
      {"entity key mismatch",
       [&](StateImage& i) {
         i.pool = {wm(5)};
         i.entities = {{layout_key("x"), 9, 0}};
       },
       "checkpoint entity key/value mismatch"},
      {"entity revision above the image",
       [&](StateImage& i) {
         i.pool = {wm(5)};
         i.entities = {{watermark_key(), 11, 0}};
       },
       "checkpoint entity order/revision invalid"},
      {"entities out of order",
       [&](StateImage& i) {
         // Entities must ascend by key; the order of the pool is free of that rule, and both
         // values are referenced correctly.
         i.pool = {value(layout("b", 0, {})), value(layout("a", 0, {}))};
         i.entities = {{layout_key("b"), 1, 0}, {layout_key("a"), 1, 1}};
       },
       "checkpoint entity order/revision invalid"},
      {"requests out of order",
       [&](StateImage& i) {
         i.requests = {{empty_outcome({"c", "r2"}, StoreOperation::ReserveRoot), {0, 1}},
                       {empty_outcome({"c", "r1"}, StoreOperation::ReserveRoot), {0, 1}}};
       },
       "checkpoint outcome order/completion invalid"},
      {"request completed after the image",
       [&](StateImage& i) {
         // The second member of the completion is the revision at which the request completed; 11
         // is past the image's 10.
         i.requests = {{empty_outcome({"c", "r"}, StoreOperation::ReserveRoot), {0, 11}}};
       },
       "checkpoint outcome order/completion invalid"},
      {"node epochs out of order",
       [](StateImage& i) {
         i.node_epochs = {{"b", 1}, {"a", 1}};
       },
       "checkpoint node epoch order/value invalid"},
      {"node epoch zero",
       [](StateImage& i) {
         i.node_epochs = {{"a", 0}};
       },
       "checkpoint node epoch order/value invalid"},
      {"session without a node epoch",
       [&](StateImage& i) {
         // A node with no recorded epoch is treated like one whose epoch is too low, hence the
         // same message as the next case.
         i.pool = {session(1)};
         i.entities = {{MetaKey::node_session("n1", "s1"), 1, 0}};
       },
       "checkpoint session exceeds node epoch"},
      {"session above its node epoch",
       [&](StateImage& i) {
         i.pool = {session(3)};
         i.entities = {{MetaKey::node_session("n1", "s1"), 1, 0}};
         i.node_epochs = {{"n1", 2}};
       },
       "checkpoint session exceeds node epoch"},
      {"current session without its alias",
       [&](StateImage& i) {
         i.pool = {session(1)};
         i.entities = {{MetaKey::current_node_session("n1"), 1, 0}};
         i.node_epochs = {{"n1", 1}};
       },
       "checkpoint current session alias/epoch mismatch"},
      {"current session of an older epoch",
       [&](StateImage& i) {
         // Epoch 1 is within the bound for an ordinary session when the node is at 2, so that
         // entry passes. The current session has to match the node epoch exactly, and 1 is not 2.
         i.pool = {session(1)};
         i.entities = {{MetaKey::node_session("n1", "s1"), 1, 0},
                       {MetaKey::current_node_session("n1"), 1, 0}};
         i.node_epochs = {{"n1", 2}};
       },
       "checkpoint current session alias/epoch mismatch"},
      {"current session with its alias",
       [&](StateImage& i) {
         // Both keys share pool[0], and its epoch equals the node's, so the alias rule and the
         // epoch rule hold together.
         i.pool = {session(2)};
         i.entities = {{MetaKey::node_session("n1", "s1"), 1, 0},
                       {MetaKey::current_node_session("n1"), 1, 0}};
         i.node_epochs = {{"n1", 2}};
       },
       ""},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_raw(c.f), c.error) << c.name;
}

// Fixes the order of encode's checks: an outcome without a completion, a zero limit and a
// mismatched key are told apart by message.
TEST(StateImage, EncodeChecksCountsFirst) {
  CapturedState st;
  st.revision = 3;
  st.outcomes[{"c", "r"}] = outcome({"c", "r"}, StoreOperation::ReserveRoot);
  auto missing = StateImage::encode(st, kLimit);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "checkpoint counts or completion coverage invalid");
  st.completions[{"c", "r"}] = RequestCompletion{5, 2};
  EXPECT_TRUE(StateImage::encode(st, kLimit));
  // A limit of zero is refused by the up-front check, whereas a limit of 1 gets far enough to be
  // reported as exceeded.
  EXPECT_EQ(StateImage::encode(st, 0).error().message(),
            "checkpoint counts or completion coverage invalid");
  EXPECT_EQ(StateImage::encode(st, 1).error().message(), "checkpoint exceeds encoded byte limit");
  // The map key stays {"c", "r"} while the key stored inside the outcome changes; encode must
  // notice that the two differ.
  st.outcomes[{"c", "r"}].key.request_id = "other";
  EXPECT_EQ(StateImage::encode(st, kLimit).error().message(), "checkpoint request key mismatch");
}

// A random state that satisfies every rule of the image.
CapturedState random_state(std::mt19937_64& rng) {
  // Both ends are inclusive. Every draw advances the shared generator, so adding or moving a call
  // changes the states that follow from a given seed.
  auto pick = [&](std::uint64_t lo, std::uint64_t hi) {
    return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng);
  };
  CapturedState st;
  st.revision = pick(10, 5000);
  // The cursor stays at or below half the revision, and the revision is at least 10, so there is
  // always room above it for events. Without compaction the event base must be zero, which the
  // next line keeps.
  st.compacted_revision = pick(0, 3) == 0 ? 0 : pick(1, st.revision / 2);
  st.event_base = st.compacted_revision == 0 ? 0 : pick(0, 1u << 20);
  auto layout_of = [&](std::size_t k) {
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string, std::uint64_t>> ext;
    // Extents are laid end to end: lengths 10 and 5 would give offsets 0 and 10, and a total of 15
    // passed to layout.
    std::uint64_t off = 0;
    for (std::uint64_t e = pick(0, 3); e > 0; --e) {
      const std::uint64_t len = pick(1, 1 << 20);
      ext.emplace_back(off, len, "chunk-" + std::to_string(pick(0, 5)), pick(0, 4096));
      off += len;
    }
    return layout("L" + std::to_string(k), off, std::move(ext));
  };
  // Tasks share a few claims, chunks and configurations.
  auto task_of = [&](std::size_t k) {
    std::optional<qel::dfs::ReplicationClaim> c;
    if (pick(0, 2) != 0) {
      c = claim("t" + std::to_string(pick(0, 2)), "c" + std::to_string(pick(0, 2)),
                static_cast<std::uint16_t>(pick(2, 3)));
    }
    auto t = task("t" + std::to_string(k), std::move(c));
    t.attempt = static_cast<std::uint32_t>(pick(0, 1));
    return MetaEntity(std::move(t));
  };
  // Returns an entity and writes its matching key through the reference. The id ranges are small
  // on purpose of the test's logic: repeated keys give histories where a later event overrides an
  // earlier one.
  auto random_entity = [&](MetaKey& key) {
    switch (pick(0, 3)) {
      case 0: {
        const std::size_t k = pick(0, 7);
        key = layout_key("L" + std::to_string(k));
        return layout_of(k);
      }
      case 1: {
        const std::size_t k = pick(0, 4);
        key = task_key("t" + std::to_string(k));
        return task_of(k);
      }
      case 2: {
        key = MetaKey::inode(qel::dfs::InodeId(std::to_string(pick(0, 5))));
        auto r = inode(std::string(key.as<model::key::DfsInode>()->id.view()));
        r.revision = pick(1, 9);
        // The lambda's return type is deduced, so the record is wrapped to give this branch the
        // same type as the others.
        return MetaEntity(std::move(r));
      }
      default:
        key = watermark_key();
        return watermark(pick(0, 100));
    }
  };
  // Events in (compacted, revision], several per revision.
  StoreRevision rev = st.compacted_revision;
  for (std::uint64_t groups = pick(0, 6); groups > 0 && rev < st.revision; --groups) {
    // Starting at rev + 1 keeps revisions strictly rising; the loop condition ensures that this
    // lower bound never passes st.revision.
    rev = pick(rev + 1, std::min(st.revision, rev + 50));
    std::uint32_t idx = static_cast<std::uint32_t>(pick(0, 3));
    for (std::uint64_t n = pick(1, 4); n > 0; --n) {
      WatchEvent ev;
      MetaEntity e = random_entity(ev.key);
      // About one event in three keeps its key but loses the entity, which makes it a delete.
      if (pick(0, 2) != 0) ev.entity = std::move(e);
      ev.revision = rev;
      ev.index = idx++;
      st.events.push_back(std::move(ev));
    }
    // Each group holds at least one event, so this records exactly one completion per revision
    // that has events, as the coverage rules require.
    st.event_completions[rev] = pick(0, UINT64_MAX);
  }
  // Entities agree with the latest event of each key; others are extra.
  for (std::uint64_t n = pick(0, 5); n > 0; --n) {
    MetaKey key;
    MetaEntity e = random_entity(key);
    st.entities[key] = {std::move(e), pick(1, st.revision)};
  }
  // Replays events in order over the extra entities, so the last event of a key wins: a put at 20
  // and a delete at 30 leave the key absent, even if the loop above had added it. Running this
  // before the extras would let them contradict the events.
  for (const auto& ev : st.events) {
    if (ev.entity) {
      st.entities[ev.key] = {*ev.entity, ev.revision};
    } else {
      st.entities.erase(ev.key);
    }
  }
  // Node sessions with their current aliases and epochs.
  for (std::uint64_t n = pick(0, 2); n > 0; --n) {
    const std::string node = "node-" + std::to_string(n);
    const std::uint64_t epoch = pick(1, 9);
    const MetaEntity s(node_session(node, "s" + std::to_string(epoch), epoch));
    st.node_epochs[node] = epoch;
    st.entities[model::entity_key(s)] = {s, pick(1, st.revision)};
    // The alias holds the same value as the session entry, but its revision is drawn separately;
    // the two need not be equal.
    st.entities[MetaKey::current_node_session(node)] = {s, pick(1, st.revision)};
  }
  for (std::uint64_t n = pick(0, 6); n > 0; --n) {
    // A repeated key simply overwrites its entry in both maps below, so outcomes and completions
    // keep the same key set.
    RequestKey key{"caller-" + std::to_string(pick(0, 3)), "q" + std::to_string(pick(0, 1000))};
    OperationResult r;
    switch (pick(0, 5)) {
      case 0:
        r = res::Inode{inode(std::to_string(pick(0, 5)))};
        break;
      case 1:
        r = res::InodeWithLease{inode("1"), lease("1")};
        break;
      case 2:
        r = res::Rename{qel::dfs::RenameOutcome{
            inode("2"), pick(0, 1) ? std::optional(inode("3")) : std::nullopt}};
        break;
      case 3: {
        res::ReplicationClaim c;
        c.request_digest[1] = static_cast<std::uint8_t>(pick(0, 255));
        if (pick(0, 1)) c.claim = claim("t1", "c1");
        r = c;
        break;
      }
      case 4:
        r = res::ReplicationTask{*task_of(pick(0, 4)).as<qel::dfs::ReplicationTask>()};
        break;
      default:
        break;
    }
    // Wraps the result in up to two digest layers. With d starting at 2, the first pass puts r
    // inside w and makes that the new r, and the second wraps it again, so nested results are
    // encoded as well.
    for (std::uint64_t d = pick(0, 2); d > 0; --d) {
      res::Digested w;
      w.request_digest[0] = static_cast<std::uint8_t>(pick(0, 255));
      *w.result = std::move(r);
      r = OperationResult(std::move(w));
    }
    // The operation is drawn independently of the result's kind, so the codec has to carry any
    // pairing made here.
    st.outcomes[key] = outcome(key, static_cast<StoreOperation>(pick(0, 39)), std::move(r));
    st.completions[key] = RequestCompletion{pick(0, UINT64_MAX), pick(1, st.revision)};
  }
  for (std::uint64_t n = pick(0, 3); n > 0; --n) {
    // The "other-" prefix cannot hit the "node-" names, so the epochs that sessions depend on stay
    // intact. Zero is left out because validation refuses it.
    st.node_epochs["other-" + std::to_string(pick(0, 9))] = pick(1, UINT64_MAX);
  }
  return st;
}

// Comparing the second encoding with the first, beyond comparing states, checks that the image is
// canonical: a decoded state must give back the very same bytes.
TEST(StateImage, RandomStatesRoundTripByteForByte) {
  std::mt19937_64 rng(0x5eed);
  std::size_t pooled = 0;
  for (int i = 0; i < 300; ++i) {
    const CapturedState st = random_state(rng);
    auto bytes = StateImage::encode(st, kLimit);
    ASSERT_TRUE(bytes) << i << ": " << bytes.error().message();
    // Pool sizes are summed over the 300 states, so the final check asks for more than three
    // pooled values per state on average.
    pooled += StateImage::parse(*bytes, kLimit)->pool.size();
    auto back = StateImage::decode_captured(*bytes, kLimit);
    ASSERT_TRUE(back) << i << ": " << back.error().message();
    EXPECT_EQ(*back, st) << i;
    auto again = StateImage::encode(*back, kLimit);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *bytes) << i;
  }
  EXPECT_GT(pooled, 1000u);  // the states are not trivially small
}

}  // namespace
}  // namespace qel::meta::store::records

namespace qel::meta::store::records {
namespace {

// An empty state costs just the index charge passed in. One 2-byte entity and one node epoch then
// add 4 * 2 for bytes and 512 * 2 for two entries: 7 + 8 + 1024 = 1039.
TEST(StateImage, CaptureChargeWeighsBytesAndEntries) {
  CapturedState st;
  EXPECT_EQ(StateImage::capture_charge(st, 7).value(), 7u);
  st.revision = 1;
  st.entities[testing::watermark_key()] = VersionedEntity{testing::watermark(5), 1};  // 2 bytes
  st.node_epochs["n1"] = 1;
  EXPECT_EQ(StateImage::capture_charge(st, 7).value(), 7u + 4 * 2 + 512 * 2);
  // With the index charge already at the maximum, any added cost would wrap, so an error is
  // required in place of a small wrapped total.
  EXPECT_EQ(StateImage::capture_charge(st, UINT64_MAX).error().message(),
            "checkpoint capture charge overflow");
}

}  // namespace
}  // namespace qel::meta::store::records

namespace qel::meta::store::records {
namespace {

// Ties the live state to CapturedState: restoring and capturing must lose nothing, and
// encode_image must produce the same bytes as StateImage::encode does for the captured form.
TEST(StateImage, MetadataStateRoundTrip) {
  std::mt19937_64 rng(0xc0ffee);
  int restored = 0;
  for (int i = 0; i < 100; ++i) {
    const CapturedState captured = random_state(rng);
    auto st = state::replay::restore_state(captured);
    ASSERT_TRUE(st) << i << ": " << st.error().message();
    ++restored;
    EXPECT_EQ(state::replay::capture(*st), captured) << i;
    auto bytes = state::replay::encode_image(*st, kLimit);
    ASSERT_TRUE(bytes) << i << ": " << bytes.error().message();
    EXPECT_EQ(*bytes, StateImage::encode(captured, kLimit).value()) << i;
    auto back = state::replay::decode_image(*bytes, kLimit);
    ASSERT_TRUE(back) << i << ": " << back.error().message();
    // Compares the live states themselves, which goes further than the captured form compared
    // above.
    EXPECT_TRUE(*back == *st) << i;
    EXPECT_EQ(state::replay::encode_image(*back, kLimit).value(), *bytes) << i;
    EXPECT_TRUE(state::replay::image_capture_charge(*st));
  }
  EXPECT_EQ(restored, 100);
}

}  // namespace
}  // namespace qel::meta::store::records
