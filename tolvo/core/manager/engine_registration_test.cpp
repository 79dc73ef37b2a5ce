/*
 * Registers and unregisters engines through EngineManager and checks what that leaves behind: the
 * engine's folder with its config.json, the stored document, the manager's list of engines, the
 * task manager's schema table and the captured log. The fixture builds the managers and attaches
 * them to each other before a test starts, because registration is refused without them. The tests
 * write small schema files into a temporary folder, pass their paths to register_engine and then
 * compare those places with each other. One group covers files that are merely skipped, another
 * covers failures that end the whole registration.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "tolvo/core/manager/manager_test_support.h"
#include "tolvo/core/manager/schema_runner.h"
#include "tolvo/core/manager/schema_test_support.h"
#include "tolvo/core/model/engine_configuration.h"
#include "tolvo/core/store/store_test_support.h"
#include "tolvo/core/util/base64.h"
#include "tolvo/core/util/temp_dir_test_support.h"
#include "tolvo/core/util/token.h"

namespace tolvo::core {
namespace {

namespace fs = std::filesystem;

// The layout of config.json, with the engine's id, credential, folder and token masked.
const char* const kGoldenConfig = R"({
    "registration": {
        "server_addr": "localhost",
        "server_port": 20086,
        "credential": "<CREDENTIAL>",
        "assigned_id": "<ID>"
    },
    "work_dir": "<WORK_DIR>",
    "access": "<TOKEN>",
    "task_schemas": [
        "tolvo_demo_steps",
        "second_schema"
    ]
})";

// Binary mode keeps the bytes as they are on disk, so the comparison with the golden text is
// exact. A file that cannot be opened gives an empty string.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The search goes on behind the inserted text, so a replacement that contains the searched text
// cannot loop. An empty `from` changes nothing; find would otherwise match it at each position and
// the loop would keep inserting.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); !from.empty() && at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

class EngineRegistrationTest : public testing::ManagerFixture {
 public:
  void SetUp() override {
    ManagerFixture::SetUp();
    build_managers();
    // Registration needs both managers: one that was never attached throws a logic_error, as
    // FailuresThatEndRegistration checks with its own manager.
    em->_attach(tm.get(), dm.get());
  }

  // Binary mode keeps the line endings of the text, which the newline check relies on. The
  // temporary stream is closed at the end of its statement, so the content is on disk before the
  // path is returned. A second call with the same name overwrites the file.
  std::string write_schema(const std::string& name, const std::string& text) {
    std::string path = tmp.file(name);
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  size_t engine_folders() {
    // The root folder may not exist before the first registration, and directory_iterator throws
    // on a missing path, so a missing root counts as zero engines.
    if (!fs::exists(tmp.file("engines"))) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(tmp.file("engines")), fs::directory_iterator()));
  }
  std::vector<Json> engine_docs() {
    std::optional<std::vector<Json>> docs = engines_store->find_many();
    return docs ? *docs : std::vector<Json>();
  }
  // The id of the only registered engine.
  std::string only_engine_id() {
    auto list = em->engines();
    // This expectation does not stop the test. With an empty list the caller gets an empty id and
    // goes on, which is why the first test asserts the id's length before it builds a path from
    // it.
    EXPECT_EQ(list->size(), 1u);
    return list->empty() ? std::string() : list->front()->id();
  }
  static bool has_line(testing::SchemaLogCapture& log, const std::string& start) {
    // A search backwards from position 0 can only match at the very start, so this is a prefix
    // test: a message that holds the text further on does not count.
    for (const std::string& m : log.messages())
      if (m.rfind(start, 0) == 0) return true;
    return false;
  }

  // Holds all three line endings, CR LF, a lone CR and LF, and one character outside ASCII. The
  // stored text must have LF everywhere and the character unchanged.
  const std::string second_schema = "id = 'second_schema'\r\nname = 'Second'\rdescription = 'K\u00e4rnten'\n";
};

TEST_F(EngineRegistrationTest, ConfigFileTokenDocumentAndSchemaTable) {
  testing::SchemaLogCapture log;
  const std::string demo = testing::demo_schema_path();
  em->register_engine(std::nullopt, {demo, write_schema("second.py", second_schema)});
  const std::string id = only_engine_id();
  ASSERT_EQ(id.size(), 32u);
  // config.json is expected to name its folder by absolute path, so the path is made absolute
  // before it is compared and masked.
  const fs::path folder = fs::absolute(fs::path(tmp.file("engines")) / id);
  ASSERT_TRUE(fs::is_directory(folder));

  // config.json: the golden layout, readable by its owner only.
  const fs::path config_path = folder / "config.json";
  std::string text = read_text(config_path);
  Json config = Json::parse(text);
  const std::string credential = config["registration"]["credential"];
  const std::string token = config["access"];
  EXPECT_EQ(config["registration"]["assigned_id"], id);
  EXPECT_EQ(config["work_dir"], folder.string());
  EXPECT_EQ(credential.size(), 64u);
  EXPECT_EQ(credential.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The folder's path ends with the engine id, so it has to be masked first. With the id masked
  // first, the path in the text would end in <ID>, would no longer match the folder and the golden
  // comparison would fail.
  replace_all(text, folder.string(), "<WORK_DIR>");
  replace_all(text, credential, "<CREDENTIAL>");
  replace_all(text, token, "<TOKEN>");
  replace_all(text, id, "<ID>");
  EXPECT_EQ(text, kGoldenConfig);
  struct stat st {};
  ASSERT_EQ(stat(config_path.c_str(), &st), 0);
  // The mask 0777 drops the file type bits that st_mode also carries. 0600 means read and write
  // for the owner and nothing for group and others, which matters because the file holds the
  // credential and the token in plain text.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The token opens with the engine id to the access record of the managers' stores.
  OpenedAccess opened = open_access(token, id);
  ASSERT_TRUE(opened) << opened.error;
  const DatasetDatabaseNames names = dm->database_names();
  // The expected names are asked from the running managers, so the token is checked against the
  // stores in use and not against fixed names.
  Json expected_access = {
      {"task_db", {{"name", tm->database_name().first}, {"collection", tm->database_name().second}}},
      {"dataset_db", {{"name", names.datasets.first}, {"collection", names.datasets.second}}},
      {"item_db", {{"name", names.items.first}, {"collection", names.items.second}}},
      {"dm_work_dir", names.work_dir}};
  EXPECT_EQ(opened.access->to_json(), expected_access);

  // The document: the schemas in base64 and the credential's digest only.
  std::vector<Json> docs = engine_docs();
  ASSERT_EQ(docs.size(), 1u);
  Json doc = docs[0];
  // The keys are gathered in the order in which the document yields them, so the comparison covers
  // the order as well as the set. That order is not alphabetical: credential_sha256 comes last.
  std::vector<std::string> keys;
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "mode", "task_schemas", "credential_sha256"}));
  EXPECT_EQ(doc["id"], id);
  EXPECT_EQ(doc["mode"], "active");
  EXPECT_EQ(doc["credential_sha256"], sha256_hex(credential));
  // Searching the whole serialised document shows that the plain credential is in none of its
  // fields, not just absent from the digest field.
  EXPECT_EQ(doc.dump().find(credential), std::string::npos);
  // The same schema as second_schema after newline conversion: CR LF and the lone CR have each
  // become a single LF.
  const std::string lf_second = "id = 'second_schema'\nname = 'Second'\ndescription = 'K\u00e4rnten'\n";
  EXPECT_EQ(base64_decode(doc["task_schemas"]["tolvo_demo_steps"].get<std::string>()), testing::demo_schema_text());
  EXPECT_EQ(base64_decode(doc["task_schemas"]["second_schema"].get<std::string>()), lf_second);

  // The schema table now, and after a restart from the stored documents.
  EXPECT_EQ(tm->task_schema("second_schema"), lf_second);
  // Both managers are dropped and built again over the same stores, so whatever they know
  // afterwards was read from the stored documents. The new pair is not attached here; the checks
  // that follow only look things up.
  tm.reset();
  em.reset();
  build_managers();
  EXPECT_EQ(tm->task_schema("tolvo_demo_steps"), testing::demo_schema_text());
  EXPECT_EQ(tm->task_schema("second_schema"), lf_second);
  ASSERT_TRUE(em->_get_engine(id));
  EXPECT_EQ(em->_get_engine(id)->credential_sha256(), sha256_hex(credential));

  // Every line of a registration, in order.
  std::vector<std::string> lines;
  // The capture has been running since before the registration and also spans the restart, so the
  // exact comparison below fails on an extra line from either. Lines that begin with "task schema
  // output" are left out.
  for (const std::string& m : log.messages())
    if (m.rfind("task schema output", 0) != 0) lines.push_back(m);
  std::vector<std::string> expected = {
      "verify task schema - ID: tolvo_demo_steps",
      "verify task schema - Name: Demo steps",
      "verify task schema - Description: \nCounts a number of steps, waiting a while at each; no datasets are needed.",
      "load task schema tolvo_demo_steps: Demo steps",
      "verify task schema - ID: second_schema",
      "verify task schema - Name: Second",
      "verify task schema - Description: \nK\u00e4rnten",
      "load task schema second_schema: Second",
      "engine " + id + " is registered.",
  };
  EXPECT_EQ(lines, expected);
}

TEST_F(EngineRegistrationTest, SkippedFilesAndTheRecordGiven) {
  testing::SchemaLogCapture log;
  // Compiles and runs, but sets no description. The id and the name are therefore logged before
  // verification fails at the third member.
  const std::string no_description = "id = 'third_schema'\nname = 'Third'\n";
  // The bracket is never closed, so this text fails to compile. Such a file is skipped, unlike one
  // that compiles and then raises.
  const std::string bad_syntax = "id = (\n";
  EngineClientPropertiesNew given(Json{{"name", "given"}});
  const std::string old_id = given.id();
  // Only files that are missing, fail to compile or lack a member: nothing is registered.
  em->register_engine(given, {tmp.file("missing.py"), write_schema("bad.py", bad_syntax),
                              write_schema("third.py", no_description)});
  EXPECT_TRUE(has_line(log, "cannot open schema file " + tmp.file("missing.py")));
  EXPECT_TRUE(has_line(log, "Failed to load task schema " + bad_syntax + ". error: "));
  EXPECT_TRUE(has_line(log, "verify task schema - ID: third_schema"));
  EXPECT_TRUE(has_line(log, "verify task schema - Name: Third"));
  EXPECT_FALSE(has_line(log, "verify task schema - Description"));
  bool verify_error = false;
  for (const std::string& m : log.messages()) {
    if (m.rfind("Failed to verify task schema error: ", 0) != 0) continue;
    // The message must name the missing member and end with the whole schema source behind the
    // separator " \n ". The separator is three characters long, hence the 3 in the offset. The
    // result is assigned and not accumulated, so the last verification message decides.
    verify_error = m.find("description") != std::string::npos && m.size() > no_description.size() &&
                   m.compare(m.size() - no_description.size() - 3, std::string::npos, " \n " + no_description) == 0;
  }
  EXPECT_TRUE(verify_error);
  // The log still names the id of the given record here; a new id appears only in the registration
  // that succeeds further down.
  EXPECT_TRUE(has_line(log, "No task schema is loaded for engine " + old_id + "."));
  EXPECT_EQ(em->engines()->size(), 0u);
  EXPECT_EQ(engine_folders(), 0u);
  EXPECT_TRUE(engine_docs().empty());

  // Two files with one id: one entry with the later text, in the first one's place; the given
  // record's own fields are stored and its id is replaced.
  const std::string first = "id = 'dup_schema'\nname = 'v1'\ndescription = ''\n";
  const std::string later = "id = 'dup_schema'\nname = 'v2'\ndescription = ''\n";
  // The two files with the same id surround the demo schema. The result has two entries, not
  // three: dup_schema keeps the first place but carries the text of b.py.
  em->register_engine(given, {write_schema("a.py", first), testing::demo_schema_path(), write_schema("b.py", later)});
  const std::string id = only_engine_id();
  EXPECT_NE(id, old_id);
  Json doc = engine_docs().at(0);
  EXPECT_EQ(doc["name"], "given");
  std::vector<std::string> schema_keys;
  for (auto& [k, v] : doc["task_schemas"].items()) schema_keys.push_back(k);
  EXPECT_EQ(schema_keys, (std::vector<std::string>{"dup_schema", "tolvo_demo_steps"}));
  EXPECT_EQ(base64_decode(doc["task_schemas"]["dup_schema"].get<std::string>()), later);
  Json config = Json::parse(read_text(fs::path(tmp.file("engines")) / id / "config.json"));
  // config.json lists each schema id once and in the same order as the stored document.
  EXPECT_EQ(config["task_schemas"], Json({"dup_schema", "tolvo_demo_steps"}));
  EXPECT_EQ(tm->task_schema("dup_schema"), later);

  // The same file again makes a second engine.
  em->register_engine(std::nullopt, {testing::demo_schema_path()});
  // An engine is identified by its registration and not by its schemas, so a repeated file neither
  // replaces the earlier engine nor is refused.
  EXPECT_EQ(em->engines()->size(), 2u);
  EXPECT_EQ(engine_folders(), 2u);
}

TEST_F(EngineRegistrationTest, FailuresThatEndRegistration) {
  // Sets an id and then raises, so the file compiles and fails only while it runs. That ends the
  // registration with an exception, whereas a syntax error merely skips the file.
  const std::string runs_badly = write_schema("runs_badly.py", "id = 'x' * 8\nraise RuntimeError('at run time')\n");
  // The byte e9 opens a three-byte sequence in UTF-8, but a quote follows it, so the text is not
  // valid UTF-8.
  const std::string not_utf8 = write_schema("latin1.py", "id = 'caf\xe9'\n");
  fs::create_directories(tmp.file("folder.py"));
  struct Case {
    std::string name;
    std::vector<std::string> files;
  } cases[] = {
      {"runs badly", {testing::demo_schema_path(), runs_badly}},
      {"not UTF-8", {testing::demo_schema_path(), not_utf8}},
      {"a folder", {tmp.file("folder.py")}},
  };
  for (const Case& c : cases) {
    // The first two cases put a good schema in front of the bad file. It must not be registered on
    // its own: after the exception there is no folder, no document and no engine. The exception's
    // type is pinned only for the run-time failure, after the loop.
    EXPECT_ANY_THROW(em->register_engine(std::nullopt, c.files)) << c.name;
    EXPECT_EQ(engine_folders(), 0u) << c.name;
    EXPECT_TRUE(engine_docs().empty()) << c.name;
    EXPECT_EQ(em->engines()->size(), 0u) << c.name;
  }
  EXPECT_THROW(em->register_engine(std::nullopt, {runs_badly}), TaskSchemaError);

  // A schema id that is not text: the folder is made, then registration fails.
  EXPECT_THROW(em->register_engine(std::nullopt, {write_schema("number.py", "id = 12345678\nname = 'n'\ndescription = 'd'\n")}),
               std::invalid_argument);
  EXPECT_TRUE(engine_docs().empty());
  EXPECT_EQ(em->engines()->size(), 0u);

  // Not attached: refused before any schema runs.
  EngineManager detached(engines_store, tmp.file("other_engines"));
  try {
    detached.register_engine(std::nullopt, {testing::demo_schema_path()});
    ADD_FAILURE() << "registration without managers went through";
  } catch (const std::logic_error& e) {
    EXPECT_NE(std::string(e.what()).find("task manager"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(tmp.file("other_engines")));
}

TEST_F(EngineRegistrationTest, MembersThatCannotBeReadSkipTheFile) {
  // Schemas without id or name, and answers of a worker that leave members out without naming a
  // failure (an answer the real worker never writes): each file is skipped with the verification
  // error; a schema id that is not text ends registration after its folder is made.
  test_support::TempDir dir;
  SchemaRunnerSettings settings;
  // The edit looks at the id in the worker's answer, so only the last two cases lose members.
  // Removing 'missing' as well leaves an answer that neither carries the members nor says which
  // one failed.
  settings.python = testing::write_editing_worker(dir.path, R"(
def edit(line):
    answer = json.loads(line)
    if answer.get('id') == 'bare_answer':
        for key in ('id', 'name', 'description', 'missing'):
            answer.pop(key, None)
    if answer.get('id') == 'no_name_answer':
        answer.pop('name')
    return [json.dumps(answer)]
)");
  TaskManager editing_tm(em.get(), dm.get(), tasks_store, tmp.file("tasks"), settings);
  // The engine manager now uses the task manager with the edited worker. That object is local to
  // this test, so the attachment has to be turned back before the test ends.
  em->_attach(&editing_tm, dm.get());
  struct Case {
    std::string name;
    std::string text;
    std::string error_part;
  } cases[] = {
      {"missing id", "name = 'n'\ndescription = 'd'\n", "id"},
      {"missing name", "id = 'abcdefgh'\ndescription = 'd'\n", "name"},
      {"answer without members", "id = 'bare_answer'\nname = 'n'\ndescription = 'd'\n", "id could not be read"},
      {"answer without name", "id = 'no_name_answer'\nname = 'n'\ndescription = 'd'\n", "name could not be read"},
  };
  for (const Case& c : cases) {
    // A fresh capture for each case keeps a message of an earlier case from satisfying the checks
    // of a later one.
    testing::SchemaLogCapture log;
    EXPECT_NO_THROW(em->register_engine(std::nullopt, {write_schema("schema.py", c.text)})) << c.name;
    bool verify_error = false;
    for (const std::string& m : log.messages())
      verify_error = verify_error || (m.rfind("Failed to verify task schema error: ", 0) == 0 &&
                                      m.find(c.error_part) != std::string::npos && m.find(" \n " + c.text) != std::string::npos);
    EXPECT_TRUE(verify_error) << c.name;
    EXPECT_TRUE(has_line(log, "No task schema is loaded for engine ")) << c.name;
    EXPECT_EQ(engine_folders(), 0u) << c.name;
    EXPECT_EQ(em->engines()->size(), 0u) << c.name;
  }
  try {
    em->register_engine(std::nullopt, {write_schema("number.py", "id = 12345678\nname = 'n'\ndescription = 'd'\n")});
    ADD_FAILURE() << "a schema id that is not text was registered";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "task schema id 12345678 is not text");
  }
  // The cases above left no folder, so the single one comes from the registration that has just
  // failed: it is made before the id is refused and it stays.
  EXPECT_EQ(engine_folders(), 1u);
  EXPECT_TRUE(engine_docs().empty());
  EXPECT_EQ(em->engines()->size(), 0u);
  // Attaches the fixture's own task manager again before editing_tm goes out of scope, so that em
  // is not left with a pointer to a destroyed object during teardown.
  em->_attach(tm.get(), dm.get());
}

TEST_F(EngineRegistrationTest, RefusedDocumentRegistersNothing) {
  // SQLite accepts a trigger that names a missing table and reports the error only when the
  // trigger fires. Each insert into engines therefore fails, while reading the table still works.
  testing::execute_sql(db, "CREATE TRIGGER refuse_engines BEFORE INSERT ON engines BEGIN SELECT * FROM missing_table; END;");
  EXPECT_THROW(em->register_engine(std::nullopt, {testing::demo_schema_path()}), std::runtime_error);
  EXPECT_EQ(engine_folders(), 0u);
  EXPECT_EQ(em->engines()->size(), 0u);
  // The schema table must not know the schema either, since a registration whose document was
  // refused may leave nothing behind that tasks could pick up.
  EXPECT_EQ(tm->task_schema("tolvo_demo_steps"), std::nullopt);
}

TEST_F(EngineRegistrationTest, Unregister) {
  testing::SchemaLogCapture log;
  // An unknown id is only logged; the call does not throw.
  em->unregister_engine("no_such_engine");
  EXPECT_TRUE(has_line(log, "engine no_such_engine is not registered. (unregister)"));

  em->register_engine(std::nullopt, {testing::demo_schema_path()});
  const std::string id = only_engine_id();
  em->unregister_engine(id);
  // The engine has to be gone from the manager's memory and from the store, otherwise a restart
  // would bring it back from its document.
  EXPECT_EQ(em->_get_engine(id), nullptr);
  EXPECT_TRUE(engine_docs().empty());
  // The folder, config.json and the schema table stay.
  EXPECT_TRUE(fs::exists(fs::path(tmp.file("engines")) / id / "config.json"));
  EXPECT_EQ(tm->task_schema("tolvo_demo_steps"), testing::demo_schema_text());
}

}  // namespace
}  // namespace tolvo::core
