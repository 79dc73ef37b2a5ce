// The login and reply loop on the thread "Engine Daemon": one bidirectional stream per login
// attempt, the login with the full state, then the reply loop that hands the endpoint's messages
// to the command handler, answers what asks for an answer, sends the pending changes and keeps
// the stream alive with heartbeats; a lost stream logs the engine out and the next attempt
// begins after the pause.
//
// gRPC's synchronous stream cannot read with a time-out, so each attempt has a reader thread
// that feeds a timed queue, and a writer thread that is the producer over _mq. An attempt ends
// by queuing its stop marker; a call the engine abandons (login time-out, a wrong or refused
// answer, quit, shutdown) is also cancelled. Both threads are joined and Finish gives the
// status, so no thread outlives its attempt.
#include <google/protobuf/text_format.h>

#include "tolvo/core/model/logging_config.h"
#include "tolvo/core/store/redaction.h"
#include "tolvo/engine/engine.h"
#include "tolvo/wire/struct_json.h"

namespace tolvo::engine {

using core::EngineLoginState;
using core::EngineTaskState;
using ngapi::ClientRequestResponse;
using ngapi::ServerRequestResponse;
using Clock = std::chrono::steady_clock;

namespace {

int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// Python's names of the status codes ("StatusCode.UNAVAILABLE").
std::string status_code_text(grpc::StatusCode code) {
  static const char* names[] = {"OK",
                                "CANCELLED",
                                "UNKNOWN",
                                "INVALID_ARGUMENT",
                                "DEADLINE_EXCEEDED",
                                "NOT_FOUND",
                                "ALREADY_EXISTS",
                                "PERMISSION_DENIED",
                                "RESOURCE_EXHAUSTED",
                                "FAILED_PRECONDITION",
                                "ABORTED",
                                "OUT_OF_RANGE",
                                "UNIMPLEMENTED",
                                "INTERNAL",
                                "UNAVAILABLE",
                                "DATA_LOSS",
                                "UNAUTHENTICATED"};
  const int i = int(code);
  if (i >= 0 && i < int(sizeof names / sizeof names[0])) return std::string("StatusCode.") + names[i];
  return "StatusCode(" + std::to_string(i) + ")";
}

// The text of a queue item for the drain's log: the credential of a login request is cleared.
std::string item_text(const OutgoingItem& item) {
  if (!item.message) return item.marker;
  ClientRequestResponse copy = *item.message;
  if (copy.has_request() && copy.request().has_login_request())
    copy.mutable_request()->mutable_login_request()->clear_credential();
  return copy.ShortDebugString();
}

}  // namespace

// What the reader thread hands to the engine thread: a message, or the end of the stream.
struct Incoming {
  bool end = false;
  ServerRequestResponse message;
};

class Engine::Attempt {
 public:
  explicit Attempt(Engine& engine) : _engine(engine) {}
  ~Attempt() { finish(true); }

  void open() {
    _stream = _engine._stub->engine_request(&_context);
    _writer = std::thread([this] {
      pthread_setname_np(pthread_self(), "Engine Writer");
      try {
        _engine._reply_iter(*this);
      } catch (const std::exception& e) {
        TLOG_ERROR_AS("_reply_iter", std::string("producer ended by an error: ") + e.what());
      }
    });
    _reader = std::thread([this] {
      pthread_setname_np(pthread_self(), "Engine Reader");
      try {
        ServerRequestResponse message;
        while (_stream->Read(&message)) _incoming.push(Incoming{false, std::move(message)});
      } catch (const std::exception& e) {
        TLOG_ERROR_AS("reader", std::string("reader ended by an error: ") + e.what());
      }
      _incoming.push(Incoming{true, {}});
    });
  }

  enum class Read { MESSAGE, TIMEOUT, END, QUIT };
  // The next incoming item within `timeout`; QUIT as soon as quit or shutdown was asked for.
  Read read(std::chrono::milliseconds timeout, ServerRequestResponse& out) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (_engine._quit) return Read::QUIT;
      const auto slice = std::min(deadline, Clock::now() + std::chrono::milliseconds(100));
      if (auto item = _incoming.take_until(slice)) {
        if (item->end) return Read::END;
        out = std::move(item->message);
        return Read::MESSAGE;
      }
      if (Clock::now() >= deadline) return Read::TIMEOUT;
    }
  }

  // Ends the attempt: the stop marker for the producer, a cancel when the engine abandons a live
  // call, both threads joined, then the call's status (taken once).
  grpc::Status finish(bool cancel) {
    if (_finished) return _status;
    _finished = true;
    if (!_stream) return _status;
    _engine._mq.push(OutgoingItem{std::nullopt, "stop"});
    if (cancel) _context.TryCancel();
    if (_writer.joinable()) _writer.join();
    if (_reader.joinable()) _reader.join();
    _status = _stream->Finish();
    return _status;
  }

  grpc::ClientReaderWriter<ClientRequestResponse, ServerRequestResponse>& stream() { return *_stream; }

 private:
  Engine& _engine;
  grpc::ClientContext _context;
  std::unique_ptr<grpc::ClientReaderWriter<ClientRequestResponse, ServerRequestResponse>> _stream;
  core::TimedQueue<Incoming> _incoming;
  std::thread _writer;
  std::thread _reader;
  bool _finished = false;
  grpc::Status _status;
};

void Engine::_daemon() {
  while (!_quit) _login_attempt();
}

void Engine::_set_login_state(EngineLoginState state) {
  std::lock_guard lock(_state_sync_mutex);
  _state.set_login_state(state);
}

