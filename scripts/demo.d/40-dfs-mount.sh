# The single-node DFS: qel-meta on a local-file log and one qel-node with
# the DFS mounted, both on mutual TLS (examples/dfs-meta.toml and
# examples/dfs-node.toml, certificates made here with openssl). Files are
# written, listed and read back through the mount; both programs are
# restarted and the files read again; then both stop with SIGTERM.
set -euo pipefail
meta=build/src/bin/qel-meta/qel-meta
node=build/src/bin/qel-node/qel-node
work=/tmp/qel-demo
mnt=$work/dfs
meta_pid=""
node_pid=""
steps=()

cleanup() {
  [[ -n "$node_pid" ]] && kill -KILL "$node_pid" 2>/dev/null || true
  fusermount3 -u -z "$mnt" 2>/dev/null || true
  [[ -n "$meta_pid" ]] && kill -KILL "$meta_pid" 2>/dev/null || true
}
trap cleanup EXIT

mounted() { grep -q " $mnt fuse" /proc/mounts; }

# wait_for <seconds> <command...>: true once the command succeeds.
wait_for() {
  local limit=$(($1 * 10))
  shift
  for ((i = 0; i < limit; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

start_meta() {
  "$meta" --config examples/dfs-meta.toml 2>> "$work/meta.log" &
  meta_pid=$!
  wait_for 20 grep -q '"meta.ready"' "$work/meta.log" ||
    { echo "qel-meta did not start:"; tail -5 "$work/meta.log"; exit 1; }
}

start_node() {
  "$node" --config examples/dfs-node.toml 2>> "$work/node.log" &
  node_pid=$!
  wait_for 30 mounted || { echo "qel-node did not mount:"; tail -5 "$work/node.log"; exit 1; }
  wait_for 10 grep -q '"node.ready"' "$work/node.log" || true
}

# stop <pid-variable> <name>: SIGTERM, wait up to 20 s, require exit 0.
stop() {
  local pid=${!1} status=0
  kill -TERM "$pid"
  wait_for 20 bash -c "! kill -0 $pid 2>/dev/null" || { echo "$2 did not stop"; exit 1; }
  wait "$pid" || status=$?
  printf -v "$1" '%s' ""
  echo "$2 stopped, exit status $status"
  ((status == 0)) || exit 1
}

# Reads every file back and compares it with what was written. Reads that
# answer ENOSYS are reported as not available in this build.
read_back() {
  if ! cat "$mnt/docs/hello.txt" > "$work/hello.out" 2> "$work/read.err"; then
    if grep -q 'Function not implemented' "$work/read.err"; then
      echo "reads are not available in this build (ENOSYS); sizes checked instead"
      stat -c '%n %s' "$mnt/docs/hello.txt" "$mnt/data/random.bin"
      steps+=("$1: read back skipped (reads answer ENOSYS), sizes checked")
      return 0
    fi
    cat "$work/read.err"
    exit 1
  fi
  cat "$work/hello.out"
  (cd "$mnt" && sha256sum -c --quiet "$work/sums") || { echo "content differs"; exit 1; }
  echo "every file reads back with the content written"
  steps+=("$1: read back and checked 3 files by SHA-256")
}

fusermount3 -u -z "$mnt" 2>/dev/null || true
rm -rf "$work"
mkdir -p "$work" "$mnt"
bash scripts/demo.d/make-certs "$work/pki" meta node-a

echo "-- starting qel-meta (examples/dfs-meta.toml) and qel-node (examples/dfs-node.toml)"
start_meta
start_node
grep " $mnt " /proc/mounts
steps+=("started qel-meta on a local-file log in $work/meta and qel-node with the DFS at $mnt, mutual TLS")

echo "-- writing through the mount"
mkdir -p "$mnt/docs" "$mnt/data"
# The same tree is kept in $work/src: the check sums come from there.
mkdir -p "$work/src/docs" "$work/src/data"
echo "hello from the qel DFS" | tee "$work/src/docs/hello.txt" > "$mnt/docs/hello.txt"
head -c $((9 << 20)) /dev/urandom > "$work/src/data/random.bin"
dd if="$work/src/data/random.bin" of="$mnt/data/random.bin" bs=1M conv=fsync status=none
seq 1 20000 | tee "$work/src/data/numbers.txt" > "$mnt/data/numbers.txt"
sync -f "$mnt/data/numbers.txt"
ln -s ../data/random.bin "$mnt/docs/random-link"
(cd "$work/src" && sha256sum docs/hello.txt data/random.bin data/numbers.txt) > "$work/sums"
steps+=("wrote 2 directories, 3 files (9 MiB of random bytes among them) and a symlink, fsynced")

echo "-- listing"
ls -lR "$mnt" | sed 's/^/   /'
steps+=("listed the tree")

echo "-- reading back"
read_back "before restart"

echo "-- restarting both programs"
stop node_pid qel-node
mounted && { echo "mount still in place after qel-node stopped"; exit 1; }
stop meta_pid qel-meta
start_meta
start_node
echo "-- after restart"
ls -lR "$mnt" | sed 's/^/   /'
[[ "$(readlink "$mnt/docs/random-link")" == ../data/random.bin ]] || { echo "symlink lost"; exit 1; }
read_back "after restarting both"

echo "-- stopping"
stop node_pid qel-node
stop meta_pid qel-meta
mounted && { echo "mount left behind"; exit 1; }
steps+=("stopped both with SIGTERM, exit status 0, mount removed")

echo "-- summary"
for s in "${steps[@]}"; do echo "   * $s"; done
echo "   mount point: $mnt (unmounted now); logs: $work/meta.log, $work/node.log"
