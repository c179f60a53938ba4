/*
 * Checks the store encoding, validation and pooling of metadata log records against exact bytes
 * and exact refusal texts. Most tests start from a small valid value made by the shared test
 * helpers, change one thing and compare the result, so a message names the one rule that was
 * broken. The encoding tests pin single forms and a whole record, the pool tests follow how values
 * are split, shared and limited, and the decision tests run prepared events and outcomes through
 * building, validation and back to facts. Ids in the expectations depend on insertion order, so
 * reordering inserts within a test changes them.
 */
#include "src/meta/store/records/record.h"

#include <gtest/gtest.h>

#include <functional>

#include "src/meta/store/codec/codec.h"
#include "src/meta/store/records/pool.h"
#include "src/meta/store/records/test_values.h"

namespace qel::meta::store::records {
namespace {

using namespace testing;
using Bytes = std::vector<std::uint8_t>;
namespace code = qel_error::code;

// Runs the writer against a sink that appends to a local vector, so a test can compare the bytes
// of one encode or put call. The writer takes its sink as `auto&`, which lets the same lambda
// shape serve free functions and member encoders.
template <class F>
Bytes bytes_of(F&& write) {
  Bytes out;
  codec::VectorSink s(out);
  write(s);
  return out;
}

// Turns hex digits into bytes, two at a time. Spaces are skipped only between pairs, so "09 ac02"
// gives 09 ac 02, while a space inside a pair would be consumed as its second digit and shift
// nothing back.
Bytes hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i < h.size();) {
    if (h[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Pins the exact bytes of keys and entities: a variant index, then the fields, strings behind
// their length. Root "r1" is index 03, length 02, then 72 31, and the DfsGc key is its index
// alone. Integers are little-endian groups of seven bits: 300 is 2 * 128 + 44, so it becomes ac
// 02.
TEST(ModelForms, EncodingsInsideRecords) {
  EXPECT_EQ(bytes_of([](auto& s) { put_key(s, MetaKey::root("r1")); }), hex("03027231"));
  EXPECT_EQ(bytes_of([](auto& s) { put_key(s, MetaKey{model::key::DfsGc{}}); }), hex("16"));
  EXPECT_EQ(bytes_of([](auto& s) { put_entity(s, watermark(300)); }), hex("11ac02"));
  EXPECT_EQ(bytes_of([](auto& s) {
              put_completion(s, RequestCompletion{1000, 5});
            }),
            hex("e80705"));
  // Each group of the expected bytes is one field: 9, 300 as ac02, 2, 7, then a count of one
  // removed request, its two length-prefixed strings and the pair 0 and 3.
  const Delta d{9, 300, 2, 7, {RemovedRequest{{"ab", "cd"}, {0, 3}}}};
  const Bytes db = hex("09 ac02 02 07 01 026162 026364 00 03");
  EXPECT_EQ(bytes_of([&](auto& s) { put_delta(s, d); }), db);
  codec::Reader dr(db);
  EXPECT_EQ(read_delta(dr).value(), d);

  // Keys read back with the store decoder's failures.
  const std::pair<Bytes, std::optional<codec::DecodeFailure>> cases[] = {
      {hex("18"), codec::DecodeFailure::InvalidValue},
      {hex("030561"), codec::DecodeFailure::UnexpectedEnd},
      {hex("0301ff"), codec::DecodeFailure::BadUtf8},
      {hex("8080808010"), codec::DecodeFailure::BadVarint},
      {hex("83000161"), std::nullopt},
  };
  // In order, the inputs are an index past the known keys, a length of 5 with one byte left, a
  // byte that is not UTF-8, and a five-byte varint whose last group sets bit 32. The last input
  // spells index 3 in two bytes, 83 00, and is accepted: the reader does not insist on the
  // shortest form.
  for (const auto& [in, failure] : cases) {
    codec::Reader r(in);
    auto k = read_key(r);
    if (failure) {
      ASSERT_FALSE(k);
      EXPECT_EQ(k.error(), *failure);
    } else {
      ASSERT_TRUE(k);
      EXPECT_EQ(*k, MetaKey::root("a"));
      EXPECT_TRUE(r.empty());
    }
  }
}

// One session entity may be stored under two keys, its own and the current-session key of its
// node. The current key is matched by node id alone, whereas the session's own key must agree on
// the session id too.
TEST(ModelForms, NodeSessionsMatchTheirNodesCurrentKey) {
  const MetaEntity s(node_session("n1", "s1"));
  EXPECT_TRUE(matches_key(MetaKey::node_session("n1", "s1"), s));
  EXPECT_TRUE(matches_key(MetaKey::current_node_session("n1"), s));
  EXPECT_FALSE(matches_key(MetaKey::current_node_session("n2"), s));
  EXPECT_FALSE(matches_key(MetaKey::node_session("n1", "s2"), s));
}

// Reads a complete decision record from fixed bytes and writes it back unchanged, which holds the
// stored layout in place. The bytes start with body variant 0 and schema 3, then the request
// "c"/"r", the operation, revisions 7 and 8 and time 1000 as e807. Pool and changes are empty, and
// one outcome follows.
TEST(Record, DecodesTheWorkedExample) {
  const Bytes bytes = hex("0003016301721f0708e80700000001016301721f000c000000");
  codec::Reader r(bytes);
  auto rec = Record::decode(r);
  ASSERT_TRUE(rec);
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(*rec, (Record{Record::Decision{decision(), std::nullopt}}));
  EXPECT_TRUE(rec->validate());
  EXPECT_EQ(bytes_of([&](auto& s) { rec->encode(s); }), bytes);

  Bytes bad_variant = bytes;
  // The record body has three alternatives, 0 to 2, so 3 is the first index with no meaning.
  bad_variant[0] = 3;
  codec::Reader r3(bad_variant);
  EXPECT_EQ(Record::decode(r3).error(), codec::DecodeFailure::InvalidValue);
  Bytes bad_result = bytes;
  // Only three bytes follow the result variant: the reply index, the count of node epochs and the
  // absent retention. The value 13 equals kVariants, one past Empty.
  bad_result[bytes.size() - 4] = 13;  // the saved result variant
  codec::Reader r13(bad_result);
  EXPECT_EQ(Record::decode(r13).error(), codec::DecodeFailure::InvalidValue);
}

// Puts a task whose claim is pooled as chunk, configuration, claim, task.
void put_claimed_task(RecordDecision& d) {
  // The task takes id 3 because its parts are inserted before it: chunk 0, configuration 1, claim
  // 2. The pool taken here replaces the decision's own, so this must run before other values are
  // added.
  Pool pool(1 << 20, 100, nullptr);
  const MetaEntity t(task("t1", claim("t1", "c1")));
  ASSERT_EQ(pool.insert(t).value(), 3u);
  d.pool = pool.take();
  d.changes.push_back(Change::put(task_key("t1"), 3));
}

// Each case alters a fresh valid decision and names the exact refusal, or none. A case that breaks
// one rule has to keep the others, for example by referencing all the values it adds, or
// validation would stop at a different text.
TEST(Record, DecisionValidation) {
  struct Case {
    const char* name;
    std::function<void(RecordDecision&)> change;
    std::string error;  // empty: valid
  };
  // The change names value 0, so this fits only a decision whose pool is still empty.
  auto put_watermark = [](RecordDecision& d) {
    d.pool.push_back(value(watermark(5)));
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
         // The revision must follow the base, and here base + 1 wraps around to 0. The pair would
         // look consecutive to plain 64-bit arithmetic, yet it is refused.
         d.base_revision = UINT64_MAX;
         d.revision = 0;
       },
       "invalid canonical schema/identity/revision/length"},
      {"no changes, first index 1", [](RecordDecision& d) { d.first_event_index = 1; },
       "canonical empty changes have nonzero event index"},
      {"one change at the last index",
       [&](RecordDecision& d) {
         // The index is 2^32 - 1, the largest a 32-bit event index can hold. A single change uses
         // just that index and is valid; the next case needs a second one, which no longer fits.
         put_watermark(d);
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
      {"unreferenced value", [](RecordDecision& d) { d.pool.push_back(value(watermark(5))); },
       "canonical value pool contains an unreferenced entity"},
      {"put beyond the pool",
       [](RecordDecision& d) { d.changes.push_back(Change::put(watermark_key(), 0)); },
       "canonical entity reference has wrong type/range"},
      {"put under another key",
       [](RecordDecision& d) {
         d.pool.push_back(value(watermark(5)));
         d.changes.push_back(Change::put(MetaKey::root("r1"), 0));
       },
       "canonical put reference key/value mismatch"},
      {"equal values twice",
       [](RecordDecision& d) {
         // Both copies are referenced by a change, so the refusal comes from the equal content and
         // not from an unreferenced value.
         d.pool.push_back(value(watermark(5)));
         d.pool.push_back(value(watermark(5)));
         d.changes.push_back(Change::put(watermark_key(), 0));
         d.changes.push_back(Change::put(watermark_key(), 1));
       },
       "canonical pool duplicates entity content"},
      {"task with its claim pooled apart", [](RecordDecision& d) { put_claimed_task(d); }, ""},
      {"put naming a claim",
       [](RecordDecision& d) {
         // Value 2 is the claim. A put may name an entity or a task, but a claim exists in the
         // pool only as a part of a task or an outcome.
         put_claimed_task(d);
         d.changes.push_back(Change::put(task_key("t1"), 2));
       },
       "canonical entity reference has wrong type/range"},
      {"task hiding its claim",
       [](RecordDecision& d) {
         // The task is wrapped as a plain entity with its claim still inside. Accepting this would
         // give the same task two pooled forms, and equal content could then escape the duplicate
         // check.
         d.pool.push_back(value(MetaEntity(task("t1", claim("t1", "c1")))));
         d.changes.push_back(Change::put(task_key("t1"), 0));
       },
       "canonical task hides an inline claim"},
      {"claim stored twice",
       [](RecordDecision& d) {
         // Value 4 repeats claim 2, and the added task 5 references it while a change references
         // the task. Nothing is left unreferenced, so only the repeated claim is wrong.
         put_claimed_task(d);
         d.pool.push_back(d.pool[2]);
         auto second = task("t1", std::nullopt);
         second.attempt = 1;
         d.pool.push_back(PooledValue{PooledValue::Task{second, 4}});
         d.changes.push_back(Change::put(task_key("t1"), 5));
       },
       "canonical pool duplicates claim content"},
      {"claim referring forward",
       [](RecordDecision& d) {
         // After the swap the claim sits at id 0 and still references 0 and 1, which are itself
         // and a later value. References must point to lower ids, which lets a reader resolve the
         // pool in one pass and rules out cycles.
         put_claimed_task(d);
         std::swap(d.pool[0], d.pool[2]);
       },
       "canonical value graph has a forward/cyclic reference"},
      {"outcome of another request",
       [](RecordDecision& d) { d.outcomes[0].request.request_id = "other"; },
       "canonical decision lacks matching operation outcome"},
      {"outcome of another operation",
       [](RecordDecision& d) { d.outcomes[0].operation = StoreOperation::ReserveRoot; },
       "canonical decision lacks matching operation outcome"},
      {"outcome without caller",
       [](RecordDecision& d) {
         d.outcomes.push_back(empty_outcome({"", "x"}, StoreOperation::CleanupRootGrants));
       },
       "invalid canonical outcome identity"},
      {"inode outcome naming a watermark",
       [&](RecordDecision& d) {
         // The saved result's `first` stays 0, which is the id of the watermark just added, so the
         // id is in range and only its type is wrong.
         put_watermark(d);
         SavedOutcome o = empty_outcome({"c", "x"}, StoreOperation::CleanupRootGrants);
         o.result.variant = SavedResult::Inode;
         d.outcomes.push_back(o);
       },
       "canonical outcome reference has wrong entity type"},
      {"epoch zero",
       [](RecordDecision& d) {
         d.node_epochs.push_back({"n1", 0});
       },
       "invalid canonical epoch changes"},
      {"epoch twice",
       [](RecordDecision& d) {
         // A node may appear once in the epoch changes, even when the second epoch is higher.
         d.node_epochs.push_back({"n1", 1});
         d.node_epochs.push_back({"n1", 2});
       },
       "invalid canonical epoch changes"},
  };
  // Every case gets its own copy of the base decision, so changes do not build up from one case to
  // the next.
  for (const auto& c : cases) {
    RecordDecision d = decision();
    c.change(d);
    auto r = d.validate();
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
    // Every decision survives its store encoding unchanged.
    const Bytes b = bytes_of([&](auto& s) { d.encode(s); });
    // The round trip covers the refused decisions as well: decoding checks the form of the bytes,
    // while the rules between fields are left to validate().
    codec::Reader rr(b);
    auto back = RecordDecision::decode(rr);
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(*back, d) << c.name;
  }
}

// The base decision ends at revision 8. A retention delta stored with it must carry that same
// revision, so 8 passes and 9 is refused.
TEST(Record, RetentionMustCarryTheDecisionRevision) {
  Delta delta{8, 300, 2, 7, {}};
  EXPECT_TRUE((Record{Record::Decision{decision(), delta}}).validate());
  delta.revision = 9;
  auto r = Record{Record::Decision{decision(), delta}}.validate();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "associated retention revision mismatch");
}

// The check refuses only when it can read a decision's schema and finds another one. Empty or
// cut-off input passes, because reporting broken bytes is left to decoding, and a retention record
// (index 1) has no decision schema to compare.
TEST(Record, SchemaIsCheckedBeforeDecoding) {
  EXPECT_TRUE(Record::check_schema({}));
  EXPECT_TRUE(Record::check_schema(hex("01ff")));  // any retention
  EXPECT_TRUE(Record::check_schema(hex("80")));    // incomplete index
  EXPECT_TRUE(Record::check_schema(hex("0080")));  // incomplete schema
  EXPECT_TRUE(Record::check_schema(hex("0003")));
  // Index 2 is a layout append, which also holds a decision, so its schema 4 is refused just as it
  // would be under index 0.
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
  // Builds a decision that puts the given layouts. The change is added before its value, so the
  // pool size at that moment is the id the value will get; the key is also taken from the layout
  // before it is moved away.
  auto with_layouts = [](std::vector<MetaEntity> layouts) {
    RecordDecision d = decision(StoreOperation::DfsCommitFileVersion);
    for (auto& l : layouts) {
      d.changes.push_back(Change::put(model::entity_key(l), static_cast<ValueId>(d.pool.size())));
      d.pool.push_back(value(std::move(l)));
    }
    return d;
  };
  // The extent starts at 300, where the predecessor ends, and 300 + 200 reaches the new length of
  // 500.
  const auto good = with_layouts({layout("L", 500, {{300, 200, "c", 0}})});
  EXPECT_TRUE(good.validate_layout_append(pred));
  const Record rec{Record::LayoutAppend{good, std::nullopt, pred}};
  EXPECT_TRUE(rec.validate());
  const Bytes b = bytes_of([&](auto& s) { rec.encode(s); });
  codec::Reader rr(b);
  EXPECT_EQ(Record::decode(rr).value(), rec);

  // The outcome's operation is changed along with the decision's, so the two still match and only
  // the append rule about the operation is broken.
  RecordDecision wrong_op = good;
  wrong_op.operation = StoreOperation::CleanupRootGrants;
  wrong_op.outcomes[0].operation = StoreOperation::CleanupRootGrants;
  const std::pair<RecordDecision, std::string> cases[] = {
      {with_layouts({layout("P", 500, {{300, 200, "c", 0}})}), "invalid append decision layout"},
      {with_layouts({layout("L", 501, {{301, 200, "c", 0}})}), "invalid append decision layout"},
      {with_layouts({layout("L", 300, {})}), "invalid append decision layout"},
      {with_layouts({layout("L", 600, {{300, 200, "c", 0}})}), "invalid append decision layout"},
      {with_layouts({layout("L", 500, {{300, 200, "c", UINT64_MAX}})}),
       "invalid append decision layout"},
      {wrong_op, "invalid append decision layout"},
      {decision(StoreOperation::DfsCommitFileVersion), "append decision lacks layout"},
      {with_layouts({layout("L", 500, {{300, 200, "c", 0}}), layout("M", 1, {{0, 1, "c", 0}})}),
       "append decision has multiple layouts"},
  };
  // The layouts refused are, in order: the predecessor's own id, a start at 301 that leaves a gap,
  // no growth at all, extents ending at 500 for a length of 600, and an extent whose last number
  // plus its 200 bytes overflows 64 bits. The remaining cases have the wrong operation, no layout,
  // and two layouts.
  for (const auto& [d, error] : cases) {
    auto r = d.validate_layout_append(pred);
    ASSERT_FALSE(r) << error;
    EXPECT_EQ(r.error().message(), error);
  }
  EXPECT_EQ(good.validate_layout_append(AppendPredecessor{"", 300}).error().message(),
            "invalid append decision layout");
  // Without a predecessor a decision may hold two layouts.
  EXPECT_TRUE(with_layouts({layout("L", 500, {}), layout("M", 1, {})}).validate());
}

// Inserting a value the pool already holds returns its old id and costs no bytes. That still works
// once the item limit of 2 is reached, since only new values count against it.
TEST(Pool, StoresEachValueOnceWithinItsLimits) {
  Pool pool(1 << 20, 2, nullptr);
  const auto a = watermark(1);
  const auto b = layout("L", 1, {});
  EXPECT_EQ(pool.insert(a).value(), 0u);
  const auto bytes = pool.bytes();
  EXPECT_EQ(pool.insert(a).value(), 0u);
  EXPECT_EQ(pool.bytes(), bytes);
  EXPECT_EQ(pool.insert(b).value(), 1u);
  auto third = pool.insert(layout("M", 1, {}));
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message(), "canonical pool exceeds item limit");
  EXPECT_EQ(pool.insert(b).value(), 1u);

  // The limit leaves room for one watermark but not for two. The long layout is too big by itself
  // and gets its own message, leaving the pool empty; the second watermark fails only because of
  // what is already stored.
  const std::uint64_t one = codec::encoded_size(value(a)).value();
  Pool tight(one + 2, 100, nullptr);
  auto huge = tight.insert(layout(std::string(64, 'x'), 1, {}));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "canonical entity exceeds byte limit");
  EXPECT_TRUE(tight.values().empty());
  ASSERT_TRUE(tight.insert(a));
  auto rest = tight.insert(watermark(2));
  ASSERT_FALSE(rest);
  EXPECT_EQ(rest.error().message(), "canonical pool exceeds byte limit");

  // With a budget the value list grows by doubling and is charged for it.
  RecordBudget budget;
  // The fifth insert grows the list from 4 places to 8, so the budget is charged 8 items although
  // only 5 are in use.
  Pool charged(1 << 20, 262144, &budget);
  for (std::uint64_t i = 0; i < 5; ++i) ASSERT_TRUE(charged.insert(watermark(i)));
  EXPECT_EQ(budget.items(), RecordBudget::kItems - 8);
}

// A task with a claim is stored as four values, parts first, and put together again on restore.
// Inserting the same task again finds all its parts and returns the same id.
TEST(Pool, TasksAndClaimsAreSplitAndShared) {
  Pool pool(1 << 20, 100, nullptr);
  const MetaEntity t1(task("t1", claim("t1", "c1")));
  ASSERT_EQ(pool.insert(t1).value(), 3u);
  const auto& v = pool.values();
  EXPECT_EQ(std::get<PooledValue::Entity>(v[0].value).entity, MetaEntity(chunk("c1")));
  EXPECT_EQ(std::get<PooledValue::Entity>(v[1].value).entity, MetaEntity(config()));
  EXPECT_EQ(v[2].references(), (std::vector<ValueId>{0, 1}));
  EXPECT_EQ(v[3].references(), (std::vector<ValueId>{2}));
  EXPECT_FALSE(std::get<PooledValue::Task>(v[3].value).task.claim);
  EXPECT_EQ(pool.insert(t1).value(), 3u);
  EXPECT_EQ(restore_entity(pool.values(), 3).value(), t1);

  // Another task with the same claim shares it.
  auto t2 = task("t1", claim("t1", "c1"));
  // The changed attempt makes this a new task, so it gets id 4, but its claim is equal to value 2
  // and only the task itself is added.
  t2.attempt = 4;
  EXPECT_EQ(pool.insert(MetaEntity(t2)).value(), 4u);
  EXPECT_EQ(pool.values().size(), 5u);
  EXPECT_EQ(pool.values()[4].references(), (std::vector<ValueId>{2}));

  // A claim whose chunk is already pooled reuses it; one that differs only
  // in its configuration is a claim of its own.
  const ValueId c = pool.insert_claim(claim("t1", "c1", 5)).value();
  // The new configuration took id 5, so the claim is 6 and references the old chunk 0 together
  // with configuration 5.
  EXPECT_EQ(c, 6u);
  EXPECT_EQ(pool.values()[6].references(), (std::vector<ValueId>{0, 5}));
  EXPECT_FALSE(std::get<PooledValue::Claim>(pool.values()[2].value).claim ==
               std::get<PooledValue::Claim>(pool.values()[6].value).claim);

  // Value 0 is a chunk, so the id is within range and the refusal is about its type.
  EXPECT_EQ(restore_claim(pool.values(), 0).error().message(),
            "canonical claim reference has wrong type/range");
}

TEST(Pool, OutcomesSaveAndRestoreThroughThePool) {
  // 128 nested wrappers round trip; the first digest is the outermost.
  OperationResult r = res::Inode{inode("7")};
  // Wrapping runs from 127 down to 0, so the wrapper made last, with digest 0, ends up outermost
  // and must be saved first.
  for (int i = 127; i >= 0; --i) {
    res::Digested d;
    d.request_digest[0] = static_cast<std::uint8_t>(i);
    *d.result = std::move(r);
    r = OperationResult(std::move(d));
  }
  const RequestOutcome deep = outcome({"c", "r"}, StoreOperation::DfsCreate, r);
  Pool pool(1 << 20, 100, nullptr);
  auto saved = SavedOutcome::save(deep, pool);
  ASSERT_TRUE(saved) << saved.error().message();
  ASSERT_EQ(saved->namespace_digests.size(), 128u);
  EXPECT_EQ(saved->namespace_digests[0][0], 0);
  EXPECT_EQ(saved->namespace_digests[127][0], 127);
  EXPECT_EQ(saved->restore(pool.values()).value(), deep);

  // This is the 129th wrapper, one more than kMaxDigests allows. `r` was copied into the earlier
  // outcome, so it still holds all 128.
  res::Digested extra;
  *extra.result = r;
  auto too_deep = SavedOutcome::save(outcome({"c", "r"}, StoreOperation::DfsCreate, extra), pool);
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().message(), "canonical outcome nesting exceeds limit");
  // Restoring enforces the depth limit itself, because a saved outcome can also come from decoding
  // and not only from save().
  SavedOutcome decoded = *saved;
  decoded.namespace_digests.push_back(Digest32{});
  EXPECT_EQ(decoded.restore(pool.values()).error().message(),
            "canonical namespace digest depth exceeds limit");