void Engine::_reply_iter(Attempt& attempt) {
  for (;;) {
    std::optional<OutgoingItem> item = _mq.take(std::chrono::seconds(1));
    if (!item) continue;
    if (!item->message) {
      TLOG_INFO("Engine (" + _id + ") received a stop message from mq, iter quit");
      attempt.stream().WritesDone();
      return;
    }
    _sync_time = now_ns();
    if (!attempt.stream().Write(*item->message)) {
      // The stream is gone; what is left in the queue is dropped by the next attempt's drain.
      return;
    }
  }
}

void Engine::_log_out() {
  _set_login_state(EngineLoginState::LOG_OUT);
  _wait_quit_for(_options.timings.retry_pause);
}

void Engine::_login_attempt() {
  _set_login_state(EngineLoginState::LOGGING_IN);
  while (auto item = _mq.try_take()) TLOG_DEBUG("XXXXX not empty!!! " + item_text(*item));

  // The attempt before has ended its call: its channel can go.
  if (_channel_used) _open_channel();
  _channel_used = true;
  Attempt attempt(*this);
  ClientRequestResponse login;
  auto* request = login.mutable_request()->mutable_login_request();
  request->set_engine_id(_id);
  request->set_credential(_credential.value_or(""));
  std::string error;
  std::vector<std::string> carried;
  if (!wire::json_to_struct(_full_state(&carried), request->mutable_full_state(), &error)) {
    TLOG_ERROR("Unknown exception happened xxxxxxxxxxxx : full state cannot be sent: " + error);
    _log_out();
    return;
  }
  attempt.open();
  _mq.push(OutgoingItem{std::move(login), ""});

  ServerRequestResponse answer;
  const Attempt::Read got = attempt.read(_options.timings.login_wait, answer);
  bool logged_in = false;
  switch (got) {
    case Attempt::Read::QUIT:
      attempt.finish(true);
      return;
    case Attempt::Read::TIMEOUT:
      TLOG_ERROR("EM failed to log-in: EM TIMEOUT");
      attempt.finish(true);
      break;
    case Attempt::Read::END: {
      const grpc::Status status = attempt.finish(false);
      if (status.ok())
        TLOG_ERROR("Engine - StopIteration happened the stream ended without an answer");
      else
        TLOG_ERROR("Engine (" + _id + ") failed to log-in, RPC error, code: " + status_code_text(status.error_code()) +
                   "; detail: " + status.error_message() + ". Retry in 2 sec...");
      break;
    }
    case Attempt::Read::MESSAGE:
      if (answer.request_response_case() != ServerRequestResponse::kResponse) {
        TLOG_ERROR("Wrong type of response form EM: (em_msg)");
        attempt.finish(true);
      } else if (answer.response().base_response().code() != 0) {
        TLOG_ERROR("EM rejected log-in: (" + answer.response().base_response().ShortDebugString() + ")");
        attempt.finish(true);
      } else {
        logged_in = true;
      }
      break;
  }
  if (!logged_in) {
    _log_out();
    return;
  }

  _logged_in_with(carried);
  TLOG_INFO("Engine " + _id + " logged in successfully.");
  _reply_loop(attempt);
}

void Engine::_reply_loop(Attempt& attempt) {
  const EngineTimings& t = _options.timings;
  // How often the service's task store is asked which final states it has.
  constexpr auto kFinalCheckEvery = std::chrono::seconds(1);
  Clock::time_point next_final_check = Clock::now() + kFinalCheckEvery;
  for (;;) {
    ServerRequestResponse incoming;
    const Attempt::Read got = attempt.read(t.read_timeout, incoming);
    if (got == Attempt::Read::QUIT) {
      attempt.finish(true);
      return;
    }
    if (got == Attempt::Read::END) {
      const grpc::Status status = attempt.finish(false);
      if (_quit) return;
      if (!status.ok()) {
        TLOG_ERROR("Engine (" + _id + "): Lost connection from EM. code: " + status_code_text(status.error_code()) +
                   "; message: " + status.error_message());
        TLOG_ERROR("Engine will log out herself.");
      } else {
        TLOG_ERROR("Engine (" + _id + "): remote EM quit iterator, Engine will log out herself.");
      }
      // state_sync has no acknowledgement: the final states the service does not show yet go
      // again with the next login.
      _log_out();
      return;
    }

    std::optional<ClientRequestResponse> out;
    if (got == Attempt::Read::TIMEOUT && Clock::now() >= next_final_check) {
      _forget_final_states_the_service_shows();
      next_final_check = Clock::now() + kFinalCheckEvery;
    }
    if (got == Attempt::Read::TIMEOUT) {
      Json pending = _take_state_sync();
      if (!pending.empty()) {
        ClientRequestResponse sync;
        std::string error;
        if (wire::json_to_struct(pending, sync.mutable_state_sync(), &error)) {
          out = std::move(sync);
        } else {
          TLOG_ERROR("state changes cannot be sent: " + error);
        }
      }
    } else {
      ClientRequestResponse::ClientResponse reply = _command_handler(incoming);
      if (incoming.request_response_case() == ServerRequestResponse::kRequest && incoming.request().require_response()) {
        ClientRequestResponse answer;
        *answer.mutable_response() = std::move(reply);
        out = std::move(answer);
      }
    }
    if (out) {
      _mq.push(OutgoingItem{std::move(out), ""});
    } else if (now_ns() - _sync_time.load() >
               std::chrono::duration_cast<std::chrono::nanoseconds>(t.heartbeat_idle).count()) {
      ClientRequestResponse heartbeat;
      heartbeat.set_heartbeat("h");
      _mq.push(OutgoingItem{std::move(heartbeat), ""});
    }
  }
}

}  // namespace tolvo::engine
