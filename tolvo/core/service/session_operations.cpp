// The task and dataset operations of a session. They reach the service's task manager and engine
// manager and pass their answers on; the ownership checks come first, so that a session never
// acts on another account's task or dataset.
#include <filesystem>

#include "tolvo/core/manager/task_manager.h"
#include "tolvo/core/model/logging_config.h"
#include "tolvo/core/service/failure_text.h"
#include "tolvo/core/service/service_manager.h"
#include "tolvo/core/service/session_manager.h"
#include "tolvo/core/store/redaction.h"
#include "tolvo/core/util/log_quote.h"

namespace tolvo::core {

namespace {

bool lists_text(const Json& list, const std::string& text) {
  if (!list.is_array()) return false;
  for (const Json& entry : list)
    if (entry.is_string() && entry.get<std::string>() == text) return true;
  return false;
}

bool owned_by(const Json& document, const std::string& account_id) {
  const auto it = document.find("owner");
  return it != document.end() && it->is_string() && it->get<std::string>() == account_id;
}

}  // namespace

std::optional<bool> Session::_owns_task(const std::string& task_id) const {
  const std::optional<Json> doc = _sm.service_manager().task_manager().get_task_by_id(task_id);
  if (!doc) return std::nullopt;
  return owned_by(*doc, _account_id);
}

bool Session::_may_read_dataset(const Json& meta) const {
  if (!meta.is_object()) return false;
  if (owned_by(meta, _account_id)) return true;
  for (const char* list : {"viewer", "viewers"}) {
    const auto it = meta.find(list);
    if (it != meta.end() && lists_text(*it, _account_id)) return true;
  }
  return false;
}

bool Session::_may_use_dataset(const std::string& dataset_id) const {
  const std::optional<Json> meta = _sm.service_manager().dataset_manager().get_dataset_meta(dataset_id);
  return !meta || _may_read_dataset(*meta);
}

std::optional<client::ClientTask> Session::create_task(const client::ClientTask& task) {
  std::optional<TaskPropertiesNew> new_task;
  try {
    new_task.emplace(task.to_json(true));
  } catch (const RecordError& e) {
    TLOG_ERROR("Invalid task request info: " + cap_log_quote(log_text_without_credentials(task.to_json(true))));
    TLOG_ERROR(cap_log_quote(failure_text(e)));
    return std::nullopt;
  }
  new_task->set("owner", _account_id);

  ServiceManager& service = _sm.service_manager();
  for (const std::vector<std::string>& ids : {new_task->dataset_in(), new_task->dataset_out()}) {
    for (const std::string& dataset_id : ids) {
      if (!_may_use_dataset(dataset_id)) {
        TLOG_ERROR("Dataset " + cap_log_quote(dataset_id) + " is not shared with account " + _account_id +
                   ", the task is not created");
        return std::nullopt;
      }
    }
  }

  const std::shared_ptr<Task> created = service.task_manager().create_task(*new_task);
  if (!created) return std::nullopt;
  Json properties = created->properties().to_json(true);
  // An unassigned task has a null engine id, which the null-free form leaves out; ClientTask
  // would then show its default, an empty text. Given, the id is removed like the folder.
  properties.emplace("engine_id", "");
  try {
    return client::ClientTask(properties);
  } catch (const RecordError& e) {
    TLOG_ERROR("Invalid task created info: " + cap_log_quote(log_text_without_credentials(properties)));
    TLOG_ERROR(cap_log_quote(failure_text(e)));
    return std::nullopt;
  }
}

CodeMessage Session::delete_task(const std::string& task_id) {
  if (_owns_task(task_id) == false) return {-1, "task not found"};
  try {
    return _sm.service_manager().task_manager().delete_task(task_id);
  } catch (const std::filesystem::filesystem_error& e) {
    // The document is gone by then; the folder stays behind.
    TLOG_ERROR("Task " + cap_log_quote(task_id) + " was deleted but its folder could not be removed: " +
               cap_log_quote(failure_text(e)));
    return {-1, "failed to remove task folder"};
  }
}

CodeMessage Session::control_task(const TaskCommandRequest& control) {
  if (control.command() != TaskCommand::ABORT) return {-1, "Unsupported command"};
  if (_owns_task(control.task_id()) == false) return {-1, "invalid task properties"};
  return _sm.service_manager().task_manager().abort_task(control.task_id());
}

DatasetResponse Session::request_dataset(const DatasetRequest& request) {
  ServiceManager& service = _sm.service_manager();
  const std::optional<Json> meta = service.dataset_manager().get_dataset_meta(request.dataset_id());
  bool foreign = meta && !_may_read_dataset(*meta);
  // The task the request reaches: the one it names, else the dataset's origin.
  std::optional<std::string> task_id = request.task_id();
  if ((!task_id || task_id->empty()) && meta) {
    const auto origin = meta->find("origin");
    if (origin != meta->end() && origin->is_string()) task_id = origin->get<std::string>();
  }
  if (!foreign && task_id && !task_id->empty()) foreign = _owns_task(*task_id) == false;
  if (foreign) {
    TLOG_WARNING("Dataset request for dataset " + cap_log_quote(request.dataset_id()) +
                 " of another account is refused");
    return DatasetResponse(
        Json{{"code", -1}, {"message", "Engine  is not online or invalid."}, {"body", Json::object()}});
  }
  return service.engine_manager().request_dataset(request);
}

}  // namespace tolvo::core