  // An inode result naming a lease, or nothing, is refused.
  const ValueId l = pool.insert(MetaEntity(lease("7"))).value();
  SavedOutcome wrong = empty_outcome({"c", "r"}, StoreOperation::DfsCreate);
  wrong.result.variant = SavedResult::Inode;
  wrong.result.first = l;
  EXPECT_EQ(wrong.restore(pool.values()).error().message(),
            "canonical outcome reference has wrong entity type");
  // Id 99 lies outside the pool, which is reported differently from an id that exists but names
  // another type.
  wrong.result.first = 99;
  EXPECT_EQ(wrong.restore(pool.values()).error().message(),
            "canonical entity reference has wrong type/range");

  // A record written by a change and kept by an outcome is pooled once.
  const ValueId put = pool.insert(MetaEntity(inode("8"))).value();
  auto kept = SavedOutcome::save(
      outcome({"c", "r"}, StoreOperation::DfsCreate, res::Inode{inode("8")}), pool);
  EXPECT_EQ(kept->result.first, put);

  // Tasks restore with their claims; claims and renames keep their shapes.
  const RequestOutcome with_task = outcome({"c", "t"}, StoreOperation::DfsClaimReplicationTask,
                                           res::ReplicationTask{task("t9", claim("t9", "c9"))});
  auto st = SavedOutcome::save(with_task, pool);
  EXPECT_EQ(st->restore(pool.values()).value(), with_task);
  // Without a claim there is nothing to reference, yet the request digest must still survive the
  // round trip.
  res::ReplicationClaim no_claim;
  no_claim.request_digest[3] = 3;
  auto sc = SavedOutcome::save(
      outcome({"c", "q"}, StoreOperation::DfsClaimReplicationTask, no_claim), pool);
  EXPECT_TRUE(sc->references().empty());
  EXPECT_EQ(sc->restore(pool.values())->result, OperationResult(no_claim));
  res::Rename rename{qel::dfs::RenameOutcome{inode("1"), std::nullopt}};
  auto sr = SavedOutcome::save(outcome({"c", "m"}, StoreOperation::DfsRename, rename), pool);
  EXPECT_EQ(sr->references().size(), 1u);
  rename.outcome.replaced_inode = inode("2");
  sr = SavedOutcome::save(outcome({"c", "m"}, StoreOperation::DfsRename, rename), pool);
  ASSERT_EQ(sr->references().size(), 2u);
  // Inserting the inode again serves as a lookup: the pool returns the existing id, which shows
  // that the renamed inode comes first and the replaced one second.
  EXPECT_EQ(sr->references()[0], pool.insert(MetaEntity(inode("1"))).value());

