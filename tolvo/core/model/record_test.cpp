/*
 * Exercises the record engine end to end: tests declare small record types, feed them JSON, and
 * compare the stored form, the error entries or the text that comes back. Single-value conversion
 * is covered by a table in which every row becomes the one required field of a fresh type; the
 * later tests cover defaults, rules, inheritance, undeclared fields, nesting and prebuilt records.
 * The nested tests share one outer type whose required field holds an inner record, and a derived
 * inner type with a counting rule shows whether rules ran again. A record keeps a pointer to its
 * type, and a type keeps pointers to its bases, so a type has to outlive whatever refers to it.
 */
#include "tolvo/core/model/record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tolvo/core/model/record_cases_test.h"
#include "tolvo/core/util/json_depth_test_support.h"

namespace tolvo::core {

// GREEN here and DARK below share the value 4 on purpose, so a test can pass a member of one
// enumeration to a field of the other.
enum class Color : int { RED = 1, GREEN = 4 };
enum class Shade : int { DARK = 4, LIGHT = 9 };

// The specialisation has to stand before the first use of IntEnum<Color>, whose constructor calls
// it, and outside the unnamed namespace, because it specialises a template of tolvo::core.
template <>
const EnumDescriptor& enum_descriptor<Color>() {
  // A function-local static, so the returned reference stays valid for field types that are built
  // from it.
  static const EnumDescriptor d{"Color", {{"RED", 1}, {"GREEN", 4}}};
  return d;
}
template <>
const EnumDescriptor& enum_descriptor<Shade>() {
  static const EnumDescriptor d{"Shade", {{"DARK", 4}, {"LIGHT", 9}}};
  return d;
}

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing_records::keys_of;

// Rows are filled by position, so the order of these members is the order of the arguments in the
// table below.
struct CoercionCase {
  // Used as the suffix of the generated test name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  // Storing Integer{} or ListOf{...} here slices it to the base handle; nothing is lost, because
  // the behaviour sits behind the shared implementation pointer.
  FieldType type;
  Json input;
  Json expected;  // discarded when fails
  bool fails;
};

// A failing case shows itself in words (gtest would print the case's bytes).
void PrintTo(const CoercionCase& c, std::ostream* os) {
  // The replace handler puts a substitute character for invalid UTF-8, where the default handler
  // would throw while gtest is printing a case. The -1 keeps the output on one line.
  auto text = [](const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); };
  *os << c.name << ": " << text(c.input) << (c.fails ? " is refused" : " gives " + text(c.expected));
}

std::string case_name(const testing::TestParamInfo<CoercionCase>& info) { return info.param.name; }

class CoercionTest : public testing::TestWithParam<CoercionCase> {};

// Builds a one-field type around the case's field type, so a conversion is tested through
// RecordType::build and not by calling the field type directly.
TEST_P(CoercionTest, ConvertsOrRefuses) {
  const auto& c = GetParam();
  RecordType t = RecordType::define("T").required("f", c.type);
  if (c.fails) {
    try {
      t.build(Json{{"f", c.input}});
      FAIL() << "accepted " << c.input.dump();
    } catch (const ValidationError& e) {
      // One bad value must give one entry even when several alternatives refuse it: in
      // either_neither, "x" is neither a mapping nor a list, yet one error is expected.
      ASSERT_EQ(e.errors().size(), 1u);
      // Only the first character is compared, since a failure inside a container has a longer
      // path: the bad element of [1, "x"] is reported below "f", in the form "f[1]".
      EXPECT_EQ(e.errors()[0].path.substr(0, 1), "f");
    }
    return;
  }
  Json out = t.build(Json{{"f", c.input}});
  EXPECT_EQ(out["f"], c.expected);
  // JSON numbers compare equal across kinds, so 3 == 3.0 passes the check above even if nothing
  // was converted. Comparing the kind proves that Float stored a double and Integer an integer.
  EXPECT_EQ(out["f"].type(), c.expected.type()) << out["f"].dump();
}

