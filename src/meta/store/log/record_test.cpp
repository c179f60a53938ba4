/*
 * Checks the log's record types from single fields up to whole decisions. The first tests pin
 * exact encodings and decode errors; the next take a valid value from test_values.h, change one
 * thing and compare the error message. The pool tests cover sharing and limits, and the last group
 * sends prepared events and outcomes through RecordDecision::new_with_append and back out through
 * facts(). On that path, event values go into a pool, and changes name them by index. Bytes and
 * messages are compared literally, so a change to layout or wording has to be made here too.
 */
#include "src/meta/store/log/record.h"

#include <gtest/gtest.h>

#include <functional>

#include "src/meta/store/codec/codec.h"
#include "src/meta/store/log/pool.h"
#include "src/meta/store/log/test_values.h"

namespace qel::meta::store::log {
namespace {

using namespace testing;
using Bytes = std::vector<std::uint8_t>;
namespace code = qel_error::code;

Bytes encode(const auto& v) {
  Bytes out;
  codec::VectorSink s(out);
  v.encode(s);
  return out;
}

// Reads two digits at a time, with spaces allowed between pairs. A lone digit at the end is
// dropped without an error, so a literal needs an even number of digits.
Bytes hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    if (h[i] == ' ') {
      // Stepping back one turns the loop's step of two into one, which skips just the space. At i
      // = 0 the unsigned wrap is undone by the same += 2.
      --i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(ModelForms, EncodingsOfKeysDeltasAndCompletions) {
  // A key is its variant as a varint, then each text with its length in front: 03, then 02 for two
  // bytes, then 72 31 for r1.
  EXPECT_EQ(encode(MetaKey{3, {"r1"}}), hex("03027231"));
  EXPECT_EQ(encode(MetaKey{22, {}}), hex("16"));
  EXPECT_EQ(encode(MetaKey{0, {"a", "b"}}), hex("0001610162"));
  // 300 does not fit in seven bits: the low seven, 2c, go first with the continuation bit as ac,
  // then 300 >> 7 = 2. By the same rule 1000 becomes e8 07 below.
  EXPECT_EQ(encode(MetaEntity::root_epoch_watermark(300)), hex("11ac02"));
  EXPECT_EQ(encode(RequestCompletion{1000, 5}), hex("e80705"));
  Delta d{9, 300, 2, 7, {RemovedRequest{{"ab", "cd"}, {0, 3}}}};
  // The 01 after 07 counts the removed requests. The two key texts follow, then the completion
  // pair 0 and 3.
  EXPECT_EQ(encode(d), hex("09ac0202070102616202636400 03"));

  struct Case {
    Bytes in;
    std::optional<codec::DecodeFailure> failure;
  };
  // In order: variant 24 is unknown; a text claims five bytes but has one; ff is not UTF-8; the
  // fifth varint byte sets bit 32, past a 32-bit value; 83 00 is a padded spelling of 3 and is
  // accepted; the last key ends in raw bytes.
  const Case cases[] = {
      {hex("18"), codec::DecodeFailure::Invalid},
      {hex("030561"), codec::DecodeFailure::UnexpectedEnd},
      {hex("0301ff"), codec::DecodeFailure::BadUtf8},
      {hex("8080808010"), codec::DecodeFailure::BadVarint},
      {hex("83000161"), std::nullopt},
      {hex("0901610162 02ff00"), std::nullopt},  // an entry name holds any bytes
  };
  for (const auto& c : cases) {
    codec::Reader r(c.in);
    auto k = MetaKey::decode(r);
    if (c.failure) {
      ASSERT_FALSE(k);
      EXPECT_EQ(k.error(), *c.failure);
    } else {
      ASSERT_TRUE(k);
      EXPECT_TRUE(r.empty());
    }
  }
  EXPECT_TRUE((MetaKey{3, {"a"}} < MetaKey{3, {"b"}}));
  // The variant is compared before the texts, so z under 3 still sorts ahead of a under 4.
  EXPECT_TRUE((MetaKey{3, {"z"}} < MetaKey{4, {"a"}}));
}

TEST(ModelForms, DeltaValidation) {
  const Delta good{9, 300, 2, 7, {RemovedRequest{{"ab", "cd"}, {0, 3}}}};
  EXPECT_TRUE(good.validate());
  // Edits a fresh copy of good on each call, so a refusal comes from that one edit.
  auto with = [&](std::function<void(Delta&)> f) {
    Delta d = good;
    f(d);
    return d.validate();
  };
  const std::string count = "invalid history cleanup revision/count";
  const std::string order = "invalid history cleanup identity/order";
  // The watermark may not run backwards, and 8 is above the after value of 7. The next check moves
  // the after value to 10, past the delta's own revision 9.
  EXPECT_EQ(with([](Delta& d) { d.watermark_before = 8; }).error().message(), count);
  EXPECT_EQ(with([](Delta& d) { d.watermark_after = 10; }).error().message(), count);
  // A delta that neither moves the watermark nor removes a request is refused. Moving it with
  // nothing removed is accepted, as the 2 to 7 delta in RetentionMustCarryTheDecisionRevision
  // shows.
  EXPECT_EQ(with([](Delta& d) {
              d.watermark_before = 7;
              d.removed.clear();
            }).error().message(),
            count);
  // A request removed at revision 9 cannot have completed at 10. The check after it repeats an
  // entry, which breaks the order of keys.
  EXPECT_EQ(with([](Delta& d) { d.removed[0].completion.revision = 10; }).error().message(), order);
  EXPECT_EQ(with([](Delta& d) { d.removed.push_back(d.removed[0]); }).error().message(), order);
  EXPECT_EQ(with([](Delta& d) { d.removed[0].key.caller_id.clear(); }).error().message(), order);
}

TEST(ModelForms, NodeSessionsMatchTheirNodesCurrentKey) {
  const MetaEntity s = node_session("n1", "s1");
  // One session answers to two keys: variant 0 names node and session, variant 1 just the node.
  EXPECT_TRUE(matches_key(MetaKey{0, {"n1", "s1"}}, s));
  EXPECT_TRUE(matches_key(MetaKey{1, {"n1"}}, s));
  EXPECT_FALSE(matches_key(MetaKey{1, {"n2"}}, s));
  EXPECT_FALSE(matches_key(MetaKey{0, {"n1", "s2"}}, s));
}

TEST(Record, DecodesTheWorkedExample) {
  // Reads as 00 for a decision, 03 schema, the texts c and r, 1f for operation 31, 07 base, 08
  // revision and e8 07 for 1000 ms. The second 01 63 01 72 1f is the saved outcome repeating that
  // identity.
  const Bytes bytes = hex("0003016301721f0708e80700000001016301721f000c000000");
  codec::Reader r(bytes);
  auto rec = Record::decode(r);
  ASSERT_TRUE(rec);
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(*rec, (Record{Record::Decision{decision(), std::nullopt}}));
  EXPECT_TRUE(rec->validate());
  EXPECT_EQ(encode(*rec), bytes);

  Bytes bad_variant = bytes;
  // Variants 0, 1 and 2 are the record kinds in use, so 3 is the first value refused.
  bad_variant[0] = 3;
  codec::Reader r3(bad_variant);
  EXPECT_EQ(Record::decode(r3).error(), codec::DecodeFailure::Invalid);
  Bytes bad_result = bytes;
  bad_result[bytes.size() - 4] = 13;  // the saved result variant
  codec::Reader r13(bad_result);
  EXPECT_EQ(Record::decode(r13).error(), codec::DecodeFailure::Invalid);
}

TEST(Record, DecisionValidation) {
  struct Case {
    const char* name;
    std::function<void(RecordDecision&)> change;
    std::string error;  // empty: valid
  };
  // Adds a value together with the change that refers to it. Reference 0 is right only if the pool
  // was empty before the call.
  auto put_watermark = [](RecordDecision& d) {
    d.pool.push_back(PooledValue{MetaEntity::root_epoch_watermark(5)});
    d.changes.push_back(Change::put(watermark_key(), 0));
  };
  const std::vector<Case> cases = {
      {"valid", [](RecordDecision&) {}, ""},
      {"no outcomes", [](RecordDecision& d) { d.outcomes.clear(); },
       "invalid canonical schema/identity/revision/length"},
      {"schema 4", [](RecordDecision& d) { d.schema = 4; },
       "invalid canonical schema/identity/revision/length"},
      {"base at the end",
       [](RecordDecision& d) {
         // UINT64_MAX + 1 wraps to 0, so a bare comparison of revision with base + 1 would accept
         // this pair.
         d.base_revision = UINT64_MAX;
         d.revision = 0;
       },
       "invalid canonical schema/identity/revision/length"},
      {"no changes, first index 1", [](RecordDecision& d) { d.first_event_index = 1; },
       "canonical empty changes have nonzero event index"},
      {"one change at the last index",
       [&](RecordDecision& d) {
         put_watermark(d);
         // The last 32-bit index is usable: one change that starts there also ends there. With two
         // changes, as in the next case, the second would need 4294967296.
         d.first_event_index = 4294967295u;
       },
       ""},
      {"two changes past the last index",
       [&](RecordDecision& d) {
         put_watermark(d);
         d.changes.push_back(d.changes[0]);
         d.first_event_index = 4294967295u;
       },
       "canonical event index overflow"},
      {"unreferenced value",
       [](RecordDecision& d) { d.pool.push_back(PooledValue{MetaEntity::root_epoch_watermark(5)}); },
       "canonical value pool contains an unreferenced entity"},
      {"put beyond the pool", [](RecordDecision& d) { d.changes.push_back(Change::put(watermark_key(), 0)); },
       "canonical entity reference has wrong type/range"},
      {"put under another key",
       [](RecordDecision& d) {
         d.pool.push_back(PooledValue{MetaEntity::root_epoch_watermark(5)});
         d.changes.push_back(Change::put(MetaKey{3, {"r1"}}, 0));
       },
       "canonical put reference key/value mismatch"},
      {"equal values twice",
       [](RecordDecision& d) {
         // Both copies are referenced and match their keys, so the repeated content is the one
         // rule broken.
         d.pool.push_back(PooledValue{MetaEntity::root_epoch_watermark(5)});
         d.pool.push_back(PooledValue{MetaEntity::root_epoch_watermark(5)});
         d.changes.push_back(Change::put(watermark_key(), 0));
         d.changes.push_back(Change::put(watermark_key(), 1));
       },
       "canonical pool duplicates entity content"},
      {"outcome of another request",
       [](RecordDecision& d) { d.outcomes[0].request.request_id = "other"; },
       "canonical decision lacks matching operation outcome"},
      {"outcome of another operation", [](RecordDecision& d) { d.outcomes[0].operation.index = 1; },
       "canonical decision lacks matching operation outcome"},
      {"outcome without caller",
       [](RecordDecision& d) { d.outcomes.push_back(empty_outcome({"", "x"}, 31)); },
       "invalid canonical outcome identity"},
      {"inode outcome naming a watermark",
       [&](RecordDecision& d) {
         put_watermark(d);
         SavedOutcome o = empty_outcome({"c", "x"}, 31);
         // first keeps its default of 0, which points at the watermark just pooled. The index is
         // in range, so it is the type that fails.
         o.result.variant = SavedResult::Inode;
         d.outcomes.push_back(o);
       },
       "canonical outcome reference has wrong entity type"},
      {"epoch zero", [](RecordDecision& d) { d.node_epochs.push_back({"n1", 0}); },
       "invalid canonical epoch changes"},
      {"epoch twice",
       [](RecordDecision& d) {
         // Both epochs are nonzero and rising, yet a node may appear at most once.
         d.node_epochs.push_back({"n1", 1});
         d.node_epochs.push_back({"n1", 2});
       },
       "invalid canonical epoch changes"},
  };
  for (const auto& c : cases) {
    RecordDecision d = decision();
    c.change(d);
    auto r = d.validate();
    if (c.error.empty()) {
      // The streamed operands are evaluated only when the expectation fails, so error() is not
      // called on a successful result.
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
}

TEST(Record, RetentionMustCarryTheDecisionRevision) {
  // decision() is at revision 8, and a delta stored with it must say 8 too.
  Delta delta{8, 300, 2, 7, {}};
  EXPECT_TRUE((Record{Record::Decision{decision(), delta}}).validate());
  delta.revision = 9;
  auto r = Record{Record::Decision{decision(), delta}}.validate();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "associated retention revision mismatch");
}

TEST(Record, SchemaIsCheckedBeforeDecoding) {
  // The check needs just the record variant and the schema. Input that ends before both are known
  // passes here, which leaves truncation to the decoder.
  EXPECT_TRUE(Record::check_schema({}));
  EXPECT_TRUE(Record::check_schema(hex("01ff")));    // any retention
  EXPECT_TRUE(Record::check_schema(hex("80")));      // incomplete index
  EXPECT_TRUE(Record::check_schema(hex("0080")));    // incomplete schema
  EXPECT_TRUE(Record::check_schema(hex("0003")));
  auto r = Record::check_schema(hex("0204"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), code::STORAGE_FORMAT_INCOMPATIBLE);
  EXPECT_EQ(r.error().message(),
            "Meta WAL record decision record: unsupported format version 4, this binary supports "
            "version 3; stored data is retained and not migrated or deleted; rebuild the data "
            "directory or run a binary that matches it");
}

TEST(Record, LayoutAppends) {
  const AppendPredecessor pred{"P", 300};
  auto with_layouts = [](std::vector<MetaEntity> layouts) {
    RecordDecision d = decision(StoreOperation::kDfsCommitFileVersion);
    for (auto& l : layouts) {
      // The id is copied out before the layout is moved into the pool, and pool.size() is read
      // before push_back, so it equals the index the new value will get.
      auto id = layout_view(l)->id;
      d.changes.push_back(Change::put(layout_key(id), static_cast<ValueId>(d.pool.size())));
      d.pool.push_back(PooledValue{std::move(l)});
    }
    return d;
  };
  // The predecessor is 300 long, and an extent at 300 with length 200 reaches the new length of
  // 500. An append has to start at the old end and finish at the new one.
  const auto good = with_layouts({layout("L", 500, {{300, 200, "c", 0}})});
  EXPECT_TRUE(good.validate_layout_append(pred));
  EXPECT_TRUE((Record{Record::LayoutAppend{good, std::nullopt, pred}}).validate());
  auto roundtrip = encode(Record{Record::LayoutAppend{good, std::nullopt, pred}});
  codec::Reader rr(roundtrip);
  EXPECT_EQ(Record::decode(rr).value(), (Record{Record::LayoutAppend{good, std::nullopt, pred}}));

  struct Case {
    RecordDecision d;
    AppendPredecessor p;
    std::string error;
  };
  RecordDecision wrong_op = good;
  // Operation and outcome change together, so the decision still has its matching outcome and the
  // refusal comes from 31 not being a layout commit.
  wrong_op.operation.index = 31;
  wrong_op.outcomes[0].operation.index = 31;
  // Broken in turn: the layout reuses the predecessor's id; its extent starts at 301 and leaves a
  // gap; nothing is appended; the extent stops at 500 of 600; the extent's last field is at its
  // maximum; the predecessor has no id; the operation is wrong; there is no layout; there are two.
  const std::vector<Case> cases = {
      {with_layouts({layout("P", 500, {{300, 200, "c", 0}})}), pred, "invalid append decision layout"},
      {with_layouts({layout("L", 501, {{301, 200, "c", 0}})}), pred, "invalid append decision layout"},
      {with_layouts({layout("L", 300, {})}), pred, "invalid append decision layout"},
      {with_layouts({layout("L", 600, {{300, 200, "c", 0}})}), pred, "invalid append decision layout"},
      {with_layouts({layout("L", 500, {{300, 200, "c", UINT64_MAX}})}), pred,
       "invalid append decision layout"},
      {good, AppendPredecessor{"", 300}, "invalid append decision layout"},
      {wrong_op, pred, "invalid append decision layout"},
      {decision(StoreOperation::kDfsCommitFileVersion), pred, "append decision lacks layout"},
      {with_layouts({layout("L", 500, {{300, 200, "c", 0}}), layout("M", 1, {{0, 1, "c", 0}})}), pred,
       "append decision has multiple layouts"},
  };
  for (const auto& c : cases) {
    auto r = c.d.validate_layout_append(c.p);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // Without a predecessor a decision may hold two layouts.
  EXPECT_TRUE(with_layouts({layout("L", 500, {}), layout("M", 1, {})}).validate());
}

TEST(Pool, StoresEachValueOnceWithinItsLimits) {
  Pool pool(1 << 20, 2, nullptr);
  const auto a = MetaEntity::root_epoch_watermark(1);
  const auto b = layout("L", 1, {});
  EXPECT_EQ(pool.insert(a).value(), 0u);
  const auto bytes = pool.bytes();
  // A value already held gives back its first index and costs no more bytes.
  EXPECT_EQ(pool.insert(a).value(), 0u);
  EXPECT_EQ(pool.bytes(), bytes);
  EXPECT_EQ(pool.insert(b).value(), 1u);
  auto third = pool.insert(layout("M", 1, {}));
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message(), "canonical pool exceeds item limit");
  // The lookup comes before the item limit, so a full pool still answers for a value it holds.
  EXPECT_EQ(pool.insert(b).value(), 1u);

  const std::uint64_t one = codec::encoded_size(PooledValue{a}).value();
  // This limit separates two errors. The layout with a 64-character id is larger than the whole
  // limit, while the second watermark would fit an empty pool but not the two bytes left after a.
  Pool tight(one + 2, 100, nullptr);
  auto huge = tight.insert(layout(std::string(64, 'x'), 1, {}));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "canonical entity exceeds byte limit");
  EXPECT_TRUE(tight.values().empty());
  ASSERT_TRUE(tight.insert(a));
  auto rest = tight.insert(MetaEntity::root_epoch_watermark(2));
  ASSERT_FALSE(rest);
  EXPECT_EQ(rest.error().message(), "canonical pool exceeds byte limit");

  // With a budget the value list grows by doubling and is charged for it.
  RecordBudget budget;
  Pool charged(1 << 20, 262144, &budget);
  for (std::uint64_t i = 0; i < 5; ++i) ASSERT_TRUE(charged.insert(MetaEntity::root_epoch_watermark(i)));
  // Five values need a capacity of eight after doubling, so eight items are charged, not five.
  EXPECT_EQ(budget.items(), RecordBudget::kItems - 8);
}

TEST(Pool, OutcomesSaveAndRestoreThroughThePool) {
  RequestOutcome o;
  o.key = {"c", "r"};
  o.operation = StoreOperation{31};
  // 128 digests is the deepest nesting accepted. Just the first is made nonzero, so a round trip
  // that reversed the order would not compare equal.
  o.digests.assign(128, Digest32{});
  o.digests[0][0] = 1;  // outermost
  Pool pool(1 << 20, 100, nullptr);
  auto saved = save_outcome(o, pool);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->namespace_digests.size(), 128u);
  EXPECT_EQ(restore_outcome(*saved, pool.values()).value(), o);

  // One more is refused on both paths. Restoring needs its own check because a decoded outcome has
  // not passed through save_outcome.
  o.digests.push_back(Digest32{});
  auto deep = save_outcome(o, pool);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "canonical outcome nesting exceeds limit");
  SavedOutcome decoded = *saved;
  decoded.namespace_digests.push_back(Digest32{});
  auto restore = restore_outcome(decoded, pool.values());
  ASSERT_FALSE(restore);
  EXPECT_EQ(restore.error().message(), "canonical namespace digest depth exceeds limit");