  // Encoded saved results keep their variants' shapes.
  for (std::uint32_t v = 0; v < SavedResult::kVariants; ++v) {
    // Only the fields a variant uses are set, and the rest keep their defaults, since a decoded
    // result has no stored value for them. A replication claim holds its id in `second` because it
    // may be absent, and it alone carries a digest.
    SavedOutcome s = empty_outcome({"c", "r"}, StoreOperation::ReserveRoot);
    s.result.variant = v;
    const bool single = v != SavedResult::Empty && v != SavedResult::ReplicationClaim;
    s.result.first = single ? 3 : 0;
    if (v == SavedResult::InodeWithLease || v == SavedResult::Rename ||
        v == SavedResult::ReplicationClaim) {
      s.result.second = 2;
    }
    if (v == SavedResult::ReplicationClaim) s.result.request_digest[5] = 9;
    const Bytes b = bytes_of([&](auto& sink) { s.encode(sink); });
    codec::Reader rd(b);
    EXPECT_EQ(SavedOutcome::decode(rd).value(), s) << v;
  }
}

// Owns the events, outcomes and reply that a PreparedDecision only points to, so it must outlive
// each view made from it. A new view is made for every build because the builder takes over the
// request. Revisions are fixed at 7 and 8, so valid events carry revision 8.
struct Prepared {
  std::vector<WatchEvent> events;
  std::vector<RequestOutcome> outcomes;
  RequestOutcome reply;