// JSON text cannot express infinity or NaN, but a Json value can hold them as doubles. Converting
// either to an integer is undefined in C++, so the refusal has to come before the cast.
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The 64-bit limits are not symmetric: 9223372036854775808.0 is 2^63, one past the largest
// int64_t, and is refused, while -2^63 is exactly the smallest int64_t and is accepted. Both are
// exact as doubles, so a range check needs an exclusive upper bound and an inclusive lower one. In
// refused rows the expected value is a placeholder. The Either rows offer a mapping first and then
// a list of reals, so {"k": 1} keeps its integer while [1, 2] becomes [1.0, 2.0].
INSTANTIATE_TEST_SUITE_P(
    FieldTypes, CoercionTest,
    testing::Values(
        CoercionCase{"int_from_integral_double", Integer{}, 4.0, 4, false},
        CoercionCase{"int_from_fraction", Integer{}, 4.5, nullptr, true},
        CoercionCase{"int_from_text", Integer{}, "5", nullptr, true},
        CoercionCase{"int_from_bool", Integer{}, true, nullptr, true},
        CoercionCase{"int_from_1e300", Integer{}, 1e300, nullptr, true},
        CoercionCase{"int_from_2p63", Integer{}, 9223372036854775808.0, nullptr, true},
        CoercionCase{"int_from_minus_2p63", Integer{}, -9223372036854775808.0,
                     Json(std::numeric_limits<int64_t>::min()), false},
        CoercionCase{"int_from_uint64_max", Integer{}, std::numeric_limits<uint64_t>::max(), nullptr, true},
        CoercionCase{"int_from_inf", Integer{}, kInf, nullptr, true},
        CoercionCase{"int_from_nan", Integer{}, kNaN, nullptr, true},
        CoercionCase{"int_from_null", Integer{}, nullptr, nullptr, true},
        CoercionCase{"string_from_number", String{}, 5, nullptr, true},
        CoercionCase{"string_kept", String{}, "x", "x", false},
        CoercionCase{"float_from_int", Float{}, 3, 3.0, false},
        CoercionCase{"float_from_bool", Float{}, false, nullptr, true},
        CoercionCase{"float_from_text", Float{}, "1.5", nullptr, true},
        CoercionCase{"bool_kept", Boolean{}, true, true, false},
        CoercionCase{"bool_from_int", Boolean{}, 1, nullptr, true},
        CoercionCase{"enum_from_double", IntEnum<Color>{}, 4.0, 4, false},
        CoercionCase{"enum_from_unknown_value", IntEnum<Color>{}, 7, nullptr, true},
        CoercionCase{"enum_from_bool", IntEnum<Color>{}, true, nullptr, true},
        CoercionCase{"enum_from_inf", IntEnum<Color>{}, kInf, nullptr, true},
        CoercionCase{"or_null_null", OrNull{Integer{}}, nullptr, nullptr, false},
        CoercionCase{"or_null_value", OrNull{Integer{}}, 2.0, 2, false},
        CoercionCase{"list_converts_elements", ListOf{Integer{}}, Json::array({1.0, 2}), Json::array({1, 2}), false},
        CoercionCase{"list_bad_element", ListOf{Integer{}}, Json::array({1, "x"}), nullptr, true},
        CoercionCase{"list_from_object", ListOf{Integer{}}, Json::object(), nullptr, true},
        CoercionCase{"map_converts_values", MapOf{Float{}}, Json{{"a", 1}}, Json{{"a", 1.0}}, false},
        CoercionCase{"json_map_as_given", JsonMap{}, Json{{"a", nullptr}, {"b", Json::array()}},
                     Json{{"a", nullptr}, {"b", Json::array()}}, false},
        CoercionCase{"json_map_from_list", JsonMap{}, Json::array(), nullptr, true},
        CoercionCase{"json_list_as_given", JsonList{}, Json::array({1, "a", nullptr}), Json::array({1, "a", nullptr}), false},
        CoercionCase{"one_of_member", OneOf{"insert", "update"}, "update", "update", false},
        CoercionCase{"one_of_other", OneOf{"insert", "update"}, "Update", nullptr, true},
        CoercionCase{"str_enum_exact", StrEnum("Kind", {"a", "b"}), "b", "b", false},
        CoercionCase{"str_enum_number", StrEnum("Kind", {"a", "b"}), 1, nullptr, true},
        CoercionCase{"keyed_map_allowed", KeyedMapOf({"x", "y"}, Integer{}), Json{{"y", 2.0}}, Json{{"y", 2}}, false},
        CoercionCase{"keyed_map_other_key", KeyedMapOf({"x", "y"}, Integer{}), Json{{"z", 2}}, nullptr, true},
        CoercionCase{"int_pair", TupleOf{Integer{}, Integer{}}, Json::array({1.0, 2}), Json::array({1, 2}), false},
        CoercionCase{"int_pair_too_long", TupleOf{Integer{}, Integer{}}, Json::array({1, 2, 3}), nullptr, true},
        CoercionCase{"real_pair", TupleOf{Float{}, Float{}}, Json::array({1, 2.5}), Json::array({1.0, 2.5}), false},
        CoercionCase{"either_mapping", Either(JsonMap{}, ListOf{Float{}}), Json{{"k", 1}}, Json{{"k", 1}}, false},
        CoercionCase{"either_reals", Either(JsonMap{}, ListOf{Float{}}), Json::array({1, 2}), Json::array({1.0, 2.0}), false},
        CoercionCase{"either_neither", Either(JsonMap{}, ListOf{Float{}}), "x", nullptr, true},
        CoercionCase{"date_time_text", OrNull{DateTime{}}, "2024-01-30T10:43:34", "2024-01-30T10:43:34", false},
        CoercionCase{"date_time_null", OrNull{DateTime{}}, nullptr, nullptr, false},
        CoercionCase{"date_time_garbage", OrNull{DateTime{}}, "yesterday", nullptr, true}),
    case_name);