  SavedOutcome rename = empty_outcome({"c", "r"}, 16);
  rename.result.variant = SavedResult::Rename;
  EXPECT_EQ(rename.references().size(), 1u);
  // Setting second adds a reference after first; while it was unset, Rename reported first alone.
  rename.result.second = 4;
  EXPECT_EQ(rename.references(), (std::vector<ValueId>{0, 4}));
  SavedOutcome claim = empty_outcome({"c", "r"}, 28);
  claim.result.variant = SavedResult::ReplicationClaim;
  EXPECT_TRUE(claim.references().empty());
  EXPECT_TRUE(restore_outcome(claim, {}));
  SavedOutcome beyond = empty_outcome({"c", "r"}, 10);
  beyond.result.variant = SavedResult::Inode;
  beyond.result.first = 9;
  EXPECT_EQ(restore_outcome(beyond, pool.values()).error().message(),
            "canonical entity reference has wrong type/range");

  // Encoded saved results keep their variants' shapes.
  for (std::uint32_t v = 0; v < SavedResult::kVariants; ++v) {
    SavedOutcome s = empty_outcome({"c", "r"}, 1);
    s.result.variant = v;
    s.result.first = 3;
    // These three variants also carry second. For ReplicationClaim it is not a pool index, since
    // references() above is empty for that variant.
    if (v == SavedResult::InodeWithLease || v == SavedResult::Rename || v == SavedResult::ReplicationClaim) {
      s.result.second = 2;
    }
    s.result.request_digest[5] = v == SavedResult::ReplicationClaim ? 9 : 0;
    const Bytes b = encode(s);
    codec::Reader r(b);
    auto back = SavedOutcome::decode(r);
    ASSERT_TRUE(back) << v;
    // These two variants do not encode first, so it comes back as its default and is set to 3 here
    // to let the other fields be compared.
    if (v == SavedResult::Empty || v == SavedResult::ReplicationClaim) back->result.first = 3;
    EXPECT_EQ(*back, s) << v;
  }
}

}  // namespace
}  // namespace qel::meta::store::log

