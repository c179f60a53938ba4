/*
 * Encodes, decodes, validates and sizes the store's transactions and their recorded outcomes.
 * Writing, sizing and hashing run the same encoder over different sinks, while reading first scans
 * ahead to bound the nesting of digest wrappers. MetaTxn::validate looks only at the transaction's
 * own lists and reports the first rule broken. The heap overloads add owned bytes to a running
 * total, and the one for mutations calls the one for results when it meets a recorded outcome.
 */
#include "src/meta/store/txn/txn.h"

#include "src/dfs/codec_walk.h"
#include "src/dfs/heap.h"

namespace qel::meta::store::txn {

namespace {

// Digest wrappers nest; a decoded result may hold at most this many, so that
// stored bytes cannot drive the recursive decoder arbitrarily deep.
constexpr int kMaxDigestDepth = 128;

// The single path into the encoder for every sink, so the size, the written bytes and the hash of
// a value come from the same field walk and cannot drift apart.
template <class T>
void encode_value(const T& value, auto& sink) {
  qel::dfs::codec::encode(sink, value);
}

}  // namespace

std::uint64_t store_size(const OperationResult& value) {
  qel::dfs::codec::Sizer s;
  encode_value(value, s);
  return s.size();
}
void store_write(const OperationResult& value, qel::dfs::codec::Writer& out) {
  encode_value(value, out);
}
void store_hash(const OperationResult& value, qel::blake3::Hasher& hasher) {
  qel::dfs::codec::Hashing sink(hasher);
  encode_value(value, sink);
  sink.finish();
}
// Walks the chain of wrappers without decoding it. Digested is alternative 0 of the result
// variant, so each wrapper shows up as index 0 followed by a 32-byte digest, and the wrapped
// result follows directly. Only when the chain is short enough does the recursive decode run on
// the real reader.
void store_read(qel::dfs::codec::Reader& in, OperationResult& out) {
  // A copy, so that scanning ahead leaves the position of the real reader unchanged for decode.
  qel::dfs::codec::Reader peek = in;
  for (int depth = 0;; ++depth) {
    std::uint64_t index = 0;
    const std::uint8_t* digest = nullptr;
    // Any other index ends the chain. An unreadable index also just ends the scan; decode then
    // meets the same bytes and deals with them.
    if (!peek.varint(32, index) || index != 0) break;
    // Tested after another index 0 has been seen, so exactly 128 wrappers around a plain result
    // pass and the 129th wrapper fails.
    if (depth == kMaxDigestDepth) {
      in.fail(qel::dfs::codec::DecodeFailure::InvalidValue);
      return;
    }
    if (!peek.take(32, digest)) break;
  }
  qel::dfs::codec::decode(in, out);
}

std::uint64_t store_size(const RequestOutcome& value) {
  qel::dfs::codec::Sizer s;
  encode_value(value, s);
  return s.size();
}
void store_write(const RequestOutcome& value, qel::dfs::codec::Writer& out) {
  encode_value(value, out);
}
void store_hash(const RequestOutcome& value, qel::blake3::Hasher& hasher) {
  qel::dfs::codec::Hashing sink(hasher);
  encode_value(value, sink);
  sink.finish();
}
// Reads the parts by hand, in the order RequestOutcome::fields lists them, so that the result goes
// through the depth-checked store_read above. A change to fields must be repeated here.
void store_read(qel::dfs::codec::Reader& in, RequestOutcome& out) {
  qel::dfs::codec::decode(in, out.key.caller_id);
  qel::dfs::codec::decode(in, out.key.request_id);
  qel::dfs::codec::decode(in, out.operation);
  // After a failed read the result is left as it was; the reader already carries the failure.
  if (in.ok()) store_read(in, out.result);
}

namespace {

// Every rule of validate fails with this one code, so only the message tells the rules apart.
std::unexpected<qel_error::Error> invalid(const char* message) {
  return qel_error::fail(qel_error::code::META_CATALOG_INVALID_REQUEST, message);
}

// Charges the length of the text in bytes, not the capacity of the string that holds it.
qel_error::Status text(std::uint64_t& total, std::string_view t) {
  return qel::dfs::heap_add(total, t.size());
}

// Adds the texts from left to right and stops adding at the first failure, which is returned. The
// total keeps whatever was added before that point.
template <class... T>
qel_error::Status texts(std::uint64_t& total, const T&... t) {
  qel_error::Status s;
  ((s = s ? text(total, t) : s), ...);
  return s;
}

bool is_watermark_key(const MetaKey& key) {
  return key.as<model::key::RootEpochWatermark>() != nullptr;
}

// Rule 4: a watermark put must be an atomic reservation or an initial
// capture.
bool watermark_put_allowed(const MetaTxn& txn, std::uint64_t w) {
  // The condition and the reservation may stand anywhere in their lists, but both must be there.
  // With w = 7, a condition on watermark 6 and a put of a reservation with root_epoch 7 are
  // enough.
  if (txn.operation == StoreOperation::ReserveRoot) {
    bool lower_condition = false;
    for (const TxnCondition& c : txn.conditions) {
      // Strictly lower: a condition on 7 does not allow a put of 7.
      if (auto* e = std::get_if<cond::RootEpochWatermark>(&c); e && e->watermark < w) {
        lower_condition = true;
      }
    }
    bool reservation = false;
    for (const TxnMutation& m : txn.mutations) {
      if (auto* p = std::get_if<mutation::Put>(&m)) {
        if (auto* r = p->entity.as<model::RootReservationRecord>(); r && r->root_epoch == w) {
          reservation = true;
        }
      }
    }
    return lower_condition && reservation;
  }
  // The first capture needs the watermark key to be absent and a watermark condition equal to w,
  // so putting 9 needs a condition on exactly 9. Here a lower value is not enough, unlike for a
  // reservation.
  if (txn.operation == StoreOperation::CleanupRootGrants) {
    bool absent = false;
    bool exact = false;
    for (const TxnCondition& c : txn.conditions) {
      if (auto* a = std::get_if<cond::Absent>(&c); a && is_watermark_key(a->key)) absent = true;
      if (auto* e = std::get_if<cond::RootEpochWatermark>(&c); e && e->watermark == w) {
        exact = true;
      }
    }
    return absent && exact;
  }
  // No other kind of operation may put a watermark, whatever its conditions say.
  return false;
}

}  // namespace

// The order of the checks decides which message a transaction with several faults gets: key, empty
// lists, watermark rules, then the two outcome rules. The tests pin this order, so moving a check
// changes visible results.
qel_error::Status MetaTxn::validate() const {
  if (!request_key.valid()) return invalid("request key must include caller_id and request_id");
  if (conditions.empty()) return invalid("transaction must include conditions");
  if (mutations.empty()) return invalid("transaction must include mutations");
  for (const TxnMutation& m : mutations) {
    if (auto* d = std::get_if<mutation::Delete>(&m); d && is_watermark_key(d->key)) {
      return invalid("root epoch watermark cannot be deleted");
    }
    if (auto* p = std::get_if<mutation::Put>(&m)) {
      // Each watermark put is judged by its own epoch against the whole transaction, so several
      // puts must each satisfy the rule.
      if (auto* w = p->entity.as<model::RootEpochWatermark>();
          w && !watermark_put_allowed(*this, w->epoch)) {
        return invalid("root epoch watermark requires an atomic reservation or initial capture");
      }
    }
  }
  bool absent_condition = false;
  for (const TxnCondition& c : conditions) {
    // A condition on another request's outcome is allowed but does not count; only the
    // transaction's own key satisfies this rule.
    if (auto* a = std::get_if<cond::RequestOutcomeAbsent>(&c); a && a->key == request_key) {
      absent_condition = true;
    }
  }
  if (!absent_condition) return invalid("transaction must condition on absent request outcome");
  for (const TxnMutation& m : mutations) {
    // Both the key and the operation must match. One matching record is enough, and other recorded
    // outcomes are not examined.
    if (auto* r = std::get_if<mutation::RecordOutcome>(&m);
        r && r->outcome.key == request_key && r->outcome.operation == operation) {
      return {};
    }
  }
  return invalid("transaction must record matching request outcome");
}

// Follows the boxes down to the first result that is not Digested, then reads the epoch from the
// five kinds of record that have one. A return of 0 can mean either that the result has no epoch
// or that its record holds 0.
std::uint64_t OperationResult::root_epoch() const {
  const OperationResult* r = this;
  while (auto* d = std::get_if<result::Digested>(&r->value)) r = &*d->result;
  return std::visit(
      [](const auto& v) -> std::uint64_t {
        using V = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<V, result::RootReservation>) {
          return v.reservation.root_epoch;
        } else if constexpr (std::is_same_v<V, result::Root>) {
          return v.root.root_epoch;
        } else if constexpr (std::is_same_v<V, result::RootAccessGrant>) {
          return v.grant.root_epoch;
        } else if constexpr (std::is_same_v<V, result::RootCommand>) {
          return v.command.root_epoch;
        } else if constexpr (std::is_same_v<V, result::RootCommandAck>) {
          return v.ack.root_epoch;
        } else {
          return 0;
        }
      },
      r->value);
}

