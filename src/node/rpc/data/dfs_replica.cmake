# The DfsChunks replica methods (PutReplicaStream and its forward, replica
# write authorisation, suspect review, ConfirmReplica, the RDMA methods).
qel_library(qel_node_rpc_data_replica
  SOURCES dfs_slots.cpp dfs_replica_authz.cpp dfs_replica_wire.cpp dfs_replica.cpp
    dfs_replica_forward.cpp dfs_suspect.cpp dfs_rdma.cpp dfs_replica_methods.cpp
  PUBLIC_DEPS qel_node_rpc_data_call qel_error qel_clock qel_dfs qel_node_chunk qel_node_replication qel_node_runtime
    qel_node_fault qel_transport qel_protocol_meta qel_node_metrics
  DEPS qel_protocol qel_protocol_codec qel_protocol_node_data qel_node_rpc_meta_dfs qel_node_rpc_meta_dfs_wire qel_error_grpc qel_runtime
    qel_executor qel_asio PkgConfig::GRPCPP protobuf::libprotobuf)
