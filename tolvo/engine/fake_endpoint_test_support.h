#pragma once
// A scripted engine endpoint on 127.0.0.1 (an ephemeral port, or a given one to come back on)
// for tests of the engine's login and reply loop. Each stream's login is answered as the script
// says; afterwards the test sends requests and can drop the stream. Everything received is kept
// per stream, with its arrival time, under the fake's own lock (gRPC's locks are invisible to
// ThreadSanitizer).
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tolvo/ngapi/engine_client_service_servicer.h"

namespace tolvo::engine::test_support {

class FakeEndpoint : public ngapi::EngineClientServiceServicer {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Login {
    ACCEPT,        // code 0, then serve the stream
    REFUSE,        // code -1 "refused"
    END_STREAM,    // return without any message (OK status)
    FAIL_STATUS,   // return PERMISSION_DENIED "not registered"
    WRONG_TYPE,    // a request instead of a response
    LATE,          // code 0 after `late` has passed
    ACCEPT_THEN_END,  // code 0, then return at once (OK status)
  };
  struct Received {
    ngapi::ClientRequestResponse message;
    Clock::time_point at;
  };

  std::chrono::milliseconds late{1500};

  // Called with every message received after the login, on the stream's reader thread (as the
  // service would apply it).
  void on_message(std::function<void(const ngapi::ClientRequestResponse&)> apply) {
    std::lock_guard lock(_mutex);
    _apply = std::move(apply);
  }

  // Behaviours for successive streams; the last one repeats.
  void script(std::vector<Login> logins) {
    std::lock_guard lock(_mutex);
    _script.assign(logins.begin(), logins.end());
  }

  // Sends a message on the current stream (the newest accepted one).
  void send(const ngapi::ServerRequestResponse& message) {
    std::lock_guard lock(_mutex);
    _outgoing.push_back(message);
    _cv.notify_all();
  }

  // Ends the current stream by cancelling it.
  void drop() {
    std::lock_guard lock(_mutex);
    ++_drops;
    _cv.notify_all();
  }

  size_t stream_count() {
    std::lock_guard lock(_mutex);
    return _streams.size();
  }
  std::vector<std::vector<Received>> streams() {
    std::lock_guard lock(_mutex);
    return _streams;
  }
  std::vector<Received> received(size_t stream) {
    std::lock_guard lock(_mutex);
    return stream < _streams.size() ? _streams[stream] : std::vector<Received>{};
  }

  // Waits until `done` holds over the streams (checked at every arrival), at most `timeout`.
  bool wait_for(const std::function<bool(const std::vector<std::vector<Received>>&)>& done,
                std::chrono::milliseconds timeout) {
    std::unique_lock lock(_mutex);
    return _cv.wait_for(lock, timeout, [&] { return done(_streams); });
  }

  grpc::Status engine_request(
      grpc::ServerContext* context,
      grpc::ServerReaderWriter<ngapi::ServerRequestResponse, ngapi::ClientRequestResponse>* stream) override {
    size_t index;
    Login login;
    int drops_seen;  // taken before the login is answered, so no drop after it is missed
    {
      std::lock_guard lock(_mutex);
      drops_seen = _drops;
      index = _streams.size();
      _streams.emplace_back();
      login = _script.empty() ? Login::ACCEPT : _script.front();
      if (_script.size() > 1) _script.pop_front();
      // What was queued for an earlier stream is not this one's. Cleared before the login is
      // read, so a message the test sends once it has seen the login is never lost.
      _outgoing.clear();
    }
    ngapi::ClientRequestResponse first;
    if (!stream->Read(&first)) return grpc::Status::OK;
    record(index, first);
    ngapi::ServerRequestResponse answer;
    answer.mutable_response()->mutable_base_response()->set_code(0);
    switch (login) {
      case Login::END_STREAM:
        return grpc::Status::OK;
      case Login::FAIL_STATUS:
        return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "not registered");
      case Login::REFUSE:
        answer.mutable_response()->mutable_base_response()->set_code(-1);
        answer.mutable_response()->mutable_base_response()->set_message("refused");
        stream->Write(answer);
        return wait_for_end(context, stream, index);
      case Login::WRONG_TYPE:
        answer.mutable_request()->set_request_type(1);
        stream->Write(answer);
        return wait_for_end(context, stream, index);
      case Login::LATE:
        std::this_thread::sleep_for(late);
        stream->Write(answer);
        return wait_for_end(context, stream, index);
      case Login::ACCEPT_THEN_END:
        stream->Write(answer);
        return grpc::Status::OK;
      case Login::ACCEPT:
        break;
    }
    stream->Write(answer);
    return serve(context, stream, index, drops_seen);
  }