// Charges a fixed amount for each wrapper and then the owned bytes of the innermost result. Two
// wrappers around a root therefore cost 2 * 304 = 608 more than the root alone. The loop avoids
// recursion however deep the chain is.
qel_error::Status heap(const OperationResult& value, std::uint64_t& total) {
  const OperationResult* r = &value;
  while (auto* d = std::get_if<result::Digested>(&r->value)) {
    QEL_CHECK(qel::dfs::heap_add(total, kBoxedOperationResult));
    r = &*d->result;
  }
  return std::visit(
      [&total](const auto& v) -> qel_error::Status {
        using V = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<V, result::NodeSession>) {
          return model::heap(v.session, total);
        } else if constexpr (std::is_same_v<V, result::RootReservation>) {
          return model::heap(v.reservation, total);
        } else if constexpr (std::is_same_v<V, result::Root>) {
          return model::heap(v.root, total);
        } else if constexpr (std::is_same_v<V, result::RootAccessGrant>) {
          return model::heap(v.grant, total);
        } else if constexpr (std::is_same_v<V, result::RootCommand>) {
          return model::heap(v.command, total);
        } else if constexpr (std::is_same_v<V, result::RootCommandAck>) {
          return model::heap(v.ack, total);
        } else if constexpr (std::is_same_v<V, result::Inode>) {
          return qel::dfs::heap(v.inode, total);
        } else if constexpr (std::is_same_v<V, result::InodeWithLease>) {
          QEL_CHECK(qel::dfs::heap(v.inode, total));
          return qel::dfs::heap(v.lease, total);
        } else if constexpr (std::is_same_v<V, result::WriteLease>) {
          return qel::dfs::heap(v.lease, total);
        } else if constexpr (std::is_same_v<V, result::ReplicationClaim>) {
          // A claim request that got nothing still has a result, but it owns no further bytes.
          return v.claim ? qel::dfs::heap(*v.claim, total) : qel_error::Status{};
        } else if constexpr (std::is_same_v<V, result::ReplicationTask>) {
          return qel::dfs::heap(v.task, total);
        } else if constexpr (std::is_same_v<V, result::Rename>) {
          QEL_CHECK(qel::dfs::heap(v.outcome.inode, total));
          return v.outcome.replaced_inode ? qel::dfs::heap(*v.outcome.replaced_inode, total)
                                          : qel_error::Status{};
        } else {
          return {};  // Empty; Digested was unwrapped above
        }
      },
      r->value);
}