TEST(RecordEnum, MemberOfAnotherEnumCountsAsItsValue) {
  RecordType t = RecordType::define("T").required("c", IntEnum<Color>{});
  // The cast leaves only the integer 4 in the JSON, so the field cannot tell which enumeration it
  // came from and reads it as Color::GREEN.
  Record r(t, Json{{"c", static_cast<int>(Shade::DARK)}});
  EXPECT_EQ(r.get<Color>("c"), Color::GREEN);
  EXPECT_EQ(enum_text(Color::GREEN), "<Color.GREEN: 4>");
}

TEST(RecordDefaults, NullDefaultOnNonNullTypeAndPerRecordCopies) {
  // The default of "l" is null although its type does not admit null: defaults are stored without
  // being checked against the field type.
  RecordType t = RecordType::define("T").field("l", ListOf{String{}}, nullptr).field("m", ListOf{String{}}, Json::array());
  Record absent(t, Json::object());
  EXPECT_TRUE(absent.get("l").is_null());
  // An explicit null is input, unlike an absent field, so it goes through the type check and
  // fails.
  EXPECT_THROW(Record(t, Json{{"l", nullptr}}), ValidationError);

  Record a(t, Json::object()), b(t, Json::object());
  // get() returns a const reference, so the list is copied out, changed and set back. If records
  // shared the default array, the change to a would show up in b.
  Json list = a.get("m");
  list.push_back("x");
  a.set("m", list);
  EXPECT_EQ(a.get("m").size(), 1u);
  EXPECT_TRUE(b.get("m").empty());
}

