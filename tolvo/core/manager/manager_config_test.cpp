/*
 * Checks the settings records in two ways: a table of inputs with the expected JSON or the field
 * that must fail, and records written to JSON and read back. The table covers parsing and
 * validation, while the second test also goes through the setters and typed getters. Both compare
 * a full form, which shows null fields, and a null-free form, which omits them.
 */
#include "tolvo/core/manager/manager_config.h"

#include "tolvo/core/model/record_cases_test.h"

namespace tolvo::core {
namespace {

using testing_records::build;
using testing_records::RecordCase;

// A row gives either the expected JSON text or the path of the field at fault. Some rows state
// just the null-free form.
TEST(ManagerConfig, Table) {
  // Unknown keys vanish at both levels: `db_config` and `extra` of task_store_mapping are in
  // neither expected form. A fault inside a store is reported by its dotted path, as
  // database.collection, but a store that is plain text fails as database itself. An empty view
  // stays in the null-free form, while a null view is dropped from it.
  const std::vector<RecordCase> cases = {
      {.name = "task_empty", .build = build<TaskManagerConfig>, .input = Json::object(),
       .full = R"({"work_dir":"","database":null})", .null_free = R"({"work_dir":""})"},
      {.name = "task_store_mapping", .build = build<TaskManagerConfig>,
       .input = Json::parse(R"({"work_dir": "/w/tasks", "db_config": 1,
                                "database": {"name": "/w/t.db", "collection": "tasks", "extra": 2}})"),
       .full = R"({"work_dir":"/w/tasks","database":{"name":"/w/t.db","collection":"tasks","view":null}})",
       .null_free = R"({"work_dir":"/w/tasks","database":{"name":"/w/t.db","collection":"tasks"}})"},
      {.name = "task_store_without_collection", .build = build<TaskManagerConfig>,
       .input = Json::parse(R"({"database": {"name": "/w/t.db"}})"), .error = "database.collection"},
      {.name = "task_store_not_mapping", .build = build<TaskManagerConfig>,
       .input = Json::parse(R"({"database": "tasks"})"), .error = "database"},
      {.name = "task_work_dir_not_text", .build = build<TaskManagerConfig>,
       .input = Json::parse(R"({"work_dir": 3})"), .error = "work_dir"},
      {.name = "dataset_empty", .build = build<DatasetManagerConfig>, .input = Json::object(),
       .full = R"({"work_dir":"","database_ds":null,"database_item":null})", .null_free = R"({"work_dir":""})"},
      {.name = "dataset_views", .build = build<DatasetManagerConfig>,
       .input = Json::parse(R"({"work_dir": "/w/datasets",
                                "database_ds": {"name": "d.db", "collection": "datasets", "view": "a_dataset"},
                                "database_item": {"name": "d.db", "collection": "data_items", "view": ""}})"),
       .null_free = R"({"work_dir":"/w/datasets","database_ds":{"name":"d.db","collection":"datasets",)"
                    R"("view":"a_dataset"},"database_item":{"name":"d.db","collection":"data_items","view":""}})"},
      {.name = "dataset_item_null_view", .build = build<DatasetManagerConfig>,
       .input = Json::parse(R"({"database_item": {"name": "d.db", "collection": "data_items", "view": null}})"),
       .null_free = R"({"work_dir":"","database_item":{"name":"d.db","collection":"data_items"}})"},
      {.name = "dataset_store_without_name", .build = build<DatasetManagerConfig>,
       .input = Json::parse(R"({"database_ds": {"collection": "datasets"}})"), .error = "database_ds.name"},
  };
  for (const auto& c : cases) testing_records::check_case(c);
}

// What the session service writes and the bridge reads: the null-free form read back gives the same
// values, a null view stays null and an empty one stays empty.
TEST(ManagerConfig, RoundTripAndAssignment) {
  // Starts with an empty view, so that the later change to acc_task can be told from the starting
  // value.
  DatabaseConfig store(Json{{"name", "/w/tolvo_database.db"}, {"collection", "tasks"}, {"view", ""}});
  TaskManagerConfig task;
  task.set_work_dir("/w/tasks");
  task.set_database(store);
  // The getter answers by value, so the changed store is assigned back instead of being expected
  // to reach the task by itself.
  DatabaseConfig narrowed = *task.database();
  narrowed.set("view", "acc_task");
  task.set_database(narrowed);
  // Passing true asks for the null-free form, so fields left out of it must come back through
  // their defaults.
  TaskManagerConfig task_back(task.to_json(true));
  EXPECT_EQ(task_back.work_dir(), "/w/tasks");
  EXPECT_EQ(task_back.database()->view(), "acc_task");
  // Comparing the full forms also covers the fields that are not read by name above.
  EXPECT_EQ(task_back.to_json(), task.to_json());

  // One store has no view key and the other an empty view, the two cases that must not merge on
  // the way.
  DatasetManagerConfig ds(Json::parse(R"({"work_dir": "/w/datasets",
      "database_ds": {"name": "d.db", "collection": "datasets"},
      "database_item": {"name": "d.db", "collection": "data_items", "view": ""}})"));
  DatasetManagerConfig ds_back(ds.to_json(true));
  EXPECT_EQ(ds_back.database_ds()->view(), std::nullopt);
  // The expected value is a present but empty text, which is not equal to the nullopt of the line
  // before.
  EXPECT_EQ(ds_back.database_item()->view(), std::optional<std::string>(""));
  EXPECT_EQ(ds_back.to_json(), ds.to_json());
  // A record built from nothing has no store, although its table does list the field.
  EXPECT_FALSE(TaskManagerConfig().database().has_value());
}

}  // namespace
}  // namespace tolvo::core
