# Configuration: both programs name their build, resolve the sample files
# for their role, hide URL passwords, and refuse an option of the other role.
set -uo pipefail
node=build/src/bin/qel-node/qel-node
meta=build/src/bin/qel-meta/qel-meta

echo "-- build identity"
"$node" --build-info
"$meta" --build-info --config /nonexistent

echo "-- qel-node --config examples/node.toml --print-config (excerpt)"
"$node" --config examples/node.toml --print-config | grep -E '"(id|grpc_listen|meta_endpoint|fuse_max_tasks|dfs_read_crc_mode|max_rpcs)"'

echo "-- qel-meta --config examples/meta.toml --print-config (excerpt)"
"$meta" --config examples/meta.toml --print-config | grep -E '"(id|grpc_listen|meta_store|meta_wal_max_bytes|ownerfs_mkdir_load_balance)"'

echo "-- qel-meta --config examples/meta-redis.toml --print-config (Redis URL)"
"$meta" --config examples/meta-redis.toml --print-config | grep '"meta_redis_url"'

echo "-- qel-node refuses an option of qel-meta"
"$node" --config examples/meta.toml --print-config 2>&1
echo "exit status $?"
