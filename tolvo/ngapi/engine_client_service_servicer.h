#pragma once
// The base of the engine endpoint's handler. gRPC's generated base answers an unserved method
// with UNIMPLEMENTED and empty details; engines expect the details "Method not implemented!",
// so this base answers with them. The endpoint's handler overrides `engine_request`.
#include <grpcpp/grpcpp.h>

#include "tolvo/ngapi/ng_api.grpc.pb.h"
#include "tolvo/ngapi/ng_api.pb.h"

namespace tolvo::ngapi {

inline constexpr char kMethodNotImplemented[] = "Method not implemented!";

using EngineClientServiceStub = EngineClientService::Stub;

class EngineClientServiceServicer : public EngineClientService::Service {
 public:
  grpc::Status engine_request(
      grpc::ServerContext* context,
      grpc::ServerReaderWriter<ServerRequestResponse, ClientRequestResponse>* stream) override;
};

// Registers the servicer under "tolvo.ngapi.EngineClientService". The servicer must outlive the
// server built from `server`.
void add_EngineClientServiceServicer_to_server(EngineClientServiceServicer& servicer,
                                               grpc::ServerBuilder& server);

}  // namespace tolvo::ngapi
