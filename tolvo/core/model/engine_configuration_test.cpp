/*
 * Checks the engine's configuration records, the text of its config file and the sealing and
 * opening of its access token. A table covers building the records, as in the dataset tests. The
 * token tests seal with seal_access when they need a proper token, and call make_token directly
 * when they need a plaintext that seal_access would not write. Opening the same token with
 * open_token shows what open_access adds on top of the token layer.
 */
#include "tolvo/core/model/engine_configuration.h"

#include <cstdio>
#include <cstdlib>

#include "tolvo/core/model/engine_records.h"
#include "tolvo/core/model/record_cases_test.h"
#include "tolvo/core/util/json_depth_test_support.h"
#include "tolvo/core/util/json_text.h"

namespace tolvo::core {
namespace {

using testing_records::build;
using testing_records::RecordCase;

// Serves both as the assigned id in the registration rows and as the id that tokens are sealed and
// opened with.
const char* kId = "0123456789abcdef0123456789abcdef";

// Returns a new object on each call, so a test can add or erase keys without affecting the others.
Json access_json() {
  return Json::parse(R"({"task_db": {"name": "/srv/w/tolvo_database.db", "collection": "tasks"},
                         "dataset_db": {"name": "/srv/w/tolvo_database.db", "collection": "datasets"},
                         "item_db": {"name": "/srv/w/tolvo_database.db", "collection": "data_items"},
                         "dm_work_dir": "/srv/w/datasets"})");
}

TEST(EngineConfigurationRecords, Table) {
  // The port is given as the double 20086.0, and the rows expect the integer 20086 in the text.
  const Json reg = {{"server_addr", "localhost"}, {"server_port", 20086.0}, {"assigned_id", kId}};
  // A copy with one more key, so the two registration rows differ in nothing but the credential.
  Json reg_cred = reg;
  reg_cred["credential"] = "s3cret";
  // config_drops_undeclared_everywhere puts one unknown key at the top and one inside the
  // registration, and expects both to be gone. It also shows that an empty task_schemas list stays
  // in the null-free form as []. A fault in a nested record is named by its full path: an item
  // store without its collection gives item_db.collection.
  const std::vector<RecordCase> cases = {
      {.name = "registration_without_credential", .build = build<EngineRegistrationInfo>, .input = reg,
       .full = std::string(R"({"server_addr":"localhost","server_port":20086,"credential":null,"assigned_id":")") +
               kId + "\"}",
       .null_free = std::string(R"({"server_addr":"localhost","server_port":20086,"assigned_id":")") + kId + "\"}"},
      {.name = "registration_with_credential", .build = build<EngineRegistrationInfo>, .input = reg_cred,
       .null_free = std::string(R"({"server_addr":"localhost","server_port":20086,"credential":"s3cret",)") +
                    R"("assigned_id":")" + kId + "\"}"},
      {.name = "registration_port_text", .build = build<EngineRegistrationInfo>,
       .input = {{"server_addr", "h"}, {"server_port", "20086"}, {"assigned_id", kId}}, .error = "server_port"},
      {.name = "registration_without_id", .build = build<EngineRegistrationInfo>,
       .input = {{"server_addr", "h"}, {"server_port", 1}}, .error = "assigned_id"},
      {.name = "config_minimal", .build = build<EngineConfiguration>, .input = {{"access", "tok"}},
       .full = R"({"registration":null,"work_dir":"","access":"tok","task_schemas":null})",
       .null_free = R"({"work_dir":"","access":"tok"})"},
      {.name = "config_drops_undeclared_everywhere", .build = build<EngineConfiguration>,
       .input = {{"x", 1}, {"access", "tok"}, {"registration", [&] { Json r = reg; r["y"] = 2; return r; }()},
                 {"task_schemas", Json::array()}},
       .null_free = std::string(R"({"registration":{"server_addr":"localhost","server_port":20086,"assigned_id":")") +
                    kId + R"("},"work_dir":"","access":"tok","task_schemas":[]})"},
      {.name = "config_without_access", .build = build<EngineConfiguration>, .input = {{"work_dir", "w"}},
       .error = "access"},
      {.name = "config_schemas_not_text", .build = build<EngineConfiguration>,
       .input = {{"access", "tok"}, {"task_schemas", {1}}}, .error = "task_schemas[0]"},
      {.name = "access_full", .build = build<EngineAccess>, .input = [] { Json a = access_json(); a["z"] = 1; return a; }(),
       .null_free = R"({"task_db":{"name":"/srv/w/tolvo_database.db","collection":"tasks"},)"
                    R"("dataset_db":{"name":"/srv/w/tolvo_database.db","collection":"datasets"},)"
                    R"("item_db":{"name":"/srv/w/tolvo_database.db","collection":"data_items"},)"
                    R"("dm_work_dir":"/srv/w/datasets"})"},
      {.name = "access_without_dm_work_dir", .build = build<EngineAccess>,
       .input = [] { Json a = access_json(); a.erase("dm_work_dir"); return a; }(), .error = "dm_work_dir"},
      {.name = "access_store_without_collection", .build = build<EngineAccess>,
       .input = [] { Json a = access_json(); a["item_db"].erase("collection"); return a; }(),
       .error = "item_db.collection"},
  };
  for (const auto& c : cases) testing_records::check_case(c);
}

