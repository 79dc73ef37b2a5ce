/*
 * Gives every call of the client service a default answer and attaches a service object to a gRPC
 * server builder. Each handler ignores its arguments and returns the same UNIMPLEMENTED status, so
 * a derived class overrides just the calls it serves. The streaming handler neither reads nor
 * writes, and its return ends the stream with that status.
 */
#include "tolvo/clientapi/client_service_servicer.h"

namespace tolvo::client_api {
namespace {

// One place for code and text, so the handlers cannot drift apart.
grpc::Status not_implemented() {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, kMethodNotImplemented);
}

}  // namespace

grpc::Status ClientServiceServicer::client_request(
    grpc::ServerContext*, grpc::ServerReaderWriter<ServerResponse, ClientRequest>*) {
  return not_implemented();
}

grpc::Status ClientServiceServicer::login(grpc::ServerContext*, const ClientRequest*,
                                          ServerResponse*) {
  return not_implemented();
}

grpc::Status ClientServiceServicer::logout(grpc::ServerContext*, const ClientRequest*,
                                           ServerResponse*) {
  return not_implemented();
}

grpc::Status ClientServiceServicer::create_task(grpc::ServerContext*, const ClientRequest*,
                                                ServerResponse*) {
  return not_implemented();
}

grpc::Status ClientServiceServicer::delete_task(grpc::ServerContext*, const ClientRequest*,
                                                ServerResponse*) {
  return not_implemented();
}

grpc::Status ClientServiceServicer::control_task(grpc::ServerContext*, const ClientRequest*,
                                                 ServerResponse*) {
  return not_implemented();
}

grpc::Status ClientServiceServicer::get_task(grpc::ServerContext*, const ClientRequest*,
                                             ServerResponse*) {
  return not_implemented();
}

grpc::Status ClientServiceServicer::get_all_tasks(grpc::ServerContext*, const ClientRequest*,
                                                  ServerResponse*) {
  return not_implemented();
}

grpc::Status ClientServiceServicer::request_dataset(grpc::ServerContext*, const ClientRequest*,
                                                    ServerResponse*) {
  return not_implemented();
}

void add_ClientServiceServicer_to_server(ClientServiceServicer& servicer,
                                         grpc::ServerBuilder& server) {
  // The builder takes a plain pointer and no ownership: the servicer must outlive the server, and
  // this has to run before BuildAndStart().
  server.RegisterService(&servicer);
}

}  // namespace tolvo::client_api
