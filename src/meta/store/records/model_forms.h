#pragma once
// The entity model's values as log records and checkpoint images carry
// them: keys, entities, operations, outcomes, retention deltas and request
// completions, written and read through the store encoding of the records.

#include <array>
#include <cstdint>

#include "src/dfs/placement.h"
#include "src/meta/store/codec/encoding.h"
#include "src/meta/store/history/delta.h"
#include "src/meta/store/history/request_completion.h"
#include "src/meta/store/model/meta_entity.h"
#include "src/meta/store/model/meta_key.h"
#include "src/meta/store/model/request_key.h"
#include "src/meta/store/model/watch.h"
#include "src/meta/store/txn/txn.h"

namespace qel::meta::store::records {

using history::Delta;
using history::RemovedRequest;
using history::RequestCompletion;
using model::MetaEntity;
using model::MetaKey;
using model::RequestKey;
using model::StoreRevision;
using model::WatchEvent;
using txn::OperationResult;
using txn::RequestOutcome;
using txn::StoreOperation;

using Digest32 = std::array<std::uint8_t, 32>;

void put_key(codec::Sink& s, const MetaKey& key);
codec::Decoded<MetaKey> read_key(codec::Reader& r);
void put_entity(codec::Sink& s, const MetaEntity& entity);
codec::Decoded<MetaEntity> read_entity(codec::Reader& r);
void put_request_key(codec::Sink& s, const RequestKey& key);
codec::Decoded<RequestKey> read_request_key(codec::Reader& r);
void put_operation(codec::Sink& s, StoreOperation op);
codec::Decoded<StoreOperation> read_operation(codec::Reader& r);
void put_completion(codec::Sink& s, const RequestCompletion& c);
codec::Decoded<RequestCompletion> read_completion(codec::Reader& r);
void put_delta(codec::Sink& s, const Delta& d);
codec::Decoded<Delta> read_delta(codec::Reader& r);
void put_task(codec::Sink& s, const qel::dfs::ReplicationTask& task);
codec::Decoded<qel::dfs::ReplicationTask> read_task(codec::Reader& r);
void put_group(codec::Sink& s, const qel::dfs::ReplicaGroup& group);
codec::Decoded<qel::dfs::ReplicaGroup> read_group(codec::Reader& r);

// Digest forms (plain BLAKE3 of the store encoding).
Digest32 entity_digest(const MetaEntity& entity);
Digest32 claim_digest(const qel::dfs::ReplicationClaim& claim);

// May the entity be stored under the key: its own key, or the
// current-session key of the node whose session it is.
bool matches_key(const MetaKey& key, const MetaEntity& entity);

}  // namespace qel::meta::store::records