TEST(RecordRules, TimingAndAlways) {
  // The first rule captures this counter by reference, so it must be declared before the type and
  // outlive it.
  int calls = 0;
  RecordType t = RecordType::define("T")
                     .field("plain", String{}, "")
                     .field("nonempty", String{}, "")
                     .field("coerced", Integer{}, 0)
                     .after("plain", [&](const Json& v) { ++calls; return v; })
                     .after("nonempty", [](const Json& v) -> Json {
                       // An after rule sees the converted value, so get<std::string>() cannot meet
                       // another kind of JSON here.
                       if (v.get<std::string>().empty()) throw RuleError("nonempty is required");
                       return v;
                     }, true)
                     .before("coerced", [](const Json& v) -> Json { return v.is_string() ? Json(7) : v; });

  // Absent field without an always rule: its rules do not run.
  try {
    // With every field absent, only the always rule runs: it receives the default "" of "nonempty"
    // and throws, which gives the single entry checked below.
    Record(t, Json::object());
    FAIL();
  } catch (const ValidationError& e) {
    ASSERT_EQ(e.errors().size(), 1u);
    EXPECT_EQ(e.errors()[0].path, "nonempty");
    EXPECT_THAT(e.what(), HasSubstr("nonempty is required"));
  }
  // The rule on "plain" was skipped because the field was absent and the rule is not marked
  // always, even though a default was stored.
  EXPECT_EQ(calls, 0);

  // A before rule replaces input of the wrong type before the check.
  Record r(t, Json{{"nonempty", "x"}, {"coerced", "text"}, {"plain", "p"}});
  EXPECT_EQ(r.get<int>("coerced"), 7);
  EXPECT_EQ(calls, 1);
}

TEST(RecordDerived, BaseFieldsFirstRedeclaredKeepsPosition) {
  static const RecordType base = RecordType::define("Base")
                                     .field("a", String{}, "")
                                     .field("b", Integer{}, 1)
                                     .field("c", String{}, "")
                                     .keeps_undeclared()
                                     .before("a", [](const Json& v) { return Json(v.get<std::string>() + "!"); });
  // Derived inherits a, b and c, appends d, and then redeclares b, which changes its type and
  // default but not its place: the order stays a, b, c, d.
  static const RecordType derived = RecordType::define("Derived")
                                        .base(base)
                                        .field("d", Float{}, 0.5)
                                        .field("b", OrNull{String{}}, nullptr);
  // "zz" comes first in the input but must end up last, after the declared fields. It is kept at
  // all because Derived inherits keeps_undeclared from Base.
  Record r(derived, Json{{"zz", 1}, {"a", "x"}, {"b", "text"}});
  std::vector<std::string> keys = keys_of(r.to_json());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c", "d", "zz"}));
  EXPECT_EQ(r.get<std::string>("a"), "x!");  // inherited rule
  EXPECT_EQ(r.get<std::string>("b"), "text");  // new type
  EXPECT_TRUE(derived.is_a(base));
  EXPECT_FALSE(base.is_a(derived));
}

TEST(RecordDerived, TwoBasesGatherFieldsFromTheMoreDistantFirst) {
  static const RecordType a = RecordType::define("A").field("x", String{}, "").field("shared", Integer{}, 1);
  static const RecordType b = RecordType::define("B").field("y", String{}, "").field("shared", Integer{}, 2).keeps_undeclared();
  static const RecordType c = RecordType::define("C").bases(a, b).field("z", String{}, "");
  Record r(c, Json{{"extra", true}});
  std::vector<std::string> keys = keys_of(r.to_json());
  // B, the second base, is gathered first and gives y, shared. A then adds x and redeclares shared
  // in its existing slot, changing the default from 2 to 1, and C's own z follows. B alone asks to
  // keep undeclared fields, which is enough for "extra" to survive in C.
  EXPECT_EQ(keys, (std::vector<std::string>{"y", "shared", "x", "z", "extra"}));
  EXPECT_EQ(r.get<int>("shared"), 1);  // the nearer base's declaration
  EXPECT_TRUE(c.is_a(a) && c.is_a(b));
}

