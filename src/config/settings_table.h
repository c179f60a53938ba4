// The configuration keys, each defined once, in the order of the TOML key
// table (which is also the order of the command-line flags and, with the
// computed rows in place of the keys they replace, of the Config fields and
// the printed form). Included with QEL_SETTING (and optionally QEL_KNOB)
// defined; both are undefined at the end. No include guard, by design.
//
// QEL_SETTING(name, kind, where, rule, print, default, help, long_help)
//   kind     ValueKind of the value (how a flag and a file value are read)
//   where    Flag: command-line flag and file key; File: file key only;
//            Cli: command line only; Computed: a Config field no key sets
//   rule     how Config gets the value (merge): Pick: flag, else file, else
//            default; Maybe: flag, else file, else unset (an optional
//            field); Resolved / ResolvedMaybe: computed by a resolver into
//            Resolved (plain / optional field); Custom: written by
//            Config::merge itself; None: no Config field
//   print    Plain, Url (user information hidden) or Hidden
//   default  the built-in default ({} where the value is optional or none);
//            for None rows the default the resolver applies
//   help, long_help: the --help texts ("" for none)
//
// QEL_KNOB(name, kind, default, lo, hi, message, help): a DFS tuning knob, a
// Flag/Resolved/Plain setting whose value must lie in lo..=hi (else
// `message`); resolved in this order by dfs::resolve_tuning.

#ifndef QEL_KNOB
#define QEL_KNOB(name, kind, def, lo, hi, message, help) \
  QEL_SETTING(name, kind, Flag, Resolved, Plain, def, help, "")
#endif

// The path to the configuration file comes only from the command line: Cli gives it an optional
// string field in the Cli record and none in FileConfig, and rule None gives it no Config or
// Resolved field, though `defaults::config` still exists as an empty string. By contrast,
// `dfs_read_parallelism` (File, Pick, 1) gets an optional in FileConfig, no flag, and a Config
// field that starts at 1. A default containing commas must keep them inside parentheses, as
// `SocketAddress::v4(127, 0, 0, 1, 7500)` does, because braces don't stop the preprocessor from
// splitting macro arguments.
QEL_SETTING(config, Path, Cli, None, Plain, {}, "", "")
QEL_SETTING(connectors, ConnectorsTable, File, Pick, Plain, {}, "", "")
QEL_SETTING(dfs_read_parallelism, Size, File, Pick, Plain, 1, "", "")
QEL_SETTING(dfs_read_stripe_bytes, Size, File, Pick, Plain, 262144, "", "")
QEL_SETTING(dfs_read_cache_bytes, U64, File, Pick, Plain, 0, "", "")
QEL_SETTING(id, String, Flag, Resolved, Plain, "node", "", "")
QEL_SETTING(grpc_listen, SocketAddr, Flag, Resolved, Plain, SocketAddress::v4(127, 0, 0, 1, 7500),
            "", "")
QEL_SETTING(rest_listen, SocketAddr, Flag, Custom, Plain, SocketAddress::v4(127, 0, 0, 1, 7501), "",
            "")
QEL_SETTING(meta_endpoint, String, Flag, Maybe, Url, {}, "", "")
QEL_SETTING(
    meta_store, MetaStoreBackend, Flag, Pick, Plain, MetaStoreBackend::LocalFile,
    "Meta authority: local-file (default, new-format directory), redis, etcd or volatile memory",
    "")
QEL_SETTING(meta_redis_url, String, Flag, Maybe, Url, {},
            "Redis URL of the `redis` Meta log (required with it, rejected otherwise)", "")
QEL_SETTING(meta_etcd_endpoints, StringList, Flag, Pick, Url, {},
            "etcd endpoints of the `etcd` Meta log, comma separated (required with it, rejected "
            "otherwise)",
            "")
QEL_SETTING(
    meta_etcd_max_request_bytes, Size, Flag, Pick, Plain, 1572864,
    "The etcd server's `--max-request-bytes` (default 1572864, etcd's own default); bounds one "
    "append and one checkpoint chunk",
    "")
QEL_SETTING(meta_store_prefix, String, Flag, Pick, Plain, "qel/meta",
            "Key prefix of the `redis`/`etcd` Meta log (default `qel/meta`)", "")
