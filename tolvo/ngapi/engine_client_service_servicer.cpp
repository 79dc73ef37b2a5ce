/*
 * Rejects engine streams that no derived handler serves, and registers a servicer on a builder
 * before its server starts.
 */
#include "tolvo/ngapi/engine_client_service_servicer.h"

namespace tolvo::ngapi {

grpc::Status EngineClientServiceServicer::engine_request(
    grpc::ServerContext*, grpc::ServerReaderWriter<ServerRequestResponse, ClientRequestResponse>*) {
  // No message is read or written, so the client's Read fails and Finish delivers this status.
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, kMethodNotImplemented);
}

void add_EngineClientServiceServicer_to_server(EngineClientServiceServicer& servicer,
                                               grpc::ServerBuilder& server) {
  // Only the pointer is stored; the caller keeps ownership.
  server.RegisterService(&servicer);
}

}  // namespace tolvo::ngapi