 private:
  void record(size_t index, const ngapi::ClientRequestResponse& message) {
    std::lock_guard lock(_mutex);
    _streams[index].push_back(Received{message, Clock::now()});
    _cv.notify_all();
  }
  void record_and_apply(size_t index, const ngapi::ClientRequestResponse& message) {
    std::function<void(const ngapi::ClientRequestResponse&)> apply;
    {
      std::lock_guard lock(_mutex);
      apply = _apply;
    }
    if (apply) apply(message);
    record(index, message);
  }

  // Reads on a thread of its own while this one sends what the test queued; a drop cancels.
  grpc::Status serve(grpc::ServerContext* context,
                     grpc::ServerReaderWriter<ngapi::ServerRequestResponse, ngapi::ClientRequestResponse>* stream,
                     size_t index, int drops_seen) {
    bool reading = true;
    std::thread reader([&] {
      ngapi::ClientRequestResponse m;
      while (stream->Read(&m)) record_and_apply(index, m);
      std::lock_guard lock(_mutex);
      reading = false;
      _cv.notify_all();
    });
    for (;;) {
      std::deque<ngapi::ServerRequestResponse> sending;
      bool dropped = false, ended = false;
      {
        std::unique_lock lock(_mutex);
        _cv.wait_for(lock, std::chrono::milliseconds(50),
                     [&] { return !_outgoing.empty() || _drops != drops_seen || !reading; });
        sending.swap(_outgoing);
        dropped = _drops != drops_seen;
        ended = !reading;
      }
      for (const auto& m : sending) stream->Write(m);
      if (dropped || ended || context->IsCancelled()) {
        if (!ended) context->TryCancel();
        break;
      }
    }
    reader.join();
    return grpc::Status::OK;
  }

  grpc::Status wait_for_end(grpc::ServerContext* context,
                            grpc::ServerReaderWriter<ngapi::ServerRequestResponse, ngapi::ClientRequestResponse>* stream,
                            size_t index) {
    ngapi::ClientRequestResponse m;
    while (stream->Read(&m)) record(index, m);
    (void)context;
    return grpc::Status::OK;
  }

  std::mutex _mutex;
  std::condition_variable _cv;
  std::deque<Login> _script;
  std::deque<ngapi::ServerRequestResponse> _outgoing;
  std::function<void(const ngapi::ClientRequestResponse&)> _apply;
  int _drops = 0;
  std::vector<std::vector<Received>> _streams;
};

// A gRPC server with a fake endpoint on 127.0.0.1; `port` 0 takes an ephemeral one.
class FakeServer {
 public:
  explicit FakeServer(FakeEndpoint& endpoint, int port = 0) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(), &_port);
    ngapi::add_EngineClientServiceServicer_to_server(endpoint, builder);
    _server = builder.BuildAndStart();
  }
  ~FakeServer() { stop(); }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;
  int port() const { return _port; }
  void stop() {
    if (_server) {
      _server->Shutdown(std::chrono::system_clock::now());
      _server->Wait();
      _server.reset();
    }
  }

 private:
  int _port = 0;
  std::unique_ptr<grpc::Server> _server;
};

}  // namespace tolvo::engine::test_support