QEL_SETTING(meta_record_max_bytes, Size, Flag, Pick, Plain, 67108864,
            "Maximum bytes of one framed Meta operation-log record", "")
QEL_SETTING(meta_batch_max_bytes, Size, Flag, Pick, Plain, 134217728,
            "Maximum bytes of a durable Meta operation-log batch", "")
QEL_SETTING(meta_wal_max_bytes, U64, Flag, Resolved, Plain, 1073741824,
            "Total WAL byte limit; writes fail closed when no space remains", "")
QEL_SETTING(meta_checkpoint_wal_bytes, U64, Flag, Pick, Plain, 134217728,
            "Background checkpoint WAL byte threshold", "")
QEL_SETTING(meta_checkpoint_wal_records, U64, Flag, Pick, Plain, 1000000,
            "Background checkpoint record threshold", "")
QEL_SETTING(meta_checkpoint_interval_ms, U64, Flag, Pick, Plain, 60000,
            "Background checkpoint interval in milliseconds", "")
QEL_SETTING(meta_wal_segment_bytes, U64, Flag, Pick, Plain, 67108864,
            "Soft segment rotation size, no greater than the WAL limit", "")
QEL_SETTING(meta_request_retention_ms, U64, Flag, Pick, Plain, 86400000,
            "Idempotent outcome retention in milliseconds", "")
QEL_SETTING(meta_request_outcomes_max, Size, Flag, Pick, Plain, 1000000,
            "Maximum retained idempotent outcomes", "")
QEL_SETTING(meta_request_bytes_max, U64, Flag, Pick, Plain, 268435456,
            "Maximum retained outcome bytes (owned capacities)", "")
QEL_SETTING(meta_watch_events_max, Size, Flag, Pick, Plain, 1000000,
            "Maximum retained watch events", "")
QEL_SETTING(meta_watch_bytes_max, U64, Flag, Pick, Plain, 67108864,
            "Maximum retained watch bytes (owned capacities)", "")
QEL_SETTING(meta_watch_retention_ms, U64, Flag, Pick, Plain, 3600000,
            "Watch event retention in milliseconds", "")
QEL_SETTING(allow_volatile_meta, Bool, Flag, Pick, Plain, false,
            "Test only: allow a node to become functionally ready with a healthy volatile Meta", "")
QEL_SETTING(ownerfs_mkdir_load_balance, Bool, Flag, Pick, Plain, false,
            "Enable centralized HRW placement for new OwnerFs workspaces on Meta", "")
QEL_SETTING(peer_endpoint, String, Flag, Maybe, Url, {},
            "Diagnostics only: the peer that the Node REST `diagnose` route probes", "")
QEL_SETTING(advertise_endpoint, String, Flag, Maybe, Url, {},
            "对外发布的本 Node gRPC URI；监听 0.0.0.0 时必须显式指定。", "")
QEL_SETTING(tls_encryption_enabled, Bool, Flag, Pick, Plain, false,
            "Encrypt QEL internal traffic after mutual certificate authentication (default false)",
            "")
QEL_SETTING(tls_ca_certificate, Path, Flag, Maybe, Plain, {}, "", "")
QEL_SETTING(tls_identity_certificate, Path, Flag, Maybe, Plain, {}, "", "")
QEL_SETTING(tls_identity_private_key, Path, Flag, Maybe, Plain, {}, "", "")
QEL_SETTING(tls_server_name, String, Flag, Maybe, Plain, {}, "", "")
QEL_SETTING(trusted_node_certs, PathTable, File, Pick, Plain, {}, "", "")
QEL_SETTING(fs, String, Flag, None, Plain, "all", "", "")
QEL_SETTING(ownerfs, Bool, Computed, Resolved, Plain, true, "", "")
QEL_SETTING(dfs, Bool, Computed, Resolved, Plain, true, "", "")
QEL_SETTING(data_mode, DataMode, Flag, Resolved, Plain, DataMode::Grpc, "", "")
QEL_SETTING(rdma_device, String, Flag, Maybe, Plain, {}, "", "")
QEL_SETTING(data_dir, Path, Flag, Custom, Plain, "/tmp/qel-node/data", "", "")
QEL_SETTING(uds_path, Path, Flag, Custom, Plain, "/tmp/qel-node/local.sock", "", "")
QEL_SETTING(ownerfs_mount, Path, Flag, Maybe, Plain, {}, "", "")
QEL_SETTING(experimental_ownerfs_workspace_bind, Bool, Flag, Pick, Plain, false,
            "Experimental OwnerFs workspace bind mount path; default false, not production READY",
            "")
