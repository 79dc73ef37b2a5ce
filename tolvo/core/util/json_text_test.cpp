/*
 * Checks the exact text the JSON writer produces, comparing whole strings so that a changed digit,
 * blank or escape fails. Floats are checked against a fixed table and against a Python interpreter
 * run as a child process; strings are checked in both the ASCII and the UTF-8 form, and also as
 * object keys. The layout tests build one document and write it under several option sets. The
 * tests share no state, so they can run in any order.
 */
#include "tolvo/core/util/json_text.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

namespace tolvo::core {
namespace {

// Expected texts are Python's json.dumps / repr of the same values.
TEST(JsonTextFloat, MatchesPythonTable) {
  // The rows sit around the switches of form: 1e15 is still written out, 9999999999999998.0 is the
  // last double below 1e16, and 1e16 takes the exponent form. At the small end 0.0001234 has
  // exponent -4, so it becomes "0." plus three zeros plus "1234", while 1e-5 goes over to "1e-05".
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-1.0, "-1.0"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {100.0, "100.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {9999999999999998.0, "9999999999999998.0"},
      {9007199254740992.0, "9007199254740992.0"},
      {1234567890123456.7, "1234567890123456.8"},
      {999999999999999.9, "999999999999999.9"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {1e-4, "0.0001"},
      {0.0001234, "0.0001234"},
      {0.000999, "0.000999"},
      {1e-5, "1e-05"},
      {1.234e-05, "1.234e-05"},
      {1e-07, "1e-07"},
      {1e22, "1e+22"},
      {1e100, "1e+100"},
      {1.5e300, "1.5e+300"},
      {-1.5e-300, "-1.5e-300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3, "0.3333333333333333"},
      {12345.678, "12345.678"},
      {4.35, "4.35"},
      {9.223372036854776e18, "9.223372036854776e+18"},
      {-9.223372036854776e18, "-9.223372036854776e+18"},
      {1.8446744073709552e19, "1.8446744073709552e+19"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(python_float_text(c.value), c.text) << c.text;
    // The same value through the number_float branch of the writer, which must add nothing to the
    // text.
    EXPECT_EQ(write_json(Json(c.value)), c.text) << c.text;
  }
}

TEST(JsonTextFloat, NonFiniteIsNull) {
  EXPECT_EQ(python_float_text(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(python_float_text(std::numeric_limits<double>::infinity()), "null");
  // A list of pairs that each start with a string becomes an object, so both values are reached as
  // members.
  Json doc = {{"a", -std::numeric_limits<double>::infinity()}, {"b", std::nan("")}};
  EXPECT_EQ(write_json(doc), R"({"a": null, "b": null})");
}

// Random bit patterns against the real Python: catches rounding and form choices that a
// hand-made table misses.
TEST(JsonTextFloat, RandomDoublesMatchPython) {
  const char* python = "/usr/bin/python3";
  if (access(python, X_OK) != 0) GTEST_SKIP() << "no " << python;
  // The fixed seed gives the same values on every run, so a mismatch can be reproduced.
  std::mt19937_64 rng(12345);
  std::vector<double> values;
  while (values.size() < 3000) {
    // The mask keeps the sign and the 52 fraction bits; the new exponent field is 1000 to 1089,
    // which is 2^-23 to 2^66 after the bias of 1023. That range crosses both 1e-4 and 1e16.
    uint64_t bits = rng();
    // Half of them with a small exponent range, so that the fixed form is well covered.
    if (values.size() % 2) bits = (bits & 0x800FFFFFFFFFFFFFull) | (uint64_t(1000 + rng() % 90) << 52);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // A rejected draw leaves the size as it was, so the odd and even turns still alternate among
    // the values kept.
    if (std::isfinite(d)) values.push_back(d);
  }
  // mkstemp writes the chosen name into this array, so it cannot be a pointer to a literal.
  char path[] = "/tmp/tolvo_floats_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    // The enclosing block closes the stream, so the whole file is written before Python opens it.
    std::ofstream f(path);
    for (double d : values) {
      uint64_t bits;
      std::memcpy(&bits, &d, sizeof bits);
      // Passing the bits in hexadecimal keeps decimal conversion out of the input; the two sides
      // differ only in how they print.
      f << std::hex << bits << "\n";
    }
  }
  // The newline after the import is needed: Python does not accept a for statement after a
  // semicolon on the same line. The shell's single quotes carry it through unchanged.
  std::string cmd = std::string(python) +
                    " -c 'import sys,struct,json\nfor l in open(sys.argv[1]):"
                    " print(json.dumps(struct.unpack(\"<d\", int(l, 16).to_bytes(8, \"little\"))[0]))' " +
                    path;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string output;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
  // A nonzero status means that Python failed, and its output would then prove nothing.
  ASSERT_EQ(pclose(p), 0);
  unlink(path);
  std::istringstream lines(output);
  std::string line;
  size_t i = 0, mismatches = 0;
  while (std::getline(lines, line) && i < values.size()) {
    // Every mismatch is counted, but only the first ten are printed.
    if (python_float_text(values[i]) != line && ++mismatches <= 10)
      ADD_FAILURE() << "ours " << python_float_text(values[i]) << " python " << line;
    ++i;
  }
  // Output with too few lines would end the loop without a mismatch; this count catches it.
  EXPECT_EQ(i, values.size());
  EXPECT_EQ(mismatches, 0u);
}

TEST(JsonText, Integers) {
  // The limits go through the signed and unsigned branches separately, as the uint64 maximum does
  // not fit in int64. 4.0 stays a float and keeps its ".0".
  Json doc = Json::array({0, -1, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                          std::numeric_limits<uint64_t>::max(), 4.0, true, false, nullptr});
  EXPECT_EQ(write_json(doc, JsonTextOptions::compact()),
            "[0,-1,-9223372036854775808,9223372036854775807,18446744073709551615,4.0,true,false,null]");
}

// Each maximal ill-formed subpart becomes one U+FFFD, in strings and in keys.
TEST(JsonTextStrings, InvalidUtf8BecomesReplacement) {
  // The number of replacements follows from where decoding stops. In E0 80 80 the second byte is
  // below the required A0, so E0 falls alone and each 80 after it does too: three. In E0 A0 the
  // second byte fits and only the third is lacking, so both bytes make one.
  struct Case {
    // A std::string, because one input contains a zero byte and needs its length given.
    std::string input;
    const char* ascii;
    const char* utf8;
  } cases[] = {
      {"a\x80" "b", R"("a\ufffdb")", "\"a\xEF\xBF\xBD" "b\""},
      {"\xc3", R"("\ufffd")", "\"\xEF\xBF\xBD\""},
      {"\xc3(", R"("\ufffd(")", "\"\xEF\xBF\xBD(\""},
      {"\xc0\xaf", R"("\ufffd\ufffd")", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xe0\x80\x80", R"("\ufffd\ufffd\ufffd")", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xe0\xa0", R"("\ufffd")", "\"\xEF\xBF\xBD\""},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xef\xbf", R"("\ufffd")", "\"\xEF\xBF\xBD\""},
      {"\xf0\x9f\x98", R"("\ufffd")", "\"\xEF\xBF\xBD\""},
      {"\xf0\x9f\x98\x80", R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")",
       "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xf5\x80", R"("\ufffd\ufffd")", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xff\xfe", R"("\ufffd\ufffd")", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xe2\x82\xac\xe2\x82", R"("\u20ac\ufffd")", "\"\xe2\x82\xac\xEF\xBF\xBD\""},
      {"caf\xc3\xa9", R"("caf\u00e9")", "\"caf\xc3\xa9\""},
      {std::string("x\0y", 3), R"("x\u0000y")", R"("x\u0000y")"},
  };
  JsonTextOptions utf8;
  utf8.ensure_ascii = false;
  for (const auto& c : cases) {
    EXPECT_EQ(write_json(Json(c.input)), c.ascii) << c.ascii;
    EXPECT_EQ(write_json(Json(c.input), utf8), c.utf8) << c.ascii;
    // The same bytes as a key.
    Json obj = Json::object();
    obj[c.input] = 1;
    EXPECT_EQ(write_json(obj), std::string("{") + c.ascii + ": 1}");
    // sanitize_utf8 gives the text between the quotes of the UTF-8 form (when nothing is escaped).
    if (c.input.find('\0') == std::string::npos) {
      std::string quoted = c.utf8;
      EXPECT_EQ(sanitize_utf8(c.input), quoted.substr(1, quoted.size() - 2));
    }
    // valid_utf8 holds exactly where sanitising changes nothing.
    EXPECT_EQ(valid_utf8(c.input), sanitize_utf8(c.input) == c.input) << c.ascii;
  }
  EXPECT_TRUE(valid_utf8(""));
}

TEST(JsonTextStrings, EnsureAsciiOnAndOff) {
  // 0x7F is escaped only in the ASCII form, the slash in neither, and control characters, quote
  // and backslash in both.
  const std::string text = "\x01\x1f\x7f\"\\/\b\f\n\r\t\xe2\x80\xa8\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 plain";
  EXPECT_EQ(write_json(Json(text)),
            R"("\u0001\u001f\u007f\"\\/\b\f\n\r\t\u2028\u00e9\u20ac\ud83d\ude00 plain")");
  JsonTextOptions utf8;
  utf8.ensure_ascii = false;
  EXPECT_EQ(write_json(Json(text), utf8),
            "\"\\u0001\\u001f\x7f\\\"\\\\/\\b\\f\\n\\r\\t\xe2\x80\xa8\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 plain\"");
}

// Insertion order is kept (no sorting), and the layouts follow json.dumps.
TEST(JsonTextLayout, SeparatorsAndIndentation) {
  Json doc = Json::object();
  // "b" goes in before "a", so a writer that sorted its keys would fail here.
  doc["b"] = Json::array({1, 2.0, {{"x", nullptr}, {"y", Json::array()}}});
  doc["a"] = Json::object();
  doc["\xc3\xa9"] = true;
  doc["n"] = -5;

  EXPECT_EQ(write_json(doc), R"({"b": [1, 2.0, {"x": null, "y": []}], "a": {}, "\u00e9": true, "n": -5})");
  EXPECT_EQ(write_json(doc, JsonTextOptions::compact()),
            R"({"b":[1,2.0,{"x":null,"y":[]}],"a":{},"\u00e9":true,"n":-5})");
  EXPECT_EQ(write_json(doc, JsonTextOptions::indented(2)),
            "{\n  \"b\": [\n    1,\n    2.0,\n    {\n      \"x\": null,\n      \"y\": []\n    }\n  ],\n"
            "  \"a\": {},\n  \"\\u00e9\": true,\n  \"n\": -5\n}");
  // Indent 0 still breaks lines but adds no blanks, unlike -1, which keeps everything on one line.
  EXPECT_EQ(write_json(doc, JsonTextOptions::indented(0)),
            "{\n\"b\": [\n1,\n2.0,\n{\n\"x\": null,\n\"y\": []\n}\n],\n\"a\": {},\n\"\\u00e9\": true,\n"
            "\"n\": -5\n}");
  // Python keeps the item separator as given before each line end.
  JsonTextOptions wide{", ", ": ", 2, false};
  EXPECT_EQ(write_json(doc, wide),
            "{\n  \"b\": [\n    1, \n    2.0, \n    {\n      \"x\": null, \n      \"y\": []\n    }\n  ], \n"
            "  \"a\": {}, \n  \"\xc3\xa9\": true, \n  \"n\": -5\n}");
  // An empty container is written whole, so no line break appears inside it even with an indent.
  EXPECT_EQ(write_json(Json::array(), JsonTextOptions::indented(4)), "[]");
  EXPECT_EQ(write_json(Json("top")), R"("top")");

  std::string line = "prefix ";
  append_json(line, Json::array({1}));
  EXPECT_EQ(line, "prefix [1]");
}

TEST(JsonTextLayout, DeepNestingDoesNotUseTheCallStack) {
  const size_t depth = 200000;
  // Compact output adds nothing between brackets, so the input is also the expected text. The
  // innermost array is empty and never opens a frame, so the writer's stack reaches 199999 frames.
  std::string text(depth, '[');
  text.append(depth, ']');
  Json doc = Json::parse(text);
  EXPECT_EQ(write_json(doc, JsonTextOptions::compact()), text);
}

}  // namespace
}  // namespace tolvo::core