namespace qel::meta::store::log {
namespace {

using namespace testing;

// Owns the lists that a PreparedDecision points to. A view keeps the addresses of these members,
// so this object must outlive it and stay in place.
struct Prepared {
  std::vector<WatchEvent> events;
  std::vector<RequestOutcome> outcomes;
  RequestOutcome reply;

  PreparedDecision view(std::uint32_t op = StoreOperation::kCleanupRootGrants) const {
    PreparedDecision p;
    p.request = {"c", "r"};
    p.events = &events;
    p.outcomes = &outcomes;
    p.reply = &reply;
    p.base_revision = 7;
    p.revision = 8;
    p.decided_at_unix_ms = 1000;
    p.operation = StoreOperation{op};
    return p;
  }
};

// Has the same request as Prepared::view and, for an equal op, the same operation, so it can serve
// as both outcome and reply.
RequestOutcome own(std::uint32_t op = StoreOperation::kCleanupRootGrants) {
  return RequestOutcome{{"c", "r"}, StoreOperation{op}, {}, SavedResult::Empty, {}, {}};
}

TEST(NewDecision, BuildsTheCanonicalForm) {
  Prepared p;
  const auto wm = MetaEntity::root_epoch_watermark(5);
  // Indexes 3, 4 and 5 run without a gap, and the events share the decision's revision 8. wm
  // appears twice but is pooled once, so both puts refer to 0; the deletion needs no pooled value.
  p.events = {{watermark_key(), wm, 8, 3}, {watermark_key(), wm, 8, 4}, {layout_key("x"), std::nullopt, 8, 5}};
  p.outcomes = {own(), own()};
  p.reply = own();
  auto d = RecordDecision::new_with_append(p.view(), 1 << 20, std::nullopt);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->pool.size(), 1u);
  EXPECT_EQ(d->changes[0], Change::put(watermark_key(), 0));
  EXPECT_EQ(d->changes[1], Change::put(watermark_key(), 0));
  EXPECT_EQ(d->changes[2], Change::del(layout_key("x")));
  EXPECT_EQ(d->first_event_index, 3u);
  // Two equal outcomes are both kept, and the reply refers to the first of them.
  EXPECT_EQ(d->reply, 0u);
  EXPECT_EQ(d->outcomes.size(), 2u);