TEST(EngineConfigurationRecords, AccessorsAndFileText) {
  // The credential holds a non-ASCII letter so that the escaping in the file text can be seen
  // below.
  EngineConfiguration config(Json{{"registration", {{"server_addr", "localhost"}, {"server_port", 20086},
                                                     {"credential", "pässwort"}, {"assigned_id", kId}}},
                                  {"work_dir", "/srv/w/engines/x"},
                                  {"access", "tok"},
                                  {"task_schemas", {"tolvo_demo_steps"}}});
  // Asserted because the next lines dereference the optional.
  ASSERT_TRUE(config.registration());
  EXPECT_EQ(config.registration()->server_port(), 20086);
  EXPECT_EQ(config.registration()->credential(), "pässwort");
  EXPECT_EQ(config.task_schemas(), std::vector<std::string>{"tolvo_demo_steps"});
  EXPECT_FALSE(EngineConfiguration(Json{{"access", "t"}}).task_schemas());

  const std::string text = engine_configuration_text(config);
  // The 40 characters reach into the third line, far enough to show the indent grow from four
  // blanks to eight.
  EXPECT_EQ(text.substr(0, 40), "{\n    \"registration\": {\n        \"server_");
  EXPECT_NE(text.find(R"("credential": "p\u00e4sswort")"), std::string::npos) << text;
  // Any layout reads back the same.
  EXPECT_EQ(EngineConfiguration(Json::parse(text)).stored(), config.stored());
}

TEST(EngineAccessToken, SealsCompactUtf8AndOpensWithTheSameId) {
  Json a = access_json();
  // A non-ASCII folder, to tell whether the plaintext keeps the letter as it is or escapes it.
  a["dm_work_dir"] = "/srv/wörk/datasets";
  EngineAccess access(a);
  TokenResult sealed = seal_access(access, kId);
  ASSERT_TRUE(sealed) << sealed.error;

  // Opens the token without open_access to get at the plaintext itself, since the parsed record
  // would no longer show its spacing or escapes.
  TokenResult plain = open_token(derive_token_key(kId), *sealed.value);
  ASSERT_TRUE(plain);
  // These 24 characters show that task_db comes first and that no blanks follow the braces or
  // colons.
  EXPECT_EQ(plain.value->substr(0, 24), R"({"task_db":{"name":"/srv)");
  EXPECT_NE(plain.value->find("/srv/wörk/datasets"), std::string::npos);

  OpenedAccess opened = open_access(*sealed.value, kId);
  ASSERT_TRUE(opened) << opened.error;
  EXPECT_EQ(opened.failure, OpenedAccess::Failure::NONE);
  EXPECT_EQ(opened.access->stored(), access.stored());
  EXPECT_EQ(opened.access->item_db().collection(), "data_items");
  EXPECT_EQ(opened.access->dm_work_dir(), "/srv/wörk/datasets");
}