QEL_SETTING(ownerfs_workspace_bind, WorkspaceBindTable, File, Maybe, Plain, {}, "", "")
QEL_SETTING(
    ownerfs_workspace_egress_root, Path, Flag, Maybe, Plain, {},
    "Native egress root for OwnerFs workspace bind targets; absolute, outside ownerfs_mount and "
    "data_dir, required when experimental_ownerfs_workspace_bind",
    "")
QEL_SETTING(outlet, Outlet, Computed, ResolvedMaybe, Plain, {}, "", "")
QEL_SETTING(
    outlet_public_root, Path, Flag, None, Plain, {},
    "tmpfs directory that holds the outlet public names. All outlet paths must be set together; "
    "leaving them unset disables the feature",
    "")
QEL_SETTING(outlet_import_root, Path, Flag, None, Plain, {},
            "Root under which per-home data trees are mounted", "")
QEL_SETTING(outlet_mirror_interval_ms, U64, Flag, None, Plain, 250,
            "Convergence period of the outlet mirror (10..=60000ms), default 250", "")
QEL_SETTING(
    outlet_import_mount_options, String, Flag, None, Plain,
    "vers=4.1,hard,timeo=600,retrans=2,noresvport,nosuid,nodev",
    "Mount options for the import mounts `qel-node` performs itself. Matches the kernel defaults "
    "autofs uses today, so the data path keeps the same semantics it has under a static mount",
    "")
QEL_SETTING(
    outlet_users_root, Path, Flag, None, Plain, {},
    "Path of the users tree on *every* node, used to build the mount source "
    "`<home>:<outlet_users_root>`. A cluster-wide convention: a peer's path cannot be discovered "
    "without a node manifest, which this design deliberately does not have",
    "")
QEL_SETTING(
    outlet_nfs_addr, String, Flag, None, Plain, {},
    "Address peers should use to reach this node's NFS export, e.g. `10.0.0.12` or "
    "`node-a.example`. Host only: the port is NFS's",
    "Address peers should use to reach this node's NFS export, e.g. `10.0.0.12` or "
    "`node-a.example`. Host only: the port is NFS's.\n\nThis node declares only its own address; "
    "peers learn it from the Meta session snapshot, so adding a node never requires editing any "
    "other node's configuration. Defaults to the host part of `grpc_listen`.")
QEL_SETTING(dfs_mount, Path, Flag, Maybe, Plain, {}, "", "")
QEL_SETTING(fuse_threads, U16, Flag, Resolved, Plain, 4,
            "FUSE receive threads shared by OwnerFs and DFS (1..=64)", "")
QEL_SETTING(fuse_clone_fd, Bool, Flag, Pick, Plain, true,
            "Clone the FUSE descriptor only when multiple receive threads are used", "")
QEL_SETTING(fuse_workers, U16, Flag, Resolved, Plain, 32,
            "Bounded callback executor worker count (1..=1024)", "")
QEL_SETTING(fuse_max_tasks, Size, Flag, Resolved, Plain, 256,
            "Maximum accepted FUSE tasks, including queued and asynchronous work", "")
QEL_SETTING(dfs_read_pipeline, ReadPipelineTable, File, Resolved, Plain, {}, "", "")
QEL_SETTING(fuse_max_readahead_bytes, U32, Flag, Resolved, Plain, 16777216,
            "Kernel read-ahead limit, independent of the DFS object prefetch budget", "")
QEL_SETTING(dfs_version_cache_entries, Size, Flag, Resolved, Plain, 4096,
            "Maximum cached immutable DFS version/layout entries (1..=65536)", "")
QEL_SETTING(dfs_version_cache_bytes, U64, Flag, Resolved, Plain, 33554432,
            "Retained immutable metadata estimate (1..=1GiB), separate from active readers and RSS",
            "")
QEL_KNOB(dfs_outboard_work_wait_ms, U64, 2, 0, 50, "DFS outboard work wait must be 0..=50 ms",
         "Maximum shared outboard range-work admission wait (0..=50 ms)")
