/*
 * Logs in to the session service, then serves the front end's requests over two roads. Remote
 * requests are turned into a protobuf Struct and sent with the session's token, and the service's
 * answer becomes the reply mapping. Local requests run their store calls inside a guard that turns
 * an exception into a reply with code -1. Login comes first because it supplies the token, the
 * account id and the managers that later calls rely on. Change notifications arrive on the
 * monitor's thread, and the callback they read is shared under a mutex.
 */
#include "tolvo/client/client_session.h"

#include <grpcpp/grpcpp.h>

#include "tolvo/core/model/dataset_records.h"
#include "tolvo/core/model/engine_records.h"
#include "tolvo/core/model/logging_config.h"
#include "tolvo/core/model/task_records.h"
#include "tolvo/core/service/failure_text.h"
#include "tolvo/core/service/session_settings.h"
#include "tolvo/core/store/redaction.h"
#include "tolvo/core/dataset/dataset_update_keys.h"
#include "tolvo/core/util/json_text.h"
#include "tolvo/core/util/log_quote.h"
#include "tolvo/wire/struct_json.h"

namespace tolvo::client {

using core::failure_text;

namespace {

constexpr const char* kLoginFailed = "Client failed to log-in to session manager.";

// Carries no body; an operation with a result adds one to the returned object.
Json success() { return Json{{"code", 0}, {"message", "Success"}}; }

Json failure(std::string message) { return Json{{"code", -1}, {"message", std::move(message)}}; }

// A mapping rendered inside a message or log line, without credentials values: the bridge logs
// every reply's message.
std::string rendered(const Json& value) {
  // Credentials are removed before the value is written, and text outside ASCII stays readable
  // instead of being escaped.
  core::JsonTextOptions options = core::JsonTextOptions::python();
  options.ensure_ascii = false;
  return core::write_json(core::redact_credentials(value), options);
}

// The front end's arguments as a log line quotes them: capped, with hexadecimal runs masked (a
// session token must not reach the log). The service's replies are only capped.
std::string logged(std::string_view text) { return core::cap_log_quote(core::mask_hex_runs(text)); }

// A Struct reply body as the front end receives it (an absent body is an empty mapping).
Json body_of(const client_api::ServerResponse& response) {
  if (!response.has_body()) return Json::object();
  std::string error;
  std::optional<Json> body = wire::struct_to_json(response.body(), &error);
  // remote() catches this and answers with the text as a failure reply.
  if (!body) throw std::runtime_error("unreadable reply body: " + error);
  return *body;
}

}  // namespace

// For example, method "login", code 14 and details "down" give "login call failed: status 14:
// down".
ClientCallError::ClientCallError(const std::string& method, int code, const std::string& details)
    : std::runtime_error(method + " call failed: status " + std::to_string(code) + ": " + details), _code(code) {}

ClientSession::ClientSession(const core::ClientLoginInfo& login_info, ClientSessionOptions options)
    : _options(std::move(options)), _login_info(login_info) {
  grpc::ChannelArguments args;
  args.SetInt("grpc.debug", 1);
  // Creating a channel does not wait for a connection. A target that cannot be reached shows up at
  // the first call, which is the login below.
  _chn = grpc::CreateCustomChannel(_options.target, grpc::InsecureChannelCredentials(), args);
  _stub = client_api::ClientService::NewStub(_chn);
  if (!_log_in()) throw std::runtime_error(kLoginFailed);
}

ClientSession::~ClientSession() {
  // The monitor's thread calls back into this object: it goes before anything it reaches.
  _change_monitor.reset();
}

// Returns false when the service answered but the login cannot be used, and throws when the
// request could not be built or the call did not complete. The constructor turns false into its
// fixed message, so the cause is found only in the log.
bool ClientSession::_log_in() {
  google::protobuf::Struct body;
  std::string error;
  if (!wire::json_to_struct(_login_info.to_json(true), &body, &error)) {
    throw std::runtime_error("the login record cannot be sent: " + error);
  }
  client_api::ClientRequest request;
  // There is no session yet, so the token is empty; later requests get theirs in call().
  request.set_token("");
  *request.mutable_body() = body;
  client_api::ServerResponse response;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + _options.login_deadline);
  grpc::Status status = _stub->login(&context, request, &response);
  if (!status.ok()) throw ClientCallError("login", status.error_code(), status.error_message());