  PreparedDecision view(StoreOperation op = StoreOperation::CleanupRootGrants) const {
    PreparedDecision p;
    p.request = {"c", "r"};
    p.events = &events;
    p.outcomes = &outcomes;
    p.reply = &reply;
    p.base_revision = 7;
    p.revision = 8;
    p.decided_at_unix_ms = 1000;
    p.operation = op;
    return p;
  }
};

// An outcome under the same request key that view() uses, which makes it the matching outcome a
// decision must have.
RequestOutcome own(StoreOperation op = StoreOperation::CleanupRootGrants) {
  return outcome({"c", "r"}, op);
}

TEST(NewDecision, BuildsTheCanonicalForm) {
  Prepared p;
  const auto wm = watermark(5);
  // The events are numbered 3, 4 and 5, and only the first number is kept, as the others follow
  // from position. The two equal watermarks share one pooled value, and the event without a value
  // becomes a delete.
  p.events = {{watermark_key(), wm, 8, 3},
              {watermark_key(), wm, 8, 4},
              {layout_key("x"), std::nullopt, 8, 5}};
  p.outcomes = {own(), own()};
  p.reply = own();
  auto d = RecordDecision::new_with_append(p.view(), 1 << 20, std::nullopt);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->pool.size(), 1u);
  EXPECT_EQ(d->changes[0], Change::put(watermark_key(), 0));
  EXPECT_EQ(d->changes[1], Change::put(watermark_key(), 0));
  EXPECT_EQ(d->changes[2], Change::del(layout_key("x")));
  EXPECT_EQ(d->first_event_index, 3u);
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
  const auto wm = watermark(5);
  RequestOutcome other = own();
  other.key.request_id = "other";
  const std::tuple<std::vector<WatchEvent>, RequestOutcome, std::string> cases[] = {
      {{{watermark_key(), wm, 9, 0}}, own(), "canonical event revision/index mismatch"},
      {{{watermark_key(), wm, 8, 0}, {watermark_key(), wm, 8, 2}},
       own(),
       "canonical event revision/index mismatch"},
      {{{layout_key("x"), wm, 8, 0}}, own(), "canonical put key/value mismatch"},
      {{}, other, "canonical reply must reference an original saved outcome"},
  };
  // The cases are an event of revision 9 in a decision that reaches 8, indexes jumping from 0 to
  // 2, a watermark under a layout key, and a reply that is not among the outcomes.
  for (const auto& [events, reply, error] : cases) {
    Prepared p;
    p.events = events;
    p.outcomes = {own()};
    p.reply = reply;
    auto d = RecordDecision::new_with_append(p.view(), 1 << 20, std::nullopt);
    ASSERT_FALSE(d) << error;
    EXPECT_EQ(d.error().message(), error);
  }
}

