#include "tolvo/core/manager/engine_client_service.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "tolvo/core/manager/engine_client.h"
#include "tolvo/core/manager/engine_manager.h"
#include "tolvo/core/manager/engine_state_report.h"
#include "tolvo/core/model/logging_config.h"
#include "tolvo/core/util/deadline_timer.h"
#include "tolvo/core/util/flatten.h"
#include "tolvo/core/util/json_text.h"
#include "tolvo/core/util/log_quote.h"
#include "tolvo/core/util/timed_queue.h"
#include "tolvo/wire/struct_json.h"

namespace tolvo::core {

namespace {

using Clock = std::chrono::steady_clock;
using Stream = grpc::ServerReaderWriter<ngapi::ServerRequestResponse, ngapi::ClientRequestResponse>;

// How often a waiting handler looks at its call (cancelled, superseded).
constexpr auto kSlice = std::chrono::milliseconds(100);
constexpr auto kTakeWait = std::chrono::seconds(1);
constexpr double kNoResponseSeconds = 5.0;
// A live engine heartbeats whenever it has sent nothing for 2 s; one silent for longer than this
// is hung or gone, and its stream is ended. An engine works out the answer to a dataset request
// without sending anything meanwhile, so while it owes one the count starts at that request's
// own time-out.
constexpr auto kSilence = std::chrono::seconds(5);

// Ends a call from other threads (a waiter giving up, a newer login) for as long as its handler
// runs, and never after.
class StreamCanceller {
 public:
  explicit StreamCanceller(grpc::ServerContext* context) : _context(context) {}
  void cancel() {
    std::lock_guard lock(_mutex);
    if (_context) _context->TryCancel();
  }
  void close() {
    std::lock_guard lock(_mutex);
    _context = nullptr;
  }

 private:
  std::mutex _mutex;
  grpc::ServerContext* _context;
};

struct Incoming {
  // UNREADABLE: a message arrived that protobuf could not parse; `message` holds what it parsed.
  enum Kind { MESSAGE, UNREADABLE, END, CANCELLED } kind;
  ngapi::ClientRequestResponse message;
};

// Reads the stream on a thread of its own into a timed queue; pushes END (half-close) or
// CANCELLED (the call failed) when reading stops.
class StreamReader {
 public:
  StreamReader(grpc::ServerContext* context, Stream* stream) : _context(context) {
    _thread = std::thread([this, stream] {
      try {
        for (;;) {
          ngapi::ClientRequestResponse message;
          if (stream->Read(&message)) {
            _queue.push({Incoming::MESSAGE, std::move(message)});
            continue;
          }
          if (_context->IsCancelled()) break;
          // A read fails alike at a half-close and on a message that does not parse (nested past
          // protobuf's limit); only the latter leaves something parsed, and the stream goes on.
          if (message.ByteSizeLong() == 0) break;
          _queue.push({Incoming::UNREADABLE, std::move(message)});
        }
      } catch (...) {
      }
      _queue.push({_context->IsCancelled() ? Incoming::CANCELLED : Incoming::END, {}});
      _done = true;
    });
  }
  // Ends the read (cancelling the call when it still blocks) and joins.
  ~StreamReader() {
    if (!_done) _context->TryCancel();
    _thread.join();
  }
  std::optional<Incoming> take_until(Clock::time_point deadline) { return _queue.take_until(deadline); }

