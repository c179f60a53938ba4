/*
 * Defines the store and JSON forms that placement.h declares; StorageDeviceDescriptor has store
 * forms alone, and ReplicaGroup a JSON form alone.
 */
#include "src/dfs/placement.h"

#include "src/dfs/codec_walk.h"

namespace qel::dfs {

QEL_DFS_DEFINE_STORE_FORMS(StorageDeviceDescriptor)
QEL_DFS_DEFINE_STORE_FORMS(PlacementRecord)
QEL_DFS_DEFINE_STORE_FORMS(ReplicationTask)
QEL_DFS_DEFINE_STORE_FORMS(ReplicationClaim)
QEL_DFS_DEFINE_JSON_FORM(ReplicaGroup)
QEL_DFS_DEFINE_JSON_FORM(ReplicationClaim)
QEL_DFS_DEFINE_JSON_FORM(PlacementRecord)
QEL_DFS_DEFINE_JSON_FORM(ReplicationTask)

}  // namespace qel::dfs