QEL_KNOB(dfs_catalog_commit_queue, Size, 256, 1, 256, "DFS catalog commit queue must be 1..=256",
         "Queued plus active catalog commit requests (1..=256), with a separate 1MiB control bound")
QEL_KNOB(dfs_write_queue_bytes, U64, 2147483648ULL, 8 * kMiB, 1099511627776ULL,
         "DFS write queue bytes must be 8MiB..=1TiB and fit a machine word",
         "Ordinary DFS FUSE front-owned payload across files (8MiB..=1TiB), not total memory")
QEL_KNOB(dfs_dirty_budget_bytes, U64, 64 * kMiB, 4 * kMiB, 64 * kMiB,
         "DFS native dirty budget bytes must be 4..=64MiB",
         "Native Node live write-body capacity (4..=64MiB); S3 budgets are separate")
QEL_KNOB(dfs_write_timeout_ms, U64, 30000, 1, 600000, "DFS write timeout must be 1..=600000ms",
         "DFS write admission and fsync deadline, in milliseconds")
QEL_KNOB(
    dfs_gc_grace_ms, U64, 1000, 0, 600000, "DFS GC grace must be 0..=600000ms",
    "GC data-protection grace after a reference retires, in milliseconds (0..=600000). Governs "
    "when retired references stop protecting inodes and chunks. Reference *records* additionally "
    "linger as replay tombstones for a derived admission window beyond this value")
QEL_KNOB(dfs_unpublished_descriptors, Size, 1024, 1, 1024,
         "DFS unpublished descriptors must be 1..=1024",
         "Native uploaded but unpublished objects (1..=1024), within 4MiB metadata")
QEL_KNOB(dfs_upload_inflight_chunks, Size, 8, 1, 8,
         "DFS native upload inflight chunks must be 1..=8",
         "Native Node upload tasks (1..=8), sharing the live-body budget")
QEL_KNOB(dfs_background_commit_ms, U64, 5000, 1, 60000,
         "DFS native background commit period must be 1..=60000ms",
         "Native background commit scheduling period (1..=60000ms), not a deadline")
QEL_KNOB(dfs_sidecar_install_queue, Size, 64, 1, 64, "DFS sidecar install queue must be 1..=64",
         "Queued plus active optional sidecar installs (1..=64)")
QEL_KNOB(dfs_external_gc_list_pages_per_pass, Size, 1, 1, 100,
         "DFS external GC list pages per pass must be 1..=100",
         "S3 bucket pages listed per GC pass to find unregistered objects (1..=100)")
QEL_KNOB(dfs_fetch_max_inflight_objects, Size, 8, 1, 8, "DFS fetch inflight objects must be 1..=8",
         "Concurrent native cache fill-flight records (1..=8), not active body transfers")
QEL_KNOB(dfs_readahead_max_bytes, U64, 0, 0, 32 * kMiB, "DFS readahead distance must be 0..=32MiB",
         "Native object lookahead distance (0..=32MiB); 0 disables background fetch")
QEL_KNOB(dfs_peer_serve_resident_objects, Size, 2, 1, 16,
         "DFS Peer serve resident objects must be 1..=16",
         "Verified Peer resident objects (1..=16), sharing the payload byte limit")
QEL_KNOB(dfs_peer_serve_payload_bytes, U64, 16 * kMiB, 4 * kMiB, 64 * kMiB,
         "DFS Peer serve payload bytes must be 4..=64 MiB",
         "Shared Peer resident, in-flight and retained frame bytes (4..=64 MiB)")
QEL_KNOB(dfs_peer_serve_wait_ms, U64, 20, 0, 50, "DFS Peer serve wait must be 0..=50 ms",
         "One native Peer admission wait deadline (0..=50 ms); zero never waits")
QEL_KNOB(dfs_scrub_bytes_per_second, U64, 32 * kMiB, 1 * kMiB, 1024 * kMiB,
         "DFS scrub bytes per second must be 0 (off) or 1MiB..=1GiB",
         "Background scrub rate of local DFS copies in bytes per second (0 disables, otherwise "
         "1MiB..=1GiB; default 32MiB)")