TEST(NewDecision, LayoutAppendKeepsOnlyAppendedExtents) {
  Prepared p;
  // The extents cover 0 to 100, 100 to 300 and 300 to 500. With a predecessor of length 300 only
  // the last is stored, while the id and the full length of 500 stay.
  const auto full = layout("L", 500, {{0, 100, "a", 0}, {100, 200, "b", 0}, {300, 200, "c", 0}});
  p.events = {{layout_key("L"), full, 8, 0}};
  const auto commit = StoreOperation::DfsCommitFileVersion;
  p.outcomes = {own(commit)};
  p.reply = own(commit);
  auto d = RecordDecision::new_with_append(p.view(commit), 1 << 20, AppendPredecessor{"P", 300});
  ASSERT_TRUE(d) << d.error().message();
  const auto* kept =
      std::get<PooledValue::Entity>(d->pool[0].value).entity.as<model::LayoutRootCell>();
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ((*kept)->id.view(), "L");
  EXPECT_EQ((*kept)->file_length, 500u);
  ASSERT_EQ((*kept)->inline_extents.size(), 1u);
  EXPECT_EQ((*kept)->inline_extents[0].file_offset, 300u);

  // Length 250 falls inside the second extent, so no extent starts where the predecessor ends and
  // the append cannot be cut cleanly.
  auto gap = RecordDecision::new_with_append(p.view(commit), 1 << 20, AppendPredecessor{"P", 250});
  ASSERT_FALSE(gap);
  EXPECT_EQ(gap.error().message(), "invalid append decision layout");
}

