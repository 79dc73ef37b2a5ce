#pragma once
// The engine endpoint's servicer: one handler per engine stream. A handler logs the engine in
// with the stream's first message, then serves it in turns: it sends at most one queued request
// message and reads what the engine sends (the answer to a dataset request, state reports,
// heartbeats). When the stream of a logged-in engine ends, the engine is logged out, unless a
// newer login of the same engine has superseded the stream.
//
// gRPC's synchronous streams cannot read with a time-out, so each handler has a reader thread that
// feeds a timed queue; every wait of a handler ends when its call is cancelled.
#include <grpcpp/grpcpp.h>

#include <string>

#include "tolvo/core/util/fifo_gate.h"
#include "tolvo/ngapi/engine_client_service_servicer.h"

namespace tolvo::core {

class EngineClient;
class EngineManager;

class EngineClientService : public ngapi::EngineClientServiceServicer {
 public:
  // `max_streams` engines are served at a time; later ones wait in line.
  explicit EngineClientService(EngineManager* em, size_t max_streams = 10);

  grpc::Status engine_request(
      grpc::ServerContext* context,
      grpc::ServerReaderWriter<ngapi::ServerRequestResponse, ngapi::ClientRequestResponse>* stream) override;

  // One engine message that is not an awaited answer.
  void _handle_engine_notifications(const ngapi::ClientRequestResponse& msg, EngineClient& eng);

  // Makes waiters in line look at their call again (after the server was told to stop).
  void wake() { _gate.wake(); }

 private:
  EngineManager* _em;
  FifoGate _gate;
};

}  // namespace tolvo::core