QEL_KNOB(dfs_scrub_start_delay_seconds, U64, 300, 0, 86400,
         "DFS scrub start delay must be 0..=86400 s",
         "Delay before the first scrub round after Node start (0..=86400 s)")
QEL_KNOB(dfs_scrub_round_interval_seconds, U64, 86400, 1, 2592000,
         "DFS scrub round interval must be 1..=2592000 s",
         "Minimum time between the starts of two scrub rounds (1..=2592000 s)")
QEL_SETTING(dfs_external_backend, ExternalBackendTable, File, Maybe, Plain, {}, "", "")
QEL_SETTING(dfs_peer_cache, PeerCacheTable, File, Maybe, Plain, {}, "", "")
QEL_SETTING(dfs_write_buffer_idle_bytes, U64, File, Pick, Plain, 134217728, "", "")
QEL_SETTING(dfs_desired_copies, U16, Flag, Resolved, Plain, 1,
            "Filesystem-wide immutable DFS replica target count. Applied by Meta at initialization",
            "")
QEL_SETTING(dfs_sync_required_copies, U16, Flag, Resolved, Plain, 1,
            "Replica acknowledgements required before a DFS FileVersion can commit", "")
QEL_SETTING(dfs_min_distinct_nodes, U16, Flag, Resolved, Plain, 1, "", "")
QEL_SETTING(dfs_min_distinct_failure_domains, U16, Flag, Resolved, Plain, 1, "", "")
QEL_SETTING(dfs_local_copy, DfsLocalCopy, Flag, Resolved, Plain, DfsLocalCopy::Required, "", "")
QEL_SETTING(dfs_replica_failure_policy, DfsReplicaFailurePolicy, Flag, Resolved, Plain,
            DfsReplicaFailurePolicy::Degrade,
            "Filesystem-wide immutable: `degrade` (default) or `strict`. Applied by Meta at "
            "initialization",
            "")
QEL_SETTING(dfs_min_degraded_copies, U16, Flag, Resolved, Plain, 1,
            "Fewest copies a degraded write keeps, in 1..=dfs_sync_required_copies (default 1)", "")
QEL_SETTING(dfs_read_max_ops_per_batch, Size, Flag, Resolved, Plain, 128, "", "")
QEL_SETTING(dfs_read_max_inflight_bytes, U64, Flag, Resolved, Plain, 8388608, "", "")
QEL_SETTING(dfs_source_cache_max_ms, U64, Flag, Resolved, Plain, 5000, "", "")
QEL_SETTING(dfs_source_lookahead_chunks, Size, Flag, Resolved, Plain, 64, "", "")
QEL_SETTING(dfs_source_cache_bytes, Size, Flag, Resolved, Plain, 4194304, "", "")
QEL_SETTING(dfs_read_diagnostics_enabled, Bool, Flag, Pick, Plain, false,
            "Bounded coarse read timing for explicit diagnosis only; disabled by default", "")
QEL_SETTING(
    dfs_read_crc_mode, DfsReadCrcMode, Flag, Resolved, Plain, DfsReadCrcMode::Receiver,
    "Remote-read body verification for native DFS gRPC: `receiver` (default) verifies peer bytes "
    "against the Meta-trusted CRC table; `off` delivers them unchecked. Only the reading Node's "
    "setting matters",
    "")
QEL_SETTING(timeout_ms, U64, Flag, Pick, Plain, 5000, "", "")
QEL_SETTING(log_level, String, Flag, Pick, Plain, "info", "", "")
QEL_SETTING(trace_enabled, Bool, Flag, Pick, Plain, false, "", "")
QEL_SETTING(trace_endpoint, String, Flag, Pick, Url, "http://127.0.0.1:4317", "", "")
QEL_SETTING(trace_sample_ratio, F64, Flag, Pick, Plain, 0.01, "", "")
QEL_SETTING(print_config, Switch, Cli, Custom, Hidden, false, "", "")
QEL_SETTING(
    build_info, Switch, Cli, None, Plain, {}, "Print the compiled-in build identity and exit",
    "Print the compiled-in build identity and exit.\n\nThe package version alone cannot "
    "distinguish two builds of the same source tree, which matters when several users share a "
    "host and need to prove which binary is running.")

#undef QEL_SETTING
#undef QEL_KNOB
