/*
 * Builds the Ping, NegotiateData and CloseData entries for the router. Each handler decodes its
 * request, calls the shared service directly on the calling thread and completes the call with an
 * encoded reply or an error status. The handlers hold the service by shared pointer, so it lives
 * as long as they do.
 */
#include "src/node/rpc/data/node_control_methods.h"

#include "lib/protocol/node_data/methods.h"
#include "qel/node/control/v1/node_control.pb.h"
#include "src/node/rpc/data/proto_glue.h"

namespace qel::node::rpc::data {

namespace control_pb = qel::node::control::v1;
using qel::node::rpc::control::NodeControlService;

std::vector<Method> node_control_methods(std::shared_ptr<const NodeControlService> service) {
  std::vector<Method> methods;
  // The path is looked up by request type, so it must name the same type that the handler decodes.
  methods.push_back({std::string(qel_protocol::node_data::MethodOf<control_pb::PingRequest>::path),
                     UnaryHandler([service](CallInfo, Message request, ReplyDone done) {
                       control_pb::PingRequest decoded;
                       // This decode_request returns the error itself, so a set value means
                       // failure.
                       if (auto bad = decode_request(request, decoded)) {
                         return done(std::unexpected(*bad));
                       }
                       control_pb::PingReply reply;
                       reply.set_payload(service->ping(decoded.payload()));
                       done(encode_reply(reply));
                     })});
  // Applies to the entry just appended; another push_back in between would put the check on the
  // wrong method.
  methods.back().check_further = further_as<control_pb::PingRequest>();
  methods.push_back(
      {std::string(qel_protocol::node_data::MethodOf<control_pb::NegotiateDataRequest>::path),
       UnaryHandler([service](CallInfo, Message request, ReplyDone done) {
         control_pb::NegotiateDataRequest decoded;
         if (auto bad = decode_request(request, decoded)) {
           return done(std::unexpected(*bad));
         }
         auto answer = service->negotiate_data(
             {decoded.client_info(), decoded.capacity(), decoded.handshake_version()});
         // An error ends the call with a status, whereas `accepted` travels inside a successful
         // reply, so the caller has to look at both.
         if (!answer) return done(std::unexpected(answer.error()));
         // Filled from the service's answer alone; none of the request's values is echoed
         // directly.
         control_pb::NegotiateDataReply reply;
         reply.set_session_id(answer->session_id);
         reply.set_server_info(answer->server_info);
         reply.set_capacity(answer->capacity);
         reply.set_accepted(answer->accepted);
         reply.set_handshake_version(answer->handshake_version);
         done(encode_reply(reply));
       })});
  methods.back().check_further = further_as<control_pb::NegotiateDataRequest>();
  methods.push_back(
      {std::string(qel_protocol::node_data::MethodOf<control_pb::CloseDataRequest>::path),
       UnaryHandler([service](CallInfo, Message request, ReplyDone done) {
         control_pb::CloseDataRequest decoded;
         if (auto bad = decode_request(request, decoded)) {
           return done(std::unexpected(*bad));
         }
         // Success carries no value, so the reply is an empty message.
         if (auto closed = service->close_data(decoded.session_id()); !closed) {
           return done(std::unexpected(closed.error()));
         }
         done(encode_reply(control_pb::CloseDataReply()));
       })});
  methods.back().check_further = further_as<control_pb::CloseDataRequest>();
  return methods;
}

}  // namespace qel::node::rpc::data