// Counts only what a condition owns beyond its fixed size: texts, keys, entities and records.
// Revisions and epochs are plain numbers and add nothing.
qel_error::Status heap(const TxnCondition& value, std::uint64_t& total) {
  return std::visit(
      [&total](const auto& c) -> qel_error::Status {
        using C = std::remove_cvref_t<decltype(c)>;
        if constexpr (std::is_same_v<C, cond::RootEpochWatermark> ||
                      std::is_same_v<C, cond::Revision>) {
          return {};
        } else if constexpr (std::is_same_v<C, cond::Absent> ||
                             std::is_same_v<C, cond::EntityRevision>) {
          return model::heap(c.key, total);
        } else if constexpr (std::is_same_v<C, cond::EntityEquals>) {
          return model::heap(c.entity, total);
        } else if constexpr (std::is_same_v<C, cond::NodeSessionCurrent> ||
                             std::is_same_v<C, cond::NodeSessionNotCurrent>) {
          return texts(total, c.node_id, c.session_id);
        } else if constexpr (std::is_same_v<C, cond::RootEpoch>) {
          return texts(total, c.root_id);
        } else if constexpr (std::is_same_v<C, cond::RootCommandAckSucceeded>) {
          return texts(total, c.command_id, c.node_id, c.session_id);
        } else if constexpr (std::is_same_v<C, cond::RootCommandPresent> ||
                             std::is_same_v<C, cond::RootCommandAcknowledged>) {
          return model::heap(c.command, total);
        } else if constexpr (std::is_same_v<C, cond::RequestOutcomeAbsent>) {
          return texts(total, c.key.caller_id, c.key.request_id);
        } else if constexpr (std::is_same_v<C, cond::DirectoryEmpty>) {
          return texts(total, c.namespace_id, c.parent_inode_id);
        } else if constexpr (std::is_same_v<C, cond::NotAncestor>) {
          return texts(total, c.namespace_id, c.ancestor_inode_id, c.inode_id);
        } else {
          // A new kind of condition without a branch of its own stops the build here, instead of
          // being charged as something else.
          static_assert(std::is_same_v<C, cond::GcPlanCurrent>);
          // A condition may carry no guard, and then it owns nothing to charge.
          if (!c.guard) return {};
          const GcPlanGuard& g = *c.guard;
          // The guard is charged in full for each condition that points to it, even when several
          // share it. Only the contents of the sets are counted, not their nodes.
          for (const MetaKey& k : g.keys) QEL_CHECK(model::heap(k, total));
          for (const auto& id : g.lease_inodes) QEL_CHECK(text(total, id.view()));
          for (const auto& id : g.version_inodes) QEL_CHECK(text(total, id.view()));
          for (const auto& id : g.layout_roots) QEL_CHECK(text(total, id.view()));
          for (const auto& id : g.chunks) QEL_CHECK(text(total, id.view()));
          for (const auto& w : g.write_generations) QEL_CHECK(text(total, w));
          for (const auto& [n, s] : g.live_sessions) QEL_CHECK(texts(total, n, s));
          return {};
        }
      },
      value);
}

qel_error::Status heap(const TxnMutation& value, std::uint64_t& total) {
  return std::visit(
      [&total](const auto& m) -> qel_error::Status {
        using M = std::remove_cvref_t<decltype(m)>;
        if constexpr (std::is_same_v<M, mutation::Put>) {
          return model::heap(m.entity, total);
        } else if constexpr (std::is_same_v<M, mutation::Delete>) {
          return model::heap(m.key, total);
        } else {
          // The recorded outcome owns its two key texts besides its result; the operation is a
          // plain number.
          QEL_CHECK(texts(total, m.outcome.key.caller_id, m.outcome.key.request_id));
          return heap(m.outcome.result, total);
        }
      },
      value);
}

std::uint64_t encoded_size(const RequestOutcome& outcome) { return store_size(outcome); }

}  // namespace qel::meta::store::txn
