#pragma once
// A scripted engine for the endpoint tests: a gRPC client of the engine service whose test says
// what it sends and reads what the service sends, with a reader thread so that reads can time out.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "tolvo/core/util/json.h"
#include "tolvo/core/util/timed_queue.h"
#include "tolvo/ngapi/ng_api.grpc.pb.h"
#include "tolvo/wire/struct_json.h"

namespace tolvo::core::testing {

class FakeEngine {
 public:
  using Clock = std::chrono::steady_clock;

  explicit FakeEngine(int port) {
    _channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
    _stub = ngapi::EngineClientService::NewStub(_channel);
    _stream = _stub->engine_request(&_context);
    _reader = std::thread([this] {
      for (;;) {
        ngapi::ServerRequestResponse m;
        if (!_stream->Read(&m)) break;
        _incoming.push(std::move(m));
      }
      _incoming.push(std::nullopt);
    });
  }
  ~FakeEngine() {
    _context.TryCancel();
    _reader.join();
  }
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  static google::protobuf::Struct to_struct(const Json& flat) {
    google::protobuf::Struct s;
    wire::json_to_struct(flat, &s);
    return s;
  }

  bool send(const ngapi::ClientRequestResponse& m) {
    std::lock_guard lock(_write_mutex);
    return _stream->Write(m);
  }
  bool send_login(const std::string& engine_id, const Json& full_state_flat, const std::string& credential = "") {
    ngapi::ClientRequestResponse m;
    auto* login = m.mutable_request()->mutable_login_request();
    login->set_engine_id(engine_id);
    login->set_credential(credential);
    *login->mutable_full_state() = to_struct(full_state_flat);
    return send(m);
  }
  // Logs in and answers the reply's (code, message); (-2, "") when no reply came.
  std::pair<int, std::string> login(const std::string& engine_id, const Json& full_state_flat,
                                    const std::string& credential = "",
                                    std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    send_login(engine_id, full_state_flat, credential);
    std::optional<ngapi::ServerRequestResponse> reply = read(wait);
    if (!reply || !reply->has_response()) return {-2, ""};
    return {reply->response().base_response().code(), reply->response().base_response().message()};
  }
  bool send_state(const Json& flat) {
    ngapi::ClientRequestResponse m;
    *m.mutable_state_sync() = to_struct(flat);
    return send(m);
  }
  bool heartbeat() {
    ngapi::ClientRequestResponse m;
    m.set_heartbeat("h");
    return send(m);
  }
  bool answer(int code, const std::string& message, const Json& body = Json::object()) {
    ngapi::ClientRequestResponse m;
    m.mutable_response()->mutable_base_response()->set_code(code);
    m.mutable_response()->mutable_base_response()->set_message(message);
    *m.mutable_response()->mutable_body() = to_struct(body);
    return send(m);
  }
  void writes_done() {
    std::lock_guard lock(_write_mutex);
    _stream->WritesDone();
  }

  // The next message of the service within `wait`; none on time-out or at the end of the stream.
  std::optional<ngapi::ServerRequestResponse> read(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    if (_ended) return std::nullopt;
    std::optional<std::optional<ngapi::ServerRequestResponse>> item = _incoming.take(wait);
    if (!item) return std::nullopt;
    if (!*item) {
      _ended = true;
      return std::nullopt;
    }
    return *item;
  }
  // Whether the service ended the stream within `wait` (messages read meanwhile are dropped).
  bool ended_within(std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    while (!_ended && Clock::now() < deadline) read(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    return _ended;
  }
  // The body of a request as JSON.
  static Json body_of(const ngapi::ServerRequestResponse& m) {
    std::optional<Json> body = wire::struct_to_json(m.request().request_body());
    return body ? *body : Json(nullptr);
  }

 private:
  std::shared_ptr<grpc::Channel> _channel;
  std::unique_ptr<ngapi::EngineClientService::Stub> _stub;
  grpc::ClientContext _context;
  std::unique_ptr<grpc::ClientReaderWriter<ngapi::ClientRequestResponse, ngapi::ServerRequestResponse>> _stream;
  std::mutex _write_mutex;
  TimedQueue<std::optional<ngapi::ServerRequestResponse>> _incoming;
  bool _ended = false;
  std::thread _reader;
};

// The flat full state of an engine with `free_slots` slots.
inline Json engine_full_state(int free_slots, Json tasks_flat = Json::object()) {
  Json flat = Json{{"engine.login_state", 2}, {"engine.free_slots", free_slots}};
  for (auto& [k, v] : tasks_flat.items()) flat[k] = v;
  return flat;
}

}  // namespace tolvo::core::testing