  // The byte limit is inclusive.
  const std::uint64_t size = codec::encoded_size(*d).value();
  EXPECT_TRUE(RecordDecision::new_with_append(p.view(), size, std::nullopt));
  auto over = RecordDecision::new_with_append(p.view(), size - 1, std::nullopt);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "canonical decision exceeds byte limit");
}

TEST(NewDecision, RefusesInconsistentPreparations) {
  const auto wm = MetaEntity::root_epoch_watermark(5);
  struct Case {
    std::vector<WatchEvent> events;
    RequestOutcome reply;
    std::string error;
  };
  RequestOutcome other = own();
  other.key.request_id = "other";
  // In turn: an event at revision 9 in a decision at 8; indexes 0 then 2; a watermark under a
  // layout key; a reply that equals none of the outcomes.
  const std::vector<Case> cases = {
      {{{watermark_key(), wm, 9, 0}}, own(), "canonical event revision/index mismatch"},
      {{{watermark_key(), wm, 8, 0}, {watermark_key(), wm, 8, 2}}, own(),
       "canonical event revision/index mismatch"},
      {{{layout_key("x"), wm, 8, 0}}, own(), "canonical put key/value mismatch"},
      {{}, other, "canonical reply must reference an original saved outcome"},
  };
  for (const auto& c : cases) {
    Prepared p;
    p.events = c.events;
    p.outcomes = {own()};
    p.reply = c.reply;
    auto d = RecordDecision::new_with_append(p.view(), 1 << 20, std::nullopt);
    ASSERT_FALSE(d) << c.error;
    EXPECT_EQ(d.error().message(), c.error);
  }
}

