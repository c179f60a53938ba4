# The metadata server: qel-meta on a local-file log in a temporary
# directory, with mutual TLS (it serves file-system authority only to nodes
# whose certificate it trusts); REST health and ping, one node's ping,
# registration and namespace call over gRPC, then SIGTERM.
set -euo pipefail
meta=build/src/bin/qel-meta/qel-meta
client=build/tests/meta_server/meta_demo_client
work=$(mktemp -d /tmp/qel-demo-meta.XXXXXX)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT

bash scripts/demo.d/make-certs "$work/pki" meta node-a
cat > "$work/meta.toml" <<TOML
id = "meta-demo"
grpc_listen = "127.0.0.1:17500"
rest_listen = "127.0.0.1:17501"
data_dir = "$work/data"
meta_store = "local-file"
tls_encryption_enabled = true
tls_ca_certificate = "$work/pki/ca.pem"
tls_identity_certificate = "$work/pki/meta.pem"
tls_identity_private_key = "$work/pki/meta.key"
tls_server_name = "meta.qel.test"

[trusted_node_certs]
node-a = "$work/pki/node-a.pem"
TOML

"$meta" --config "$work/meta.toml" 2> "$work/meta.log" &
pid=$!
for _ in $(seq 100); do
  grep -q '"meta.ready"' "$work/meta.log" && break
  sleep 0.1
done
echo "-- qel-meta is ready"
grep '"meta.ready"' "$work/meta.log"

echo "-- REST /health"
curl -s http://127.0.0.1:17501/health; echo
echo "-- REST /v1/ping"
curl -s http://127.0.0.1:17501/v1/ping; echo

echo "-- node-a over mutual TLS"
"$client" 127.0.0.1:17500 "$work/pki" node-a

echo "-- SIGTERM"
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
grep -E '"(services.stopped|process.shutdown_forced)"' "$work/meta.log" || true
echo "exit status $status"
