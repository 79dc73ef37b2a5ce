/*
 * Table-driven tests that follow a start-up value from the command line to the settings it
 * produces. One test feeds argument lists to the option parser, one sends an encoded configuration
 * through decoding and then through the choice of log file, and one checks the login's error
 * replies. Each table row carries its expected outcome, and the loop under the table attaches the
 * row's input or name to its checks, so a failure shows which row broke. The rows share no state,
 * so new ones can go in at any place.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tolvo/bridge/command_line.h"
#include "tolvo/bridge/start_up_input.h"
#include "tolvo/core/model/record.h"
#include "tolvo/core/util/base64.h"

namespace tolvo::bridge {
namespace {

std::string b64(const std::string& text) { return core::base64_encode(text); }

// An expected status of nullopt means that the start-up goes on with the parsed options; 0 stands
// for help and 2 for a usage error.
TEST(CommandLine, OptionsPrefixesValuesAndStatuses) {
  struct Case {
    std::vector<std::string> args;
    std::optional<int> status;
    std::optional<std::string> config, login;
  };
  // A shortened option name is accepted, as "--c" and "--lo" show, but a lengthened one such as
  // "--configs" is not. A token that looks like an option is not taken as a value: "--config
  // --login L" fails with 2 instead of giving config the text "--login".
  const std::vector<Case> cases = {
      {{}, std::nullopt, std::nullopt, std::nullopt},
      {{"--config", "C", "--login", "L"}, std::nullopt, "C", "L"},
      {{"--config=C", "--login=L=="}, std::nullopt, "C", "L=="},
      {{"--c", "C", "--lo=L"}, std::nullopt, "C", "L"},
      {{"--conf", "", "--login="}, std::nullopt, "", ""},
      {{"--login", "A", "--login", "B"}, std::nullopt, std::nullopt, "B"},  // the last wins
      {{"-h"}, 0, std::nullopt, std::nullopt},
      {{"--he"}, 0, std::nullopt, std::nullopt},
      {{"--config", "C", "--help", "stray"}, 0, std::nullopt, std::nullopt},  // help comes first
      {{"--config"}, 2, std::nullopt, std::nullopt},                         // no value
      {{"--config", "--login", "L"}, 2, std::nullopt, std::nullopt},
      {{"stray"}, 2, std::nullopt, std::nullopt},
      {{"--login", "L", "extra"}, 2, std::nullopt, std::nullopt},
      {{"--verbose", "x"}, 2, std::nullopt, std::nullopt},
      {{"--configs", "x"}, 2, std::nullopt, std::nullopt},
      {{"-c", "x"}, 2, std::nullopt, std::nullopt},
      {{"--"}, 2, std::nullopt, std::nullopt},
      {{"--help=x"}, 2, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    CommandLineResult r = parse_command_line(c.args);
    EXPECT_EQ(r.exit_status, c.status) << shown;
    // The options are compared only when parsing succeeded. The row with "--config C --help"
    // therefore lists nullopt for config, although C was given.
    if (!c.status) {
      EXPECT_EQ(r.options.config, c.config) << shown;
      EXPECT_EQ(r.options.login, c.login) << shown;
    } else {
      // rfind with position 0 can match only at the start, so this checks that the output begins
      // with the usage line, for help as well as for errors.
      EXPECT_EQ(r.output.rfind(usage_line(), 0), 0u) << shown;
      if (*c.status == 2) {
        EXPECT_NE(r.output.find("tolvo_client_ipc: error: "), std::string::npos) << shown;
      }
    }
  }
}

TEST(ClientConfig, DecodingMergingAndTheLogFile) {
  struct Case {
    std::string name;
    std::optional<std::string> value;
    bool error;         // status 1, either while decoding or while choosing the log file
    std::string log;    // the log file chosen
  };
  const std::string dir = "/tmp/logs";
  // Values written without b64 reach the decoder as they stand. In "e30=\xc3\xa9" the first four
  // characters are valid Base64 for {}, so only the two bytes after them can cause the error. The
  // last row nests 1001 lists, which is well-formed JSON and fails for its depth alone.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, false, ""},
      {"empty", "", false, ""},
      {"not JSON is ignored", b64("not json"), false, ""},
      {"file stream and folder", b64(R"({"verbose": {"stream": "file", "log_dir": "/tmp/logs"}})"), false,
       dir + "/tolvo_client.log"},
      {"all stream and folder", b64(R"({"verbose": {"stream": "all", "log_dir": "/tmp/logs"}})"), false,
       dir + "/tolvo_client.log"},
      {"all without a folder", b64(R"({"verbose": {"stream": "all"}})"), false, ""},
      {"stdout stream and a folder", b64(R"({"verbose": {"stream": "stdout", "log_dir": "/tmp/logs"}})"), false, ""},
      {"only a folder: the whole verbose object was replaced", b64(R"({"verbose": {"log_dir": "/tmp/logs"}})"),
       false, ""},
      {"pairs merge like a mapping", b64(R"([["verbose", {"stream": "file", "log_dir": "/tmp/logs"}], ["x", 1]])"),
       false, dir + "/tolvo_client.log"},
      {"other entries are kept and read by nothing", b64(R"({"other": [1, 2]})"), false, ""},
      {"skipped characters outside the alphabet", "\n" + b64(R"({"verbose": {}})") + "\n", false, ""},
      {"not Base64", "abc", true, ""},
      {"character outside ASCII", "e30=\xc3\xa9", true, ""},
      {"bytes that are not UTF-8", b64("\xff\xfe"), true, ""},
      {"a number cannot be merged", b64("42"), true, ""},
      {"null cannot be merged", b64("null"), true, ""},
      {"a list of non-pairs cannot be merged", b64("[1, 2]"), true, ""},
      {"an empty list merges nothing", b64("[]"), false, ""},
      {"an empty text merges nothing, like an empty list", b64("\"\""), false, ""},
      {"a text cannot be merged", b64("\"ab\""), true, ""},
      {"verbose not a mapping", b64(R"({"verbose": "loud"})"), true, ""},
      {"log_dir not text while a file is asked for", b64(R"({"verbose": {"stream": "file", "log_dir": 5}})"), true, ""},
      {"log_dir not text, no file asked for", b64(R"({"verbose": {"stream": "x", "log_dir": 5}})"), false, ""},
      {"nested too deep", b64(std::string(1001, '[') + std::string(1001, ']')), true, ""},
  };
  for (const Case& c : cases) {
    ConfigDecoding decoded = decode_client_config(c.value);
    LogFileChoice choice;
    // After a decoding error the log file is not chosen, and choice keeps its empty path. That is
    // why each row that expects an error also expects "" as its log.
    if (!decoded.error) choice = choose_log_file(decoded.config);
    EXPECT_EQ(decoded.error.has_value() || choice.error.has_value(), c.error) << c.name;
    EXPECT_EQ(choice.path, c.log) << c.name;
  }
  // The table looks only at errors and log paths, so the merged object itself is compared here: an
  // unrelated entry is added and the default verbose entry stays whole.
  EXPECT_EQ(decode_client_config(b64(R"({"other": 1})")).config,
            Json::parse(R"({"verbose": {"level": "info", "file": "", "stream": "ignore"}, "other": 1})"));
}

TEST(LoginDecoding, ErrorRepliesInTheOrderOfTheChecks) {
  // Stands in for the login record: a mapping whose "account" must be a mapping.
  auto validate = [](const Json& login) {
    // Only an account that is present and not a mapping is refused, so {} passes and {"account":
    // 1} does not.
    if (login.contains("account") && !login["account"].is_object()) {
      throw core::ValidationError("ClientLoginInfo", {{"account", "value is not a valid dict"}});
    }
    // This exception is not one of the record errors, so it drives the "unknown error" branch.
    if (login.contains("boom")) throw std::runtime_error("boom");
  };
  struct Case {
    std::optional<std::string> value;
    std::string message;  // "" for success
  };
  // The rows move from one stage to the next: missing value, characters, Base64 and UTF-8, JSON
  // syntax, shape, then the validator. The text "{not json" decodes well and fails at parsing,
  // while "[1]" parses and fails because it is no object. The 2000 nested lists give "unknown
  // error" and not the parse message, so excessive depth is told apart from bad syntax.
  const std::vector<Case> cases = {
      {std::nullopt, "no login info"},
      {"", "no login info"},
      {"e30=\xc3\xa9", "invalid login info, type error"},
      {"abc", "invalid login info"},
      {b64("\xff"), "invalid login info"},
      {b64("{not json"), "failed to parse login info"},
      {b64("[1]"), "invalid login info, type error"},
      {b64(R"({"account": 1})"), "invalid login info, type error"},
      {b64(R"({"boom": 1})"), "unknown error"},
      {b64(std::string(2000, '[') + std::string(2000, ']')), "unknown error"},
      {b64(R"({"account": {"email": "a@b"}, "undeclared": 1})"), ""},
      {b64("{}"), ""},
  };
  for (const Case& c : cases) {
    LoginDecoding decoded = decode_login(c.value, validate);
    const std::string shown = c.value.value_or("<absent>");
    if (c.message.empty()) {
      EXPECT_FALSE(decoded.error_reply) << shown;
      EXPECT_TRUE(decoded.login.is_object()) << shown;
      continue;
    }
    // ASSERT ends the test here, because the next line would otherwise dereference an empty
    // optional.
    ASSERT_TRUE(decoded.error_reply) << shown;
    const Json& reply = *decoded.error_reply;
    EXPECT_EQ(reply["code"], -1) << shown;
    EXPECT_EQ(reply["message"], c.message) << shown;
    ASSERT_TRUE(reply["body"].is_object()) << shown;
    EXPECT_EQ(reply["body"].size(), 1u) << shown;
    EXPECT_TRUE(reply["body"]["detail"].is_string()) << shown;
  }
  // Comparing the dumped text also fixes the order of the keys, code before message before body,
  // which the lookups by key above cannot see.
  EXPECT_EQ(decode_login(std::nullopt, validate).error_reply->dump(),
            R"({"code":-1,"message":"no login info","body":{"detail":"no login info"}})");
}

}  // namespace
}  // namespace tolvo::bridge