TEST(NewDecision, LayoutAppendKeepsOnlyAppendedExtents) {
  Prepared p;
  // The extents cover 0 to 100, 100 to 300 and 300 to 500. After a predecessor of length 300 just
  // the third is stored, while the file length stays at 500.
  const auto full = layout("L", 500, {{0, 100, "a", 0}, {100, 200, "b", 0}, {300, 200, "c", 0}});
  p.events = {{layout_key("L"), full, 8, 0}};
  const std::uint32_t commit = StoreOperation::kDfsCommitFileVersion;
  p.outcomes = {own(commit)};
  p.reply = own(commit);
  const AppendPredecessor pred{"P", 300};
  auto d = RecordDecision::new_with_append(p.view(commit), 1 << 20, pred);
  ASSERT_TRUE(d) << d.error().message();
  auto kept = layout_view(d->pool[0].entity);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->id, "L");
  EXPECT_EQ(kept->file_length, 500u);
  ASSERT_EQ(kept->extents.size(), 1u);
  EXPECT_EQ(kept->extents[0].file_offset, 300u);

  // A layout that does not continue the predecessor is refused.
  auto gap = RecordDecision::new_with_append(p.view(commit), 1 << 20, AppendPredecessor{"P", 250});
  ASSERT_FALSE(gap);
  EXPECT_EQ(gap.error().message(), "invalid append decision layout");
}

}  // namespace
}  // namespace qel::meta::store::log