  if (response.code() != 0) {
    TLOG_ERROR(core::cap_log_quote("fail to log-in: " + response.message()));
    return false;
  }
  Json reply = Json::object();
  if (response.has_body()) {
    // A body that cannot be converted leaves reply as the empty object, so the record below judges
    // it just as it judges an absent body.
    std::optional<Json> converted = wire::struct_to_json(response.body(), &error);
    if (converted) reply = std::move(*converted);
  }
  // Held in an optional so that it can be built inside the try and still be used after it.
  std::optional<core::ClientLoginReply> login_reply;
  try {
    login_reply.emplace(reply);
  } catch (const core::RecordError& e) {
    // Neither the token nor the service code is shown: with the session id beside it, the code
    // opens the session's store settings.
    Json shown = reply.is_object() ? reply : Json::object();
    shown.erase("session_token");
    shown.erase("service_code");
    TLOG_ERROR(core::cap_log_quote("Invalid login reply: " + rendered(shown)));
    TLOG_ERROR(core::cap_log_quote(failure_text(e)));
    return false;
  }
  _session_id = login_reply->session_id();
  _service_code = login_reply->service_code();

  // Needs both values from the reply, so it can run only after the record was accepted.
  core::SessionServices services = core::session_get_service(_session_id, _service_code);
  if (services.empty()) {
    TLOG_ERROR("fail to get client service: ");
    return false;
  }
  _dm = std::move(services.dataset_manager);
  _tm = std::move(services.task_manager);
  _monitor_db_config = std::move(services.monitor_db);
  // Only the dataset manager is required. The dataset operations use _dm without a test because of
  // this check, while _tm and _monitor_db_config may be absent and must be tested before use.
  if (!_dm) {
    TLOG_ERROR("fail to get client service: dataset manager ");
    return false;
  }
  _account_id = login_reply->account_id();
  _client_id = login_reply->client_id();
  _token = login_reply->session_token();
  return true;
}

// ---- change notifications

bool ClientSession::subscribe_change(ChangeCallback callback) {
  // Both checks come before the first trigger is installed, so a throw from them leaves the stores
  // as they were.
  if (!_tm) throw std::runtime_error("the session has no task store to watch");
  if (!_monitor_db_config) throw std::runtime_error("the session has no change table");
  _dm->subscribe_change(*_monitor_db_config, {"items"});
  _tm->subscribe_change(*_monitor_db_config);
  try {
    {
      // The callback is stored before the monitor is built, so that the first poll already finds
      // it.
      std::lock_guard lock(_callback_mutex);
      _change_callback = std::move(callback);
    }
    // One monitor per change table: it deletes what it read, and a second one reading the same
    // rows could delete a row written after the first had emptied the table.
    _change_monitor.reset();
    _change_monitor = std::make_unique<core::TolvoDatabaseChangeMonitor>(
        *_monitor_db_config,
        [this](std::vector<core::DatabaseRowUpdate> update) { _on_database_row_change(std::move(update)); },
        1.0);
  } catch (const std::exception& e) {
    TLOG_ERROR(std::string("failed to create dataset change monitor: ") + e.what());
    // Takes back the triggers of both stores, since without a monitor nothing here would read the
    // changes they record. The callback stays stored, but no monitor is left to call it.
    _dm->unsubscribe_change(*_monitor_db_config);
    _tm->unsubscribe_change(*_monitor_db_config);
    _change_monitor.reset();
    return false;
  }
  return true;
}

void ClientSession::unsubscribe_change() {
  if (_monitor_db_config) {
    _dm->unsubscribe_change(*_monitor_db_config);
    if (_tm) _tm->unsubscribe_change(*_monitor_db_config);
  }
  if (_change_monitor) {
    // The monitor is stopped before the lock is taken. Its thread takes the same lock in
    // _on_database_row_change, so waiting for that thread while holding the lock could deadlock.
    _change_monitor.reset();
    std::lock_guard lock(_callback_mutex);
    _change_callback = nullptr;
  }
}

