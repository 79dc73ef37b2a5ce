#include "tolvo/core/store/redaction.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvo::core {
namespace {

TEST(Redaction, LeavesOutCredentialsAtAnyDepthAndKeepsTheRest) {
  const Json doc = Json::parse(R"({"z": 1, "credentials": {"user": "u"}, "source": {"kind": "s3",
      "credentials": "k", "more": [{"credentials": ["x"]}, 2, {"a": {"credentials": null}}]}, "b": "x"})");
  const Json copy = doc;
  EXPECT_EQ(redacted_json_text(doc),
            R"({"z": 1, "credentials": "***", "source": {"kind": "s3", "credentials": "***", )"
            R"("more": [{"credentials": "***"}, 2, {"a": {"credentials": "***"}}]}, "b": "x"})");
  EXPECT_EQ(doc, copy);  // the document itself is untouched
  EXPECT_EQ(redact_credentials(Json("credentials")), Json("credentials"));
  EXPECT_EQ(redact_credentials(Json::array()), Json::array());
}

TEST(Redaction, DocumentsDeeperThanTheCallStackReaches) {
  // The failure line of an insert is written for documents SQLite refused, among them those
  // nested too deep for its JSON functions.
  constexpr int kDepth = 300000;
  std::string text(kDepth, '[');
  text += R"({"credentials": "secret"})";
  text += std::string(kDepth, ']');
  const Json deep = Json::parse(text);
  const std::string written = redacted_json_text(deep);
  EXPECT_EQ(written.find("secret"), std::string::npos);
  EXPECT_NE(written.find(R"({"credentials": "***"})"), std::string::npos);
}

}  // namespace
}  // namespace tolvo::core
