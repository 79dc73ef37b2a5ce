// TaskManager::create_task: a new task is checked by its schema (in the Python worker), given
// its id and folder, stored, and then parked for its input datasets or queued.
#include <chrono>
#include <exception>
#include <filesystem>
#include <system_error>

#include <google/protobuf/struct.pb.h>

#include "tolvo/core/dataset/dataset_manager.h"
#include "tolvo/core/manager/schema_runner.h"
#include "tolvo/core/manager/task_manager.h"
#include "tolvo/core/model/dataset_records.h"
#include "tolvo/core/model/logging_config.h"
#include "tolvo/core/util/uuid.h"
#include "tolvo/wire/struct_json.h"

namespace tolvo::core {
namespace {

namespace fs = std::filesystem;

bool is_complete(const Json& dataset) {
  auto it = dataset.find("state");
  return it != dataset.end() && it->is_number() &&
         it->get<double>() == static_cast<double>(static_cast<int>(DatasetState::COMPLETE));
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The folder is new (its name is a fresh id) and still empty: remove only that.
void remove_task_folder(const fs::path& folder) {
  std::error_code ec;
  fs::remove(folder, ec);
}

}  // namespace

std::shared_ptr<Task> TaskManager::create_task(TaskPropertiesNew option) {
  // Steps 1 to 3: the schema.
  bool ready = true;
  const std::string schema_id = option.schema_id();
  std::optional<std::string> text = schema_id.empty() ? std::nullopt : task_schema(schema_id);
  if (!text || text->empty()) {
    TLOG_ERROR("Invalid schema id: " + schema_id);
    return nullptr;
  }

  // Steps 4 to 10, run as one request in the schema worker; the input datasets are read first.
  std::vector<Json> inputs;
  for (const std::string& ds_id : option.dataset_in()) {
    std::optional<Json> meta = _dm ? _dm->get_dataset_meta(ds_id) : std::nullopt;
    if (!meta) continue;  // a dataset that does not exist neither blocks nor appears
    if (!is_complete(*meta)) ready = false;
    inputs.push_back(std::move(*meta));
  }
  SchemaCheck check = _schema_runner->check_task(*text, inputs, option.para());
  switch (check.outcome) {
    case SchemaOutcome::OK:
      break;
    case SchemaOutcome::SYNTAX_ERROR:
      TLOG_ERROR("Invalid schema string " + check.error);
      return nullptr;
    case SchemaOutcome::VALUE_ERROR:
      TLOG_ERROR("Invalid task properties: " + check.error);
      return nullptr;
    case SchemaOutcome::OTHER_ERROR:
      throw TaskSchemaError(check.error);
    case SchemaOutcome::FAILED:
      TLOG_ERROR("Failed to create task: " + check.error);
      return nullptr;
  }

  // Step 11: the identity.
  std::optional<Uuid> uuid = uuid4();
  if (!uuid) {
    TLOG_ERROR("Failed to create task: no random bytes for the task id");
    return nullptr;
  }
  const std::string id = uuid->decimal();
  option.set_id(id);
  option.set_state(TaskState::NONE);
  option.set_time_created(now_seconds());

  // Step 12: the folder. A failure to create it is not handled here.
  const fs::path folder = fs::path(_work_dir) / id;
  if (!fs::is_directory(folder)) fs::create_directories(folder);
  option.set_work_dir(folder.string());

  // Step 13: the task, and one conversion of its engine copy to the wire form, so that a task
  // the scheduler could never send is refused now.
  std::shared_ptr<Task> task;
  try {
    task = std::make_shared<Task>(option, this);
    google::protobuf::Struct wire;
    std::string error;
    if (!wire::json_to_struct(task->properties_engine().to_json(true), &wire, &error)) {
      throw std::invalid_argument(error);
    }
  } catch (const std::exception& e) {
    TLOG_ERROR(std::string("Failed to create task: ") + e.what());
    remove_task_folder(folder);
    return nullptr;
  }

  // Steps 14 and 15: stored first; a document the store refuses leaves nothing behind.
  const bool park = !ready && option.complete_dataset_in();
  if (park) task->_set_state_unrecorded(TaskState::WAITING_FOR_DATASET);
  bool stored = false;
  std::string why = "the task document could not be stored";
  try {
    stored = _task_collection->insert_one(task->properties().to_json(true));
  } catch (const std::exception& e) {
    why += std::string(": ") + e.what();
  }
  if (!stored) {
    TLOG_ERROR("Failed to create task: " + why);
    remove_task_folder(folder);
    return nullptr;
  }
  if (park) {
    _park_task(task);
    return task;
  }
  // The QUEUING write is checked here rather than through the state setter: a task whose stored
  // state stayed NONE would be skipped by the reload at the next start, so a creation whose
  // write fails is undone and refused.
  int64_t changed = -1;
  std::string queuing_error;
  try {
    changed = _task_collection->update_one(Json{{"id", id}},
                                           Json{{"$set", {{"state", static_cast<int>(TaskState::QUEUING)}}}});
  } catch (const std::exception& e) {
    queuing_error = std::string(": ") + e.what();
  }
  if (changed != 1) {
    TLOG_ERROR("Failed to create task: the task could not be stored as queuing" + queuing_error);
    try {
      if (_task_collection->delete_one(Json{{"id", id}}) < 0) TLOG_ERROR("Failed to remove the document of task " + id);
    } catch (const std::exception& e) {
      TLOG_ERROR("Failed to remove the document of task " + id + ": " + e.what());
    }
    remove_task_folder(folder);
    return nullptr;
  }
  task->_set_state_unrecorded(TaskState::QUEUING);
  _enqueue_task(task);
  return task;
}

}  // namespace tolvo::core