void ClientSession::_on_database_row_change(std::vector<core::DatabaseRowUpdate> update) noexcept {
  try {
    // Two changed rows become one notification, {"category": "data_update", "update": [row1,
    // row2]}, so the subscriber is called once per batch and not once per row.
    Json rows = Json::array();
    for (const core::DatabaseRowUpdate& row : update) rows.push_back(row.to_json());
    core::ServerDataUpdate data_update(Json{{"category", "data_update"}, {"update", std::move(rows)}});
    // The callback is copied under the lock and run outside it, so a slow subscriber does not hold
    // the mutex. An empty callback drops the batch silently.
    ChangeCallback callback;
    {
      std::lock_guard lock(_callback_mutex);
      callback = _change_callback;
    }
    if (callback) callback(data_update);
  } catch (...) {
    // An exception that left this noexcept function would terminate the process, so those not
    // derived from std::exception are caught as well.
    TLOG_ERROR("failed to create notification: " + core::current_failure_text());
  }
}

// ---- remote operations

std::optional<client_api::ServerResponse> ClientSession::call(StubMethod method,
                                                              const google::protobuf::Struct& body,
                                                              std::chrono::milliseconds deadline,
                                                              grpc::Status* status) {
  // Success here means only that the call completed. A response in which the service refuses the
  // request is returned too, and remote() looks at its code.
  client_api::ClientRequest request;
  request.set_token(_token);
  *request.mutable_body() = body;
  client_api::ServerResponse response;
  // A gRPC client context serves a single call, so each call makes its own. The deadline is a
  // point in time, which is why the duration is added to the current clock.
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + deadline);
  *status = (_stub.get()->*method)(&context, request, &response);
  if (!status->ok()) return std::nullopt;
  return response;
}

// Gives a reply for each outcome: a body that cannot be converted is answered without calling the
// service, an incomplete call gives no_reply, and a completed one gives the service's answer.
Json ClientSession::remote(StubMethod method, const Json& body, const char* no_reply, bool body_on_refusal) {
  google::protobuf::Struct request_body;
  std::string error;
  if (!wire::json_to_struct(body, &request_body, &error)) return failure(error);
  grpc::Status status;
  std::optional<client_api::ServerResponse> response = call(method, request_body, _options.call_deadline, &status);
  // The gRPC status is not passed on; the front end sees only the fixed text.
  if (!response) return failure(no_reply);
  try {
    if (response->code() != 0) {
      // A refusal keeps the service's own code and message. With code 3 and message "busy", the
      // reply is {"code": 3, "message": "busy"}, plus the body when body_on_refusal is set.
      Json reply{{"code", response->code()}, {"message", response->message()}};
      if (body_on_refusal) reply["body"] = body_of(*response);
      return reply;
    }
    Json reply = success();
    reply["body"] = body_of(*response);
    return reply;
  } catch (const std::exception& e) {
    return failure(e.what());
  }
}

Json ClientSession::create_task(const Json& task) {
  Json sent;
  try {
    ClientTask record(task);
    // Set after the record is built, so it replaces an owner sent by the front end.
    record.set("owner", _account_id);
    sent = record.to_json(true);
  } catch (const core::RecordError& e) {
    const std::string message = "Invalid task parameter: " + rendered(task);
    TLOG_ERROR(logged(message));
    // The log line is masked and capped, while the reply below carries the full message and the
    // cause under "details".
    TLOG_ERROR(logged(failure_text(e)));
    Json reply = failure(message);
    reply["body"] = Json{{"details", failure_text(e)}};
    return reply;
  }
  return remote(&client_api::ClientServiceStub::create_task, sent, "Fail to create task", false);
}

Json ClientSession::delete_task(const std::string& task_id) {
  return remote(&client_api::ClientServiceStub::delete_task, Json{{"task_id", task_id}}, "Fail to delete task",
                false);
}

Json ClientSession::control_task(const Json& control_request) {
  Json sent;
  try {
    // Building the record checks the request before anything is sent, and what goes out is the
    // record's own form, not the front end's object.
    sent = core::TaskCommandRequest(control_request).to_json(true);
  } catch (const core::RecordError&) {
    return failure("Wrong request format: " + rendered(control_request));
  }
  // The last argument is true, so a refused command still brings back the body the service sent
  // with it.
  return remote(&client_api::ClientServiceStub::control_task, sent, "Fail to create task", true);
}

Json ClientSession::request_dataset(const Json& request_body) {
  Json sent;
  try {
    sent = core::DatasetRequest(request_body).to_json(true);
  } catch (const core::RecordError&) {
    // The reply quotes the request without credentials and leaves out why the record rejected it;
    // no call is made.
    return failure("Wrong request format: " + rendered(request_body));
  }
  return remote(&client_api::ClientServiceStub::request_dataset, sent, "Fail to create task", true);
}