// Each row fails at a known step. Tokens with the wrong id, a changed character or a bad form must
// fail as TOKEN; those made under the right key open properly, and their plaintext must then fail
// as CONTENT.
TEST(EngineAccessToken, Failures) {
  const std::string key = derive_token_key(kId);
  const std::string good = *seal_access(EngineAccess(access_json()), kId).value;
  std::string altered = good;
  // The character must really change: an "A" becomes "B" and anything else becomes "A". Writing
  // "A" in every case would leave a token that already had it there intact.
  altered[20] = altered[20] == 'A' ? 'B' : 'A';
  Json without = access_json();
  without.erase("dm_work_dir");
  struct Case {
    const char* name;
    std::string token;
    OpenedAccess::Failure failure;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {"another_id", *seal_access(EngineAccess(access_json()), "ffffffffffffffffffffffffffffffff").value,
       OpenedAccess::Failure::TOKEN, ""},
      {"altered", altered, OpenedAccess::Failure::TOKEN, ""},
      {"empty", "", OpenedAccess::Failure::TOKEN, ""},
      {"not_base64", "%%%%", OpenedAccess::Failure::TOKEN, ""},
      {"no_dm_work_dir", *make_token(key, without.dump()).value, OpenedAccess::Failure::CONTENT, "dm_work_dir"},
      {"not_json", *make_token(key, R"({"task_db": secret-ish})").value, OpenedAccess::Failure::CONTENT, "parse"},
      {"not_utf8", *make_token(key, "{\"a\": \"\xff\"}").value, OpenedAccess::Failure::CONTENT, "parse"},
      {"not_object", *make_token(key, "[1, 2]").value, OpenedAccess::Failure::CONTENT, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenedAccess opened = open_access(c.token, kId);
    EXPECT_FALSE(opened);
    EXPECT_EQ(opened.failure, c.failure);
    EXPECT_FALSE(opened.error.empty());
    EXPECT_NE(opened.error.find(c.error_part), std::string::npos) << opened.error;
    // The not_json row has this word in its plaintext, so finding it here would mean that the
    // reason quotes the content.
    EXPECT_EQ(opened.error.find("secret-ish"), std::string::npos) << opened.error;
    if (c.failure == OpenedAccess::Failure::TOKEN) {
      // Opening the same token directly gives the token layer's own reason, which must arrive word
      // for word.
      EXPECT_EQ(opened.error, open_token(key, c.token).error);
    }
  }
}

// Feeds plaintexts of growing depth to open_access. They are valid access records apart from an
// extra key, which the record would drop, so depth is the one ground for refusal.
TEST(EngineAccessToken, DeepPlaintextIsRefusedWhileParsed) {
  test_support::expect_depth_ladder("open_access", [](size_t depth) {
    const std::string access = access_json().dump();
    // The outer object takes up one level, which leaves depth - 1 for the arrays. substr(1) cuts
    // the opening brace of the access text, so that its fields continue the object begun here.
    const std::string plain = "{\"deep\": " + test_support::nested_array_text(depth - 1) + ", " + access.substr(1);
    const OpenedAccess opened = open_access(*make_token(derive_token_key(kId), plain).value, kId);
    // The callback can report no more than accepted or refused, so a refusal for another reason
    // would pass as a depth refusal. It ends the process with status 2 instead.
    if (!opened && (opened.failure != OpenedAccess::Failure::CONTENT || opened.error != json_too_deep_text())) {
      std::fprintf(stderr, "refused with: %s\n", opened.error.c_str());
      std::_Exit(2);
    }
    // The conversion to bool is explicit, and a return statement does not apply it by itself.
    return bool(opened);
  });
}

// Seals with a fixed third argument and iv instead of leaving them to make_token, and expects the
// token to open all the same.
TEST(EngineAccessToken, OldTokenOpens) {
  std::array<uint8_t, 16> iv{};
  TokenResult old = make_token(derive_token_key(kId), access_json().dump(), 500000000, iv);
  ASSERT_TRUE(old);
  EXPECT_TRUE(open_access(*old.value, kId));
}

// Pins enumerator numbers and names, so that reordering or renaming these entries fails here.
TEST(EngineRequestTypeEnum, Values) {
  EXPECT_EQ(int(EngineRequestType::REQUEST_TYPE_UNKNOWN), 0);
  EXPECT_EQ(int(EngineRequestType::DATASET_REQUEST), 3);
  EXPECT_EQ(enum_name(EngineRequestType::TASK_COMMAND), "TASK_COMMAND");
  EXPECT_EQ(enum_name(EngineRequestType::TASK_ASSIGN), "TASK_ASSIGN");
}

}  // namespace
}  // namespace tolvo::core
