/*
 * Holds the definitions behind the store and JSON forms declared in the header; a record listed
 * there needs its matching line here.
 */
#include "src/dfs/namespace.h"

#include "src/dfs/codec_walk.h"

namespace qel::dfs {

QEL_DFS_DEFINE_STORE_FORMS(InodeRecord)
QEL_DFS_DEFINE_STORE_FORMS(DentryKey)
QEL_DFS_DEFINE_STORE_FORMS(Dentry)
QEL_DFS_DEFINE_STORE_FORMS(RenameOutcome)
QEL_DFS_DEFINE_STORE_FORMS(FileVersion)
QEL_DFS_DEFINE_STORE_FORMS(LayoutRoot)
QEL_DFS_DEFINE_STORE_FORMS(Extent)

QEL_DFS_DEFINE_JSON_FORM(FileVersion)
QEL_DFS_DEFINE_JSON_FORM(LayoutRoot)
QEL_DFS_DEFINE_JSON_FORM(Extent)
QEL_DFS_DEFINE_JSON_FORM(InodeAttributes)
QEL_DFS_DEFINE_JSON_FORM(SpecialNode)

}  // namespace qel::dfs