// Two bases on one ancestor (an image item that is also a new item): the ancestor's rule is
// gathered once, while each branch's own rules all apply.
TEST(RecordDerived, TwoBasesOnOneAncestorRunItsRulesOnce) {
  auto append = [](const char* suffix) {
    // Captures the pointer, not the text. That holds up in static types because the suffixes are
    // string literals, which live as long as the program.
    return [suffix](const Json& v) { return Json(v.get<std::string>() + suffix); };
  };
  static const RecordType item = RecordType::define("Item").field("id", String{}, "").after("id", append("a"));
  static const RecordType image = RecordType::define("Image").base(item).field("uri", String{}, "").after("id", append("i"));
  static const RecordType fresh = RecordType::define("ItemNew").base(item).after("id", append("n"));
  static const RecordType both = RecordType::define("ImageNew").bases(image, fresh);
  Record r(both, Json{{"id", "x"}});
  // "x" gains "a" from the shared ancestor, "n" from the second base and "i" from the first, in
  // the same far-to-near order as fields. If the ancestor's rule were gathered once per branch, a
  // second "a" would appear.
  EXPECT_EQ(r.get<std::string>("id"), "xani");
  EXPECT_EQ(keys_of(r.to_json()), (std::vector<std::string>{"id", "uri"}));
}

TEST(RecordUndeclared, DroppedOrKeptInOrder) {
  RecordType strict = RecordType::define("S").field("a", Integer{}, 0);
  RecordType loose = RecordType::define("L").field("a", Integer{}, 0).keeps_undeclared();
  // The undeclared "z" and "b" surround the declared "a", so the result shows both that "a" moves
  // to the front and that the other two keep their relative order.
  Json in = Json::parse(R"({"z": {"n": null}, "a": 1, "b": "x"})");
  EXPECT_EQ(Record(strict, in).to_json().dump(), R"({"a":1})");
  Record kept(loose, in);
  EXPECT_EQ(kept.to_json().dump(), R"({"a":1,"z":{"n":null},"b":"x"})");
  EXPECT_EQ(kept.undeclared().dump(), R"({"z":{"n":null},"b":"x"})");
}

const RecordType& inner_type() {
  // "x" can be a null record field and "meta" can hold a null inside plain JSON, the two cases
  // that the null-free form has to treat differently.
  static const RecordType t = RecordType::define("Inner").field("x", OrNull{Integer{}}, nullptr).field("meta", JsonMap{}, Json::object());
  return t;
}
struct Inner : Record {
  TOLVO_RECORD_CLASS(Inner, Record)
};
const RecordType& Inner::type() { return inner_type(); }

struct InnerNew : Inner {
  TOLVO_RECORD_CLASS(InnerNew, Inner)
};
// Each build of an InnerNew overwrites "x" with the next count, even when the input supplies one,
// so a changed number reveals that the rule ran again.
const RecordType& InnerNew::type() {
  // Static, because the rule inside the static type uses it for the rest of the program. Tests
  // share the count, so they compare values with each other and do not expect fixed numbers.
  static int counter = 0;
  static const RecordType t = RecordType::define("InnerNew").base(Inner::type()).before(
      "x", [](const Json&) { return Json(++counter); }, true);
  return t;
}

// "inner" is the only required field, so a test that leaves it out gets exactly one "field
// required" entry.
const RecordType& outer_type() {
  static const RecordType t = RecordType::define("Outer")
                                  .required("inner", RecordOf<Inner>{})
                                  .field("list", ListOf{RecordOf<Inner>{}}, Json::array())
                                  .field("opt", OrNull{String{}}, nullptr);
  return t;
}

