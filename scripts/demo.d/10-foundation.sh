# The foundation: chunk checksum throughput of this machine (BLAKE3 with the
# SIMD back end chosen at run time, CRC32C in hardware).
build-bench/bench/hash/hash_bench --benchmark_filter='/1048576$' --benchmark_min_time=0.05 2>/dev/null