// ---- local operations

namespace {

// Runs a local operation inside the guard that answers a failure with its description.
template <typename F>
Json guarded(F&& f) {
  try {
    // A lambda passed here must return Json from each of its return statements, or its return type
    // cannot be deduced.
    return f();
  } catch (...) {
    return failure(core::current_failure_text());
  }
}

// Keeps "no result" apart from "nothing found": nullopt becomes null, an empty vector stays an
// empty list.
Json list_or_null(const std::optional<std::vector<Json>>& list) {
  return list ? Json(*list) : Json(nullptr);
}

}  // namespace

Json ClientSession::get_tasks(const std::string& /*filter*/) {
  return guarded([&] {
    // Answered as a failure reply, whereas subscribe_change throws in the same situation.
    if (!_tm) return failure("the session has no task store");
    Json reply = success();
    reply["body"] = list_or_null(_tm->get_task_all());
    return reply;
  });
}

Json ClientSession::get_task_by_id(const std::string& task_id) {
  return guarded([&] {
    if (!_tm) return failure("the session has no task store");
    std::optional<Json> task = _tm->get_task(task_id);
    Json reply = success();
    // A task that was not found is no failure: the code is 0 and the body null, so the caller has
    // to look at the body.
    reply["body"] = task ? *task : Json(nullptr);
    return reply;
  });
}

Json ClientSession::create_dataset(const Json& dataset, const Json& options) {
  return guarded([&] {
    // A dataset that the record rejects throws here, and the guard turns that into the reply.
    core::DatasetNew record(dataset);
    // The owner is the session's account, whatever the front end sent.
    record.set("owner", _account_id);
    std::optional<core::DatasetCreateOptions> create_options;
    // Null, {} and anything that is not an object all count as no options; the manager then
    // receives nullopt.
    if (options.is_object() && !options.empty()) create_options.emplace(options);
    std::optional<core::Dataset> created = _dm->create_dataset(record, create_options);
    if (!created) return failure("Fail to create dataset");
    Json reply = success();
    reply["body"] = created->to_json(true);
    return reply;
  });
}

Json ClientSession::update_dataset(const std::string& dataset_id, const Json& update) {
  // Top-level keys that address id, owner or work_dir as the store reads a key go; nested
  // members of those names stay.
  Json kept = Json::object();
  if (update.is_object()) {
    for (auto it = update.begin(); it != update.end(); ++it) {
      std::string rest;
      // Keys are compared by the member they address, not by their raw text, so another spelling
      // of a protected member is dropped too.
      const std::string member = core::addressed_member(it.key(), &rest);
      if (member == "id" || member == "owner" || member == "work_dir") continue;
      kept[it.key()] = it.value();
    }
  } else {
    // An update that is not an object has no keys to filter and goes to the store unchanged.
    kept = update;
  }
  return guarded([&] {
    // Zero and negative results both count as failure. An update that held only protected keys
    // still reaches the store, as {}, and the store's result decides the reply.
    if (_dm->update_dataset(dataset_id, kept) <= 0) return failure("Fail to update dataset");
    return success();
  });
}

Json ClientSession::delete_dataset(const std::string& dataset_id) {
  return guarded([&] {
    if (_dm->delete_dataset(dataset_id) == 0) return failure("Fail to delete dataset");
    return success();
  });
}

Json ClientSession::get_all_datasets_meta() {
  return guarded([&] {
    Json reply = success();
    reply["body"] = list_or_null(_dm->get_dataset_meta_all());
    return reply;
  });
}

Json ClientSession::get_dataset_meta(const std::string& dataset_id) {
  return guarded([&] {
    std::optional<Json> meta = _dm->get_dataset_meta(dataset_id);
    Json reply = success();
    // As with a single task, missing metadata gives code 0 with a null body.
    reply["body"] = meta ? *meta : Json(nullptr);
    return reply;
  });
}

Json ClientSession::get_dataset_items(const std::string& dataset_id, int64_t start, int64_t count,
                                      bool keep_order) {
  return guarded([&] {
    Json reply = success();
    // The range and order arguments go to the manager unchanged, with no range check here.
    reply["body"] = list_or_null(_dm->get_dataset_items(dataset_id, start, count, keep_order));
    return reply;
  });
}

}  // namespace tolvo::client
