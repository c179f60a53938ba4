// A small client of qel-meta for the demo: over mutual TLS, pings the
// server, registers as a node, creates one directory and looks it up.
//
//   meta_demo_client <grpc host:port> <pki dir> <node name>
// The PKI directory holds ca.pem, <node>.pem and <node>.key; the server
// name is "meta.qel.test".

#include <chrono>
#include <cstdio>
#include <string>

#include "lib/clock/clock.h"
#include "lib/transport/security_manager.h"
#include "src/meta/rpc/client.h"

namespace v1 = qel::meta::v1;

// Runs the steps in order and stops at the first failure. A wrong argument count exits with 2, a
// failed step with 1.
int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: meta_demo_client <host:port> <pki dir> <node>\n");
    return 2;
  }
  const std::string pki = argv[2];
  const std::string node = argv[3];
  // For node "node-a" the certificate is <pki dir>/node-a.pem and the key is <pki dir>/node-a.key.
  qel_transport::grpc::security::TlsConfig tls{pki + "/ca.pem", pki + "/" + node + ".pem",
                                               pki + "/" + node + ".key", "meta.qel.test", true};
  auto manager = qel_transport::grpc::security::SecurityManager::create(tls);
  // The comma expression prints the error and then yields 1 as the exit status.
  if (!manager) return std::fprintf(stderr, "%s\n", manager.error().display().c_str()), 1;
  auto channel = manager->connect(
      qel_transport::grpc::config::ChannelEndpoint(std::string("https://") + argv[1]));
  if (!channel) return std::fprintf(stderr, "%s\n", channel.error().display().c_str()), 1;
  // The deadline is absolute: ten seconds from now for getting a usable channel.
  auto ch = (*channel)->get(qel::clock::system_clock()->steady_now() + std::chrono::seconds(10));
  if (!ch) return std::fprintf(stderr, "%s\n", ch.error().display().c_str()), 1;
  qel_protocol::meta::client::MetaClient client(*ch);

  v1::PingRequest ping;
  ping.set_node_id(node);
  auto pong = client.ping(ping);
  if (!pong) return std::fprintf(stderr, "ping: %s\n", pong.error().display().c_str()), 1;
  std::printf("ping: %s\n", pong->message().c_str());

  v1::RegisterNodeRequest reg;
  reg.set_request_id("demo-1");
  reg.set_protocol_version(7);
  reg.set_lease_seconds(30);
  reg.mutable_node()->set_node_id(node);
  // Node "node-a" gets the session id "node-a-demo".
  reg.mutable_node()->set_session_id(node + "-demo");
  reg.mutable_node()->mutable_endpoint()->set_grpc_addr("127.0.0.1:0");
  auto registered = client.register_node(reg);
  if (!registered) {
    return std::fprintf(stderr, "register: %s\n", registered.error().display().c_str()), 1;
  }
  // The casts make the arguments match %llu, whatever type the 64-bit fields have on the platform.
  std::printf("registered %s: lease epoch %llu, %llu ms left\n", registered->node_id().c_str(),
              static_cast<unsigned long long>(registered->lease_epoch()),
              static_cast<unsigned long long>(registered->lease_remaining_ms()));

  v1::DfsMkdirRequest mkdir;
  // The caller must be the node named by the client certificate, or the server refuses the call.
  mkdir.set_caller_id(node);
  mkdir.set_operation_id("demo-mkdir-1");
  mkdir.set_namespace_id("demo");
  mkdir.set_parent_inode_id("1");
  mkdir.set_name("hello");
  // Octal mode: 040000 marks a directory, 0755 gives rwxr-xr-x.
  mkdir.mutable_attributes()->set_mode(040755);
  mkdir.mutable_caller()->set_uid(0);
  auto made = client.mkdir(mkdir);
  if (!made) return std::fprintf(stderr, "mkdir: %s\n", made.error().display().c_str()), 1;
  v1::DfsLookupRequest lookup;
  // Namespace, parent and name repeat those of the mkdir, so both printed inode ids should be
  // equal.
  lookup.set_namespace_id("demo");
  lookup.set_parent_inode_id("1");
  lookup.set_name("hello");
  auto found = client.lookup(lookup);
  if (!found) return std::fprintf(stderr, "lookup: %s\n", found.error().display().c_str()), 1;
  // A lookup that succeeds without finding the name prints "(none)" and still exits with 0.
  std::printf("mkdir /hello: inode %s; lookup finds inode %s\n", made->inode().inode_id().c_str(),
              found->found() ? found->inode().inode_id().c_str() : "(none)");
  return 0;
}