namespace qel::meta::store::log {
namespace {

TEST(NewDecision, FactsGiveBackWhatWasPrepared) {
  Prepared p;
  const auto wm = MetaEntity::root_epoch_watermark(5);
  p.events = {{watermark_key(), wm, 8, 0}, {layout_key("x"), std::nullopt, 8, 1}};
  RequestOutcome second = own();
  second.key.request_id = "r2";
  second.digests.push_back(Digest32{});
  p.outcomes = {own(), second};
  p.reply = own();
  auto d = RecordDecision::new_with_append(p.view(), 1 << 20, std::nullopt);
  ASSERT_TRUE(d);
  // Prepared::view sets no epochs, so one is added directly to check that facts() carries it over.
  d->node_epochs.push_back({"n1", 4});
  auto f = d->facts();
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->events, p.events);
  EXPECT_EQ(f->outcomes, p.outcomes);
  EXPECT_EQ(f->reply, own());
  EXPECT_EQ(f->node_epochs, (std::vector<NodeEpoch>{{"n1", 4}}));
  EXPECT_EQ(f->revision, 8u);
  // The decision has two outcomes, so reply 5 is out of range and facts() must fail.
  d->reply = 5;
  EXPECT_FALSE(d->facts());
}

}  // namespace
}  // namespace qel::meta::store::log