TEST(RecordSerialise, NullFreeFormReachesNestedRecordsOnly) {
  Record r(outer_type(), Json::parse(R"({"inner": {"meta": {"k": null}}, "list": [{"x": 1}, {}]})"));
  EXPECT_EQ(r.to_json().dump(),
            R"({"inner":{"x":null,"meta":{"k":null}},"list":[{"x":1,"meta":{}},{"x":null,"meta":{}}],"opt":null})");
  // Null "x" goes from the inner record and from the second list element, and "opt" goes from the
  // outer one. The null under "k" stays, because "meta" is a JSON map and not a record.
  EXPECT_EQ(r.to_json(true).dump(), R"({"inner":{"meta":{"k":null}},"list":[{"x":1,"meta":{}},{"meta":{}}]})");
  EXPECT_EQ(r.to_text(true, JsonTextOptions::compact()),
            R"({"inner":{"meta":{"k":null}},"list":[{"x":1,"meta":{}},{"meta":{}}]})");
}

TEST(RecordErrors, OneErrorNamesEveryFieldWithPathNeverValues) {
  try {
    // Three faults at different depths: text for an integer, a string where a list element must be
    // a record, and a number for text. The valid first list element adds no entry, and the paths
    // follow declaration order.
    Record(outer_type(), Json::parse(R"({"inner": {"x": "secret-value"}, "list": [{"x": 1}, "s3cr3t"], "opt": 5})"));
    FAIL();
  } catch (const ValidationError& e) {
    std::vector<std::string> paths;
    for (const auto& entry : e.errors()) paths.push_back(entry.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"inner.x", "list[1]", "opt"}));
    EXPECT_THAT(e.what(), Not(HasSubstr("secret")));
    EXPECT_THAT(e.what(), Not(HasSubstr("s3cr3t")));
  }
  // A nested field given a non-mapping is that field's entry.
  try {
    Record(outer_type(), Json{{"inner", 3}});
    FAIL();
  } catch (const ValidationError& e) {
    // A non-mapping raises RecordTypeError only at the top level; below it, the failure is
    // collected like any other field error.
    ASSERT_EQ(e.errors().size(), 1u);
    EXPECT_EQ(e.errors()[0].path, "inner");
  }
  // Not a mapping at the top: the other error kind, same base.
  EXPECT_THROW(Record(outer_type(), Json::array()), RecordTypeError);
  EXPECT_THROW(Record(outer_type(), "text"), RecordError);
  EXPECT_THROW(Record(outer_type(), nullptr), RecordError);
  try {
    Record(outer_type(), Json::object());
    FAIL() << "a missing required field was accepted";
  } catch (const RecordTypeError&) {
    FAIL() << "a missing field is a validation error";
  } catch (const ValidationError& e) {
    ASSERT_EQ(e.errors().size(), 1u);
    EXPECT_EQ(e.errors()[0].reason, "field required");
  }
}

// Building copies its input, and a copy recurses once per level: deeper input is refused as a
// validation error before anything is copied, for kept undeclared members and declared JSON
// fields alike.
TEST(RecordDepthLadder, DeepInputIsAValidationError) {
  // Static, so the lambda below can use it without capturing it.
  static const RecordType loose = RecordType::define("Loose").field("meta", JsonMap{}, Json::object()).keeps_undeclared();
  for (const char* member : {"meta", "extra"}) {
    test_support::expect_depth_ladder(member, [member](size_t depth) {
      Json input = Json::object();
      Json inner = Json::object();
      // The input object and the inner object already account for two levels, hence depth - 2. The
      // subtraction is unsigned, so a depth below 2 would wrap to a huge number.
      inner["k"] = test_support::nested_arrays(depth - 2);
      input[member] = std::move(inner);
      try {
        Record built(loose, input);
        return built.to_json().contains(member);
      } catch (const ValidationError& e) {
        // False only for the expected refusal: one entry with an empty path, since the limit
        // applies to the whole input and not to one field. A validation error of another kind
        // returns true and so cannot pass for the depth refusal.
        return !(e.errors().size() == 1 && e.errors()[0].path.empty() &&
                 e.errors()[0].reason == "nested deeper than 1000 levels");
      }
    });
  }
}

