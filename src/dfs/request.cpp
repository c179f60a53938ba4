/*
 * Expands the JSON-form definition macro for the request records, and includes codec_walk.h here
 * because request.h does not include it itself.
 */
#include "src/dfs/request.h"

#include "src/dfs/codec_walk.h"

namespace qel::dfs {

// Each record named here also has a QEL_DFS_JSON_FORM line at the end of request.h; keep the two
// lists in step.
QEL_DFS_DEFINE_JSON_FORM(CallerContext)
QEL_DFS_DEFINE_JSON_FORM(CommitMetadataDelta)
QEL_DFS_DEFINE_JSON_FORM(CloneSource)
QEL_DFS_DEFINE_JSON_FORM(LinkRequest)
QEL_DFS_DEFINE_JSON_FORM(MkdirRequest)
QEL_DFS_DEFINE_JSON_FORM(MknodRequest)
QEL_DFS_DEFINE_JSON_FORM(SymlinkRequest)
QEL_DFS_DEFINE_JSON_FORM(UnlinkRequest)
QEL_DFS_DEFINE_JSON_FORM(RenameRequest)
QEL_DFS_DEFINE_JSON_FORM(PublishReadCache)
QEL_DFS_DEFINE_JSON_FORM(RetireReadCache)
QEL_DFS_DEFINE_JSON_FORM(RestoreFileChunk)
QEL_DFS_DEFINE_JSON_FORM(CommitFileVersion)
QEL_DFS_DEFINE_JSON_FORM(ClaimReplicationTask)
QEL_DFS_DEFINE_JSON_FORM(ReportChunkCorruption)
QEL_DFS_DEFINE_JSON_FORM(ReportReplicationTask)

}  // namespace qel::dfs
