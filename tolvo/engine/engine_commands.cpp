// Command handling: task assignments, task commands and dataset requests from the engine
// manager, each answered by one reply; and the engine operations around its active tasks.
// Every failure is answered in the reply and logged; nothing escapes to the engine thread.
// Log lines and reply messages leave out `credentials` values.
#include <algorithm>

#include "tolvo/core/model/logging_config.h"
#include "tolvo/core/store/redaction.h"
#include "tolvo/wire/struct_json.h"
#include "tolvo/engine/engine.h"

namespace tolvo::engine {

using core::EngineRequestType;
using core::EngineTaskState;
using ngapi::ClientRequestResponse;
using ngapi::ServerRequestResponse;
using Reply = ClientRequestResponse::ClientResponse;

namespace {

// A Struct with its `credentials` values masked; an unconvertible one is left empty.
google::protobuf::Struct redacted_struct(const google::protobuf::Struct& value) {
  // Masking works on JSON, so the value goes from Struct to JSON, is masked there and is turned
  // back into a Struct.
  google::protobuf::Struct out;
  if (auto json = wire::struct_to_json(value)) wire::json_to_struct(core::redact_credentials(*json), &out);
  return out;
}

// The whole message in Protocol Buffers text format (one line), credentials masked.
std::string message_text(const ServerRequestResponse& message) {
  // Only this copy is masked, because the handler still needs the real values of the message.
  ServerRequestResponse copy = message;
  // The case is asked first because request and response share a oneof: mutable_request on a
  // message that holds a response would drop the response and leave an empty request in the text.
  if (copy.has_request() && copy.request().has_request_body())
    *copy.mutable_request()->mutable_request_body() = redacted_struct(copy.request().request_body());
  return copy.ShortDebugString();
}

std::string struct_text(const google::protobuf::Struct& value) { return redacted_struct(value).ShortDebugString(); }

// A body converted to its mapping, as text; the text format when it does not convert.
std::string body_text(const google::protobuf::Struct& body) {
  if (auto json = wire::struct_to_json(body)) return core::redacted_json_text(*json);
  return struct_text(body);
}

// A failed conversion throws, so the handler's catch blocks treat it like a body that its record
// constructor refused.
Json body_json(const google::protobuf::Struct& body) {
  std::string error;
  auto json = wire::struct_to_json(body, &error);
  if (!json) throw std::invalid_argument("request body cannot be converted: " + error);
  return *json;
}

std::string error_description(const std::exception& e) {
  // The first match names the error, so a type derived from another one listed here has to stand
  // before it.
  if (dynamic_cast<const core::ValidationError*>(&e)) return std::string("ValidationError: ") + e.what();
  if (dynamic_cast<const core::RecordError*>(&e)) return std::string("TypeError: ") + e.what();
  if (dynamic_cast<const std::invalid_argument*>(&e)) return std::string("ValueError: ") + e.what();
  return std::string("Exception: ") + e.what();
}

}  // namespace

Reply Engine::_command_handler(const ServerRequestResponse& em_cmd) {
  Reply reply;
  auto* base = reply.mutable_base_response();
  // The reply starts as a failure, so a branch that sets only a message still refuses; success
  // needs a code of 0 set explicitly.
  base->set_code(-1);
  base->set_message("Wrong request received from engine manager(" + message_text(em_cmd) + ")");
  // This makes the body present in the reply even when no field is put into it.
  reply.mutable_body();

  // A response or a message with nothing set ends here. It logs for itself and returns, so the
  // shared log line at the end does not repeat it.
  if (em_cmd.request_response_case() != ServerRequestResponse::kRequest) {
    TLOG_ERROR(base->message());
    return reply;
  }
  const auto& request = em_cmd.request();
  const google::protobuf::Struct& body = request.request_body();
  switch (static_cast<EngineRequestType>(request.request_type())) {
    case EngineRequestType::TASK_ASSIGN: {
      const std::string wrong = "Wrong task properties received from engine manager (" + body_text(body) + ")";
      try {
        // A refusal comes back as a code and message and is passed on as it is; an exception means
        // unusable properties or an unexpected failure and gets the fixed text. That text is then
        // logged twice: here with the error, and at the end as the reply message.
        auto [code, message] = _create_task(core::EngineTaskProperties(body_json(body)));
        base->set_code(int32_t(code));
        base->set_message(message);
      } catch (const std::exception& e) {
        TLOG_ERROR(wrong + " " + error_description(e));
        base->set_code(-1);
        base->set_message(wrong);
      } catch (...) {
        TLOG_ERROR(wrong + " unknown error");
        base->set_code(-1);
        base->set_message(wrong);
      }
      break;
    }
    case EngineRequestType::TASK_COMMAND: {
      // Held in an optional because the command is built inside the try block but used after it.
      std::optional<core::TaskCommandRequest> command;
      try {
        command.emplace(body_json(body));
      } catch (const std::exception&) {
        base->set_message("Wrong task command request received from engine manager (" + body_text(body) + ")");
        TLOG_ERROR(base->message());
        return reply;
      }
      const std::string tid = command->task_id();
      // The shared pointer keeps the task alive during the call, even if the engine takes it off
      // its list meanwhile.
      std::shared_ptr<EngineTask> task = _get_task_from_id(tid);
      if (!task) {
        base->set_message("There is no task with tid (" + tid + ")");
      } else if (command->command() == core::TaskCommand::ABORT) {
        try {
          // The task's own answer goes out. Unlike _abort_task, this does not report ABORTED for a
          // task that stays active, so code 0 alone does not mean that its slot is free.
          auto [code, message] = task->abort();
          base->set_code(int32_t(code));
          base->set_message(message);
        } catch (const std::exception& e) {
          base->set_code(-1);
          base->set_message("abort of task (" + tid + ") failed: " + e.what());
        } catch (...) {
          base->set_code(-1);
          base->set_message("abort of task (" + tid + ") failed");
        }
      } else {
        base->set_message("The command is not supported (" + std::to_string(int(command->command())) + ")");
      }
      break;
    }
    case EngineRequestType::DATASET_REQUEST: {
      // Sets the message but not the code: -1 still stands from the start, unless an answer's code
      // has replaced it, and that branch resets it before calling.
      auto fail = [&](const std::string& error) {
        const std::string text = struct_text(body);
        TLOG_ERROR("Wrong dataset request received from engine manager (" + text + ") err(" + error + ")");
        base->set_message("Data request exception (" + text + "), err(" + error + ")");
      };
      try {
        core::DatasetRequest dataset_request(body_json(body));
        // A request without a task id looks for a task called "None", so it normally gets the
        // answer that there is no such task.
        const std::string tid = dataset_request.task_id().value_or("None");
        std::shared_ptr<EngineTask> task = _get_task_from_id(tid);
        if (!task) {
          base->set_message("There is no task with tid (" + tid + ")");
          break;
        }
        core::DatasetResponse answer = task->request_dataset(dataset_request);
        base->set_code(int32_t(answer.code()));
        base->set_message(answer.message());
        // An answer whose body is no object leaves the reply body empty and keeps its code and
        // message.
        if (answer.body().is_object()) {
          google::protobuf::Struct merged;
          std::string error;
          if (!wire::json_to_struct(answer.body(), &merged, &error)) {
            // No partial body goes out, and no success without its body.
            base->set_code(-1);
            fail(error);
          } else {
            for (const auto& [k, v] : merged.fields()) (*reply.mutable_body()->mutable_fields())[k] = v;
          }
        }
      } catch (const std::exception& e) {
        fail(e.what());
      } catch (...) {
        fail("unknown error");
      }
      break;
    }
    default:
      base->set_message("Wrong request received from engine manager (" + message_text(em_cmd) + ")");
      break;
  }
  // The shared log line for refusals; a reply with code 0 logs nothing here.
  if (base->code() != 0) TLOG_ERROR(base->message());
  return reply;
}

std::pair<int64_t, std::string> Engine::_create_task(const core::EngineTaskProperties& task_properties) {
  // With false this joins only workers whose work is done, so a new assignment does not wait for a
  // running one.
  _reap_ended_tasks(false);
  {
    std::lock_guard lock(_state_sync_mutex);
    // The slot is only checked here and taken after the factory has succeeded, so a failed
    // creation has nothing to give back. This relies on assignments coming one at a time. The lock
    // is released in between, since the factory receives the engine and may call methods that take
    // it.
    if (_state.free_slots() <= 0) return {-1, "No free slots for new task"};
  }
  const std::string schema_id = task_properties.schema_id();
  const TaskSchemaEntry* schema = nullptr;
  for (const auto& s : _schemas) {
    // The first entry with the id decides, even if its factory is empty; a later entry with the
    // same id is not tried. An entry without an id matches nothing.
    if (s.id && *s.id == schema_id) {
      schema = &s;
      break;
    }
  }
  if (!schema || !schema->task_type) return {-1, "No schema found for schema_id: " + schema_id};

  std::shared_ptr<EngineTask> task;
  try {
    task = schema->task_type(task_properties, *this);
  } catch (const EngineException& e) {
    TLOG_ERROR("Failed to create task: " + e.message);
    return {int64_t(e.code), e.message};
  }
  if (!task) throw std::runtime_error("the task type built no task");

  {
    std::lock_guard lock(_state_sync_mutex);
    // List and slot count change under one lock, so readers see them agree, and before the start,
    // so the task can be found once its work runs.
    _tasks.push_back(task);
    _state.set_free_slots(_state.free_slots() - 1);
  }
  try {
    _db_task_collection->insert_one(task->properties().to_json(true));
  } catch (const std::exception& e) {
    // A failed insert does not stop the task: it keeps its slot and is started without its
    // document.
    TLOG_ERROR("task " + task->id() + " could not be recorded: " + e.what());
  }
  // Set after the insert and before the start, so changes reported by the work come after the
  // document they apply to.
  task->_ready = true;
  task->start();
  return {0, "OK"};
}

std::shared_ptr<EngineTask> Engine::_get_task_from_id(const std::string& tid) {
  std::lock_guard lock(_state_sync_mutex);
  // The search runs from the oldest task, so with a repeated id the older one is found.
  for (const auto& t : _tasks)
    if (t->id() == tid) return t;
  return nullptr;
}

std::pair<int64_t, std::string> Engine::_abort_task(const std::string& tid) {
  std::pair<int64_t, std::string> result{-1, "invalid task ID: " + tid};
  std::shared_ptr<EngineTask> task = _get_task_from_id(tid);
  if (!task) {
    TLOG_ERROR("Invalid task id is passed: " + tid);
    return result;
  }
  // A failed abort only changes the result; control still reaches the report below, so the slot is
  // freed in that case too.
  try {
    result = task->abort();
  } catch (const std::exception& e) {
    result = {-1, std::string("abort failed: ") + e.what()};
  } catch (...) {
    result = {-1, "abort failed"};
  }
  // A task that did not end itself is reported ABORTED, so its slot is freed once and the
  // service and the store hear of it.
  _report_if_active(*task, EngineTaskState::ABORTED);
  // This is the answer of the abort call, which can be -1 although the task has just been reported
  // ABORTED.
  return result;
}

}  // namespace tolvo::engine
