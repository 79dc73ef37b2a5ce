#pragma once
// The base of the client endpoint's handler. gRPC's generated base answers an unserved method
// with UNIMPLEMENTED and empty details; clients of this service expect the details
// "Method not implemented!", so every method of this base answers with them. A handler derives
// from it and overrides the methods it serves.
#include <grpcpp/grpcpp.h>

#include "tolvo/clientapi/client_api.grpc.pb.h"
#include "tolvo/clientapi/client_api.pb.h"

namespace tolvo::client_api {

inline constexpr char kMethodNotImplemented[] = "Method not implemented!";

using ClientServiceStub = ClientService::Stub;

class ClientServiceServicer : public ClientService::Service {
 public:
  grpc::Status client_request(
      grpc::ServerContext* context,
      grpc::ServerReaderWriter<ServerResponse, ClientRequest>* stream) override;
  // login & logout
  grpc::Status login(grpc::ServerContext* context, const ClientRequest* request,
                     ServerResponse* response) override;
  grpc::Status logout(grpc::ServerContext* context, const ClientRequest* request,
                      ServerResponse* response) override;
  // task operation
  grpc::Status create_task(grpc::ServerContext* context, const ClientRequest* request,
                           ServerResponse* response) override;
  grpc::Status delete_task(grpc::ServerContext* context, const ClientRequest* request,
                           ServerResponse* response) override;
  grpc::Status control_task(grpc::ServerContext* context, const ClientRequest* request,
                            ServerResponse* response) override;
  grpc::Status get_task(grpc::ServerContext* context, const ClientRequest* request,
                        ServerResponse* response) override;
  grpc::Status get_all_tasks(grpc::ServerContext* context, const ClientRequest* request,
                             ServerResponse* response) override;
  // Datasets are read from the shared store directly; only requests that an engine must answer
  // travel here.
  grpc::Status request_dataset(grpc::ServerContext* context, const ClientRequest* request,
                               ServerResponse* response) override;
};

// Registers the servicer's nine methods under "tolvo.client_api.ClientService". The servicer
// must outlive the server built from `server`.
void add_ClientServiceServicer_to_server(ClientServiceServicer& servicer,
                                         grpc::ServerBuilder& server);

}  // namespace tolvo::client_api
