// delete_task and abort_task over a real task store: the answers for each stored state, invalid
// documents, and which folder goes.
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>

#include "tolvo/core/manager/manager_test_support.h"

namespace tolvo::core::testing {
namespace {

namespace fs = std::filesystem;

// A well-formed task id (25 decimal digits).
std::string tid(int n) { return "9" + std::string(21, '0') + std::to_string(100 + n); }

class TaskDeletionTest : public ManagerFixture {
 public:
  void SetUp() override {
    ManagerFixture::SetUp();
    build_managers();
  }
  fs::path task_dir() { return fs::path(tm->work_dir()); }
  // A stored task with its folder (holding a file) and the engine id "e1".
  std::string seed_task(int n, TaskState state, Json extra = Json::object()) {
    const std::string id = tid(n);
    extra["engine_id"] = "e1";
    extra["work_dir"] = (task_dir() / id).string();
    seed_tasks({task_doc(id, state, "schema_a", extra)});
    make_folder(id);
    return id;
  }
  void make_folder(const std::string& name) {
    fs::create_directories(task_dir() / name / "out");
    std::ofstream(task_dir() / name / "out" / "result.txt") << "r";
  }
};

TEST_F(TaskDeletionTest, AnswersForEachStoredState) {
  struct Row {
    TaskState state;
    CodeMessage abort;
  };
  const CodeMessage not_running{-1, "task is not running or paused state"};
  // No engine "e1" is registered: the states that are aborted stop at the engine lookup.
  const Row rows[] = {
      {TaskState::RUNNING, {-1, "engine not found"}},  {TaskState::PAUSED, {-1, "engine not found"}},
      {TaskState::PAUSING, not_running},               {TaskState::RESUMING, not_running},
      {TaskState::SUSPENDING, not_running},            {TaskState::RESTORING, not_running},
      {TaskState::QUEUING, not_running},               {TaskState::WAITING_FOR_DATASET, not_running},
      {TaskState::ASSIGNING, not_running},             {TaskState::FINISHED, not_running},
      {TaskState::ABORTED, not_running},               {TaskState::ABORTING, not_running},
      {TaskState::CREATING, not_running},              {TaskState::CORRUPTED, not_running},
  };
  int n = 0;
  for (const Row& row : rows) {
    const std::string id = seed_task(n++, row.state);
    SCOPED_TRACE(enum_text(row.state));
    EXPECT_EQ(tm->abort_task(id), row.abort);
    EXPECT_EQ(stored_state(id), static_cast<int>(row.state));  // abort wrote nothing
    EXPECT_EQ(tm->delete_task(id), (CodeMessage{0, "success to delete task"}));
    EXPECT_EQ(tm->get_task_by_id(id), std::nullopt);
    EXPECT_FALSE(fs::exists(task_dir() / id));
    EXPECT_EQ(tm->delete_task(id), (CodeMessage{-1, "task not found"}));
  }
}

TEST_F(TaskDeletionTest, UnknownAndInvalidDocuments) {
  {
    LogCapture logs;
    EXPECT_EQ(tm->delete_task(tid(1)), (CodeMessage{-1, "task not found"}));
    EXPECT_TRUE(logs.messages().empty());
    EXPECT_EQ(tm->abort_task(tid(1)), (CodeMessage{-1, "invalid task properties"}));
    ASSERT_EQ(logs.messages().size(), 1u);
    EXPECT_THAT(logs.messages()[0], ::testing::HasSubstr("Invalid task properties: "));
  }
  // No state, and a schema id that is too short: neither makes a task record.
  const std::string no_state = tid(2), short_schema = tid(3);
  seed_tasks({Json{{"id", no_state}, {"schema_id", "schema_a"}, {"work_dir", (task_dir() / no_state).string()}},
              task_doc(short_schema, TaskState::RUNNING, "short")});
  make_folder(no_state);
  make_folder(short_schema);
  for (const std::string& id : {no_state, short_schema}) {
    LogCapture logs;
    EXPECT_EQ(tm->abort_task(id), (CodeMessage{-1, "invalid task properties"}));
    EXPECT_EQ(tm->delete_task(id), (CodeMessage{0, "success to delete task"}));
    EXPECT_EQ(tm->get_task_by_id(id), std::nullopt);
    EXPECT_FALSE(fs::exists(task_dir() / id));
    int invalid = 0;
    for (const auto& m : logs.messages()) invalid += m.find("Invalid task properties: ") != std::string::npos;
    EXPECT_EQ(invalid, 2);
  }
}

TEST_F(TaskDeletionTest, OnlyTheTasksOwnFolderIsRemoved) {
  // An id that is no task id: the document goes, no folder is touched.
  fs::create_directories(task_dir().parent_path() / "x");
  seed_tasks({task_doc("../x", TaskState::FINISHED, "schema_a", {{"work_dir", (task_dir() / "../x").string()}})});
  {
    LogCapture logs;
    EXPECT_EQ(tm->delete_task("../x"), (CodeMessage{0, "success to delete task"}));
    EXPECT_TRUE(contains_message(logs.messages(), "task folder not removed: id ../x is not a task id"));
  }
  EXPECT_EQ(tm->get_task_by_id("../x"), std::nullopt);
  EXPECT_TRUE(fs::is_directory(task_dir().parent_path() / "x"));

  // A document naming another task's folder: only its own goes, the mismatch is logged.
  const std::string other = seed_task(1, TaskState::FINISHED);
  const std::string id = seed_task(2, TaskState::FINISHED);
  tasks_store->update_one(Json{{"id", id}}, Json{{"$set", {{"work_dir", (task_dir() / other).string()}}}});
  {
    LogCapture logs;
    EXPECT_EQ(tm->delete_task(id), (CodeMessage{0, "success to delete task"}));
    EXPECT_TRUE(contains_message(logs.messages(), "which is not its own folder"));
  }
  EXPECT_FALSE(fs::exists(task_dir() / id));
  EXPECT_TRUE(fs::exists(task_dir() / other / "out" / "result.txt"));

  // A symbolic link in the folder's place is not followed.
  const std::string linked = tid(3);
  seed_tasks({task_doc(linked, TaskState::FINISHED)});
  fs::create_directory_symlink(task_dir() / other, task_dir() / linked);
  {
    LogCapture logs;
    EXPECT_EQ(tm->delete_task(linked), (CodeMessage{0, "success to delete task"}));
    EXPECT_TRUE(contains_message(logs.messages(), "is a symbolic link"));
  }
  EXPECT_TRUE(fs::exists(task_dir() / other / "out" / "result.txt"));
}

TEST_F(TaskDeletionTest, FolderAlreadyGoneAndStoreFailure) {
  const std::string gone = seed_task(1, TaskState::FINISHED);
  fs::remove_all(task_dir() / gone);
  {
    LogCapture logs;
    EXPECT_EQ(tm->delete_task(gone), (CodeMessage{0, "success to delete task"}));
    EXPECT_TRUE(contains_message(logs.messages(), "is already gone"));
  }
  EXPECT_EQ(tm->get_task_by_id(gone), std::nullopt);

  // The store deletes nothing: the folder stays.
  const std::string kept = seed_task(2, TaskState::QUEUING);
  tasks_store->fail_deletes = true;
  EXPECT_EQ(tm->delete_task(kept), (CodeMessage{-1, "failed to delete task from database"}));
  EXPECT_TRUE(fs::exists(task_dir() / kept / "out" / "result.txt"));
  tasks_store->fail_deletes = false;
  EXPECT_EQ(tm->delete_task(kept), (CodeMessage{0, "success to delete task"}));
}

TEST_F(TaskDeletionTest, QueuedAndParkedTasksStayUntilTheSchedulerDropsThem) {
  const std::string queued = tid(1), parked = tid(2);
  queue_task(task_doc(queued, TaskState::QUEUING));
  park_task(task_doc(parked, TaskState::WAITING_FOR_DATASET));
  EXPECT_EQ(tm->delete_task(queued), (CodeMessage{0, "success to delete task"}));
  EXPECT_EQ(tm->delete_task(parked), (CodeMessage{0, "success to delete task"}));
  EXPECT_THAT(queue_ids("schema_a"), ::testing::ElementsAre(queued));
  EXPECT_THAT(waiting_ids(), ::testing::ElementsAre(parked));
  // The first pass drops the queued one and releases the parked one (no inputs); the next drops it.
  tm->_schedule_pass();
  EXPECT_TRUE(waiting_ids().empty());
  EXPECT_THAT(queue_ids("schema_a"), ::testing::ElementsAre(parked));
  tm->_schedule_pass();
  EXPECT_TRUE(queue_ids("schema_a").empty());
  EXPECT_TRUE(tm->get_task_all().empty());
}

}  // namespace
}  // namespace tolvo::core::testing