 private:
  grpc::ServerContext* _context;
  TimedQueue<Incoming> _queue;
  std::atomic<bool> _done{false};
  std::thread _thread;
};

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The text form of an engine message for a log line, without a credential.
std::string message_text(const ngapi::ClientRequestResponse& msg) {
  ngapi::ClientRequestResponse copy = msg;
  if (copy.has_request() && copy.request().has_login_request()) {
    copy.mutable_request()->mutable_login_request()->clear_credential();
  }
  return sanitize_utf8(copy.DebugString());
}

void log_incorrect_message(const ngapi::ClientRequestResponse& msg, const EngineClient& eng) {
  TLOG_ERROR("Incorrect message from engine " + eng.id() + ": " + cap_log_quote(message_text(msg)));
}

void log_no_response(const EngineClient& eng) {
  TLOG_ERROR("No response from engine (" + eng.id() +
             ") for over 4 sec, please check engine side. Logout engine from EM");
}

// Flat dotted keys of a Struct to the nested mapping, without keys deeper than a report has.
std::optional<Json> unflattened_report(const google::protobuf::Struct& value, const std::string& engine_id,
                                       Json& flat_out, std::string& error) {
  std::optional<Json> flat = wire::struct_to_json(value, &error);
  if (!flat) return std::nullopt;
  flat_out = drop_deep_report_keys(*flat, engine_id);
  return unflatten(flat_out, &error);
}

}  // namespace

EngineClientService::EngineClientService(EngineManager* em, size_t max_streams) : _em(em), _gate(max_streams) {}

void EngineClientService::_handle_engine_notifications(const ngapi::ClientRequestResponse& msg, EngineClient& eng) {
  switch (msg.request_response_case()) {
    case ngapi::ClientRequestResponse::kStateSync: {
      Json flat = Json::object();
      std::string error;
      std::optional<Json> state;
      try {
        state = unflattened_report(msg.state_sync(), eng.id(), flat, error);
        if (state) {
          eng.update_state(*state);
          return;
        }
      } catch (const nlohmann::json::type_error& e) {
        error = e.what();
      }
      TLOG_ERROR("Failed to parse state sync message " + cap_log_quote(write_json(state ? *state : flat)) +
                 " from engine (" + eng.id() + "): " + cap_log_quote(error) + ", ignore the message");
      return;
    }
    case ngapi::ClientRequestResponse::kHeartbeat:
      return;
    default:
      log_incorrect_message(msg, eng);
  }
}

grpc::Status EngineClientService::engine_request(grpc::ServerContext* context, Stream* stream) {
  // At most max_streams engines at a time; a caller whose call ends while in line leaves.
  FifoGate::Place place = _gate.acquire([context] { return context->IsCancelled(); });
  if (!place) return grpc::Status(grpc::StatusCode::CANCELLED, "cancelled while waiting for a place");

  // 1. Login with the first message, which must come in time.
  ngapi::ClientRequestResponse login_message;
  bool got_first = false;
  {
    DeadlineTimer timer(_em->settings().first_message_timeout, [context] { context->TryCancel(); });
    got_first = stream->Read(&login_message);
  }
  if (!got_first) return grpc::Status::OK;

  ngapi::ServerRequestResponse reply;
  auto* base = reply.mutable_response()->mutable_base_response();
  if (!login_message.has_request() || !login_message.request().has_login_request()) {
    base->set_code(-1);
    base->set_message("Please log-in the engine first.");
    stream->Write(reply);
    return grpc::Status::OK;
  }
  const auto& login = login_message.request().login_request();
  const std::string eid = login.engine_id();
  // A peer that is no registered engine gets the refusal and writes no log line.
  std::optional<Json> full_state;
  if (_em->_accepts_login(eid, login.credential())) {
    Json flat = Json::object();
    std::string error;
    full_state = unflattened_report(login.full_state(), eid, flat, error);
    if (!full_state) TLOG_ERROR("Invalid full state from engine (" + eid + "): " + cap_log_quote(error));
  }
  if (!full_state) full_state = Json::object();
  // Lets a waiter that gives up, or a newer login of the engine, end this call.
  auto canceller = std::make_shared<StreamCanceller>(context);
  struct CloseOnExit {
    std::shared_ptr<StreamCanceller> c;
    ~CloseOnExit() { c->close(); }
  } close_on_exit{canceller};
  EngineLoginResult result =
      _em->engine_login(eid, login.credential(), *full_state, [canceller] { canceller->cancel(); });
  base->set_code(result.code);
  base->set_message(result.message);
  if (!result.engine) {
    stream->Write(reply);
    return grpc::Status::OK;
  }
  std::shared_ptr<EngineClient> engine = result.engine;
  StreamReader reader(context, stream);
  const uint64_t stream_id = result.stream_id;
  auto superseded = [&] { return !engine->_is_current_stream(stream_id); };

  std::shared_ptr<EngineRequestMessage> current;
  int abandoned_answers = 0;  // answers of dataset requests given up on, still to come
  bool ended = false;         // the engine's side of the stream has ended

  Clock::time_point last_arrival = Clock::now();  // of anything from the engine
  Clock::time_point answer_due = last_arrival;    // the latest time-out of a request sent for an answer
  auto silence_deadline = [&] { return std::max(last_arrival, answer_due) + kSilence; };

  // The next item from the engine by `deadline` (none when it passed); CANCELLED when the call
  // ends or a newer login supersedes the stream, also after the engine's side has ended.
  auto next_incoming = [&](Clock::time_point deadline) -> std::optional<Incoming> {
    for (;;) {
      if (context->IsCancelled() || superseded()) return Incoming{Incoming::CANCELLED, {}};
      if (ended) return Incoming{Incoming::END, {}};
      const auto now = Clock::now();
      if (now >= deadline) return std::nullopt;
      if (std::optional<Incoming> item = reader.take_until(std::min(deadline, now + kSlice))) {
        if (item->kind == Incoming::END) ended = true;
        if (item->kind == Incoming::MESSAGE || item->kind == Incoming::UNREADABLE) last_arrival = Clock::now();
        return item;
      }
    }
  };

  double last_msg_time = 0;
  bool logged_in_stream = true;
  try {
    if (!stream->Write(reply)) throw std::runtime_error("the login reply could not be sent");
    last_msg_time = wall_seconds();
    // 2. Turns.
    for (;;) {
      current.reset();
      // Take: up to a second for a queued message; a message its waiter cancelled is skipped.
      const auto take_deadline = Clock::now() + kTakeWait;
      while (!current && Clock::now() < take_deadline) {
        if (context->IsCancelled() || superseded()) break;
        auto item = engine->_mq.take_until(std::min(take_deadline, Clock::now() + kSlice));
        if (item && *item && (*item)->take([canceller] { canceller->cancel(); })) current = *item;
      }
      if (superseded()) {
        if (current) current->release();
        logged_in_stream = false;  // the newer stream serves the engine now
        break;
      }
      bool sent = false;
      if (current) {
        std::string build_error;
        std::optional<ngapi::ServerRequestResponse> wire = current->rpc_message(&build_error);
        if (!wire) {
          TLOG_ERROR("Failed to build a message for engine (" + engine->id() + "): " + build_error);
          current->release();
        } else {
          if (current->type() == EngineRequestType::DATASET_REQUEST) {
            TLOG_DEBUG(std::string(13, '<') + "  received dataset request " + std::string(58, '>'));
          }
          if (!stream->Write(*wire) || !current->mark_sent()) {
            // Refused by the transport, or given up by its waiter while the write blocked.
            current->release();
            break;
          }
          last_msg_time = wall_seconds();
          sent = true;
          if (current->wait_for_result() && current->deadline() != Clock::time_point::max())
            answer_due = std::max(answer_due, current->deadline());
        }
      }
      if (sent && current->wait_for_result()) {
        // Exchange: read until the answer, applying what comes meanwhile, within its request's time.
        bool answered = false;
        bool silent = false;
        while (!answered) {
          std::optional<Incoming> item = next_incoming(std::min(current->deadline(), silence_deadline()));
          if (!item) {
            silent = Clock::now() >= silence_deadline();
            ++abandoned_answers;  // its answer may still come, and is dropped then
            break;
          }
          if (item->kind == Incoming::END) {
            TLOG_ERROR("Lose the connection from engine (" + engine->id() + ")");
            throw std::runtime_error("");
          }
          if (item->kind == Incoming::CANCELLED) throw std::runtime_error("the call was cancelled");
          const auto& msg = item->message;
          if (item->kind == Incoming::UNREADABLE) {
            log_incorrect_message(msg, *engine);
            continue;
          }
          if (!msg.has_response()) {
            _handle_engine_notifications(msg, *engine);
            continue;
          }
          if (abandoned_answers > 0) {
            --abandoned_answers;
            TLOG_DEBUG("Dropped a late dataset answer of engine (" + engine->id() + ")");
            continue;
          }
          std::string body_error;
          std::optional<Json> body = wire::struct_to_json(msg.response().body(), &body_error);
          DatasetResponse answer = body ? DatasetResponse(Json{{"code", msg.response().base_response().code()},
                                                              {"message", msg.response().base_response().message()},
                                                              {"body", *body}})
                                        : DatasetResponse(Json{{"code", -1},
                                                              {"message", "Invalid answer body: " + body_error},
                                                              {"body", Json::object()}});
          current->store_result(std::move(answer));
          answered = true;
        }
        if (silent) {
          current->release();
          log_no_response(*engine);
          break;
        }
        continue;
      }
      // No answer awaited: read the engine's next message, for as long as the engine may be silent.
      std::optional<Incoming> item = next_incoming(silence_deadline());
      if (!item) {
        log_no_response(*engine);
        break;
      }
      if (item->kind == Incoming::UNREADABLE) {
        last_msg_time = wall_seconds();
        log_incorrect_message(item->message, *engine);
      } else if (item->kind == Incoming::MESSAGE) {
        last_msg_time = wall_seconds();
        if (item->message.has_response() && abandoned_answers > 0) {
          --abandoned_answers;
          TLOG_DEBUG("Dropped a late dataset answer of engine (" + engine->id() + ")");
        } else {
          _handle_engine_notifications(item->message, *engine);
        }
      } else if (item->kind == Incoming::END) {
        if (wall_seconds() - last_msg_time > kNoResponseSeconds) {
          log_no_response(*engine);
          break;
        }
      } else {
        if (superseded()) {
          logged_in_stream = false;
          break;
        }
        throw std::runtime_error("the call was cancelled");
      }
    }
  } catch (const std::exception& e) {
    if (current) current->release();
    if (*e.what() != '\0') TLOG_ERROR("Unknown exception happened: " + cap_log_quote(e.what()));
  }
  // 4. End: the engine is logged out unless a newer login took the engine over.
  if (logged_in_stream && engine->_detach_stream(stream_id)) _em->engine_logout(eid);
  return grpc::Status::OK;
}

}  // namespace tolvo::core