TEST(RecordPrebuilt, BuiltRecordStoredUnchangedOtherTypeFails) {
  InnerNew made(Json::object());
  Json id = made.get("x");
  // The input is empty, so the prebuilt record alone satisfies the required "inner". An InnerNew
  // is accepted for a field of type Inner because it derives from it.
  Record outer(outer_type(), Json::object(), {{"inner", &made}});
  EXPECT_EQ(outer.get("inner")["x"], id);  // its always rule did not run again

  RecordType other = RecordType::define("Other");
  Record stranger(other, Json::object());
  // "Other" is unrelated to Inner, so handing it over prebuilt is reported as a validation error
  // and not stored unchecked.
  EXPECT_THROW(Record(outer_type(), Json::object(), {{"inner", &stranger}}), ValidationError);

  // Building from the mapping form runs the field's own type (Inner), not InnerNew.
  Record from_map(outer_type(), Json{{"inner", made.to_json()}});
  // The id survives because Inner has no rule on "x"; only InnerNew would have replaced it with a
  // new count.
  EXPECT_EQ(from_map.get("inner")["x"], id);
}

TEST(RecordAssign, StoredUnchangedAndUnknownNamesRefused) {
  Record r(outer_type(), Json{{"inner", Json::object()}});
  r.set("opt", 42);  // wrong type, stored as given
  EXPECT_EQ(r.get("opt"), 42);
  // The outer type keeps no undeclared fields, so an unknown name has nowhere to go and is
  // refused.
  EXPECT_THROW(r.set("nope", 1), UnknownFieldError);
  static const RecordType loose_type = RecordType::define("L").field("a", Integer{}, 0).keeps_undeclared();
  Record loose(loose_type, Json::object());
  loose.set("extra", "kept");  // becomes an undeclared field
  EXPECT_EQ(loose.to_json().dump(), R"({"a":0,"extra":"kept"})");
  EXPECT_EQ(loose.undeclared().dump(), R"({"extra":"kept"})");
}

TEST(RecordText, NameValuePairs) {
  static const RecordType t = RecordType::define("T")
                                  .field("id", String{}, "a'b")
                                  .field("c", IntEnum<Color>{}, 4)
                                  .field("n", OrNull{Float{}}, nullptr)
                                  .field("f", Float{}, -1.0)
                                  .field("inner", RecordOf<Inner>{}, Json{{"x", 1}, {"meta", Json::object()}});
  // Built from an empty mapping, so the text below comes entirely from the defaults.
  Record r(t, Json::object());
  // The two levels are written differently: top-level pairs are separated by blanks, while a
  // nested record gets its type name, parentheses and commas. The quote inside the text value is
  // escaped with a backslash.
  EXPECT_EQ(r.str(), "id='a\\'b' c=<Color.GREEN: 4> n=None f=-1.0 inner=Inner(x=1, meta={})");
}

TEST(RecordClass, TypedRecordsAndFromStored) {
  InnerNew a(Json::object());
  InnerNew b(Json{{"x", 100}});
  // The given 100 is overwritten by the always rule: if a received count n, b receives n + 1.
  EXPECT_NE(a.get("x"), b.get("x"));
  // Text in an integer field would fail validation, but from_stored wraps the value without
  // running any check.
  Inner wrapped = Inner::from_stored(Json{{"x", "unchecked"}});
  EXPECT_EQ(wrapped.get("x"), "unchecked");
  // A stored value that is no mapping (a nested field assigned without checks) wraps as empty.
  Inner empty = Inner::from_stored(Json(5));
  // Wrapping fills in no defaults, so the result is {} and not an object with a null "x" and an
  // empty "meta".
  EXPECT_TRUE(empty.to_json().empty());
  EXPECT_TRUE(empty.get("x").is_null());
}

}  // namespace
}  // namespace tolvo::core