// Facts rebuild the events, with their revision and index, from the changes and the pool, and
// resolve the reply index to a full outcome. The digest-wrapped inode checks that nesting is
// restored too.
TEST(NewDecision, FactsGiveBackWhatWasPrepared) {
  Prepared p;
  p.events = {{watermark_key(), watermark(5), 8, 0}, {layout_key("x"), std::nullopt, 8, 1}};
  res::Digested wrapped;
  *wrapped.result = res::Inode{inode("3")};
  p.outcomes = {own(), outcome({"c", "r2"}, StoreOperation::DfsCreate, wrapped)};
  p.reply = own();
  auto d = RecordDecision::new_with_append(p.view(), 1 << 20, std::nullopt);
  ASSERT_TRUE(d) << d.error().message();
  d->node_epochs.push_back({"n1", 4});
  auto f = d->facts();
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->events, p.events);
  EXPECT_EQ(f->outcomes, p.outcomes);
  EXPECT_EQ(f->reply, own());
  EXPECT_EQ(f->node_epochs, (std::vector<NodeEpoch>{{"n1", 4}}));
  EXPECT_EQ(f->revision, 8u);
  // The decision has two outcomes, so reply index 5 names none and facts() fails instead of
  // reading past the list.
  d->reply = 5;
  EXPECT_FALSE(d->facts());
}

}  // namespace
}  // namespace qel::meta::store::records
