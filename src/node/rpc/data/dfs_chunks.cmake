# DfsChunks ReadRanges: the service object, request checks, range streaming
# and read authorisation.
qel_library(qel_node_rpc_data_dfs_chunks
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/dfs_chunks.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/dfs_range_stream.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/dfs_read_authz.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/dfs_read_grant_meta.cpp
  PUBLIC_DEPS qel_node_rpc_data_call qel_error qel_clock qel_metrics qel_config qel_dfs qel_protocol_meta qel_node_chunk
    qel_node_metrics qel_node_runtime
  DEPS qel_protocol qel_protocol_codec qel_text qel_dfs_wire qel_error_grpc qel_blake3 qel_crc qel_node_rpc_meta_dfs fmt::fmt
    PkgConfig::GRPCPP)
qel_test(node_rpc_data_read_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dfs_read_authz_test.cpp
  LIBS qel_node_rpc_data_dfs_chunks
  LABELS data_plane)
