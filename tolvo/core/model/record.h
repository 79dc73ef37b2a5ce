#pragma once
// The record engine: a record type is declared once as a short table (fields with type, default
// or required, constraint and field rules; bases; the keeps-undeclared setting) and one generic
// builder validates, coerces and serialises every type.
//
//   const RecordType& TaskProgress::type() {
//     static const RecordType t = RecordType::define("TaskProgress")
//         .required("total", Float{})
//         .field("stages", OrNull{MapOf{RecordOf<TaskProgressStage>{}}}, nullptr);
//     return t;
//   }
//
// A record holds its values as JSON in field order (declared fields, then kept undeclared ones),
// so serialisation is a copy and record classes add typed accessors over get().
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvo/core/util/json.h"
#include "tolvo/core/util/json_text.h"

namespace tolvo::core {

class RecordType;
class Record;

// Records handed, already built, to record fields at construction: stored unchanged.
using Prebuilt = std::vector<std::pair<std::string, const Record*>>;

// ---------------------------------------------------------------------------------------------
// Errors. Texts name fields and reasons, never the offending values (credentials pass through).

class RecordError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct FieldErrorEntry {
  std::string path;    // "camera.make", "items[2]", "stages.s1.progress"
  std::string reason;  // "field required", "id is required", ...
};

// One failing construction: every failing field with its path and reason (a value error).
class ValidationError : public RecordError {
 public:
  ValidationError(std::string record_name, std::vector<FieldErrorEntry> errors);
  const std::string& record_name() const { return _record_name; }
  const std::vector<FieldErrorEntry>& errors() const { return _errors; }

 private:
  std::string _record_name;
  std::vector<FieldErrorEntry> _errors;
};

// Construction from something that is not a mapping (a type error).
class RecordTypeError : public RecordError {
 public:
  using RecordError::RecordError;
};

// Assignment to a name that is not a field of a record that keeps no undeclared fields.
class UnknownFieldError : public RecordError {
 public:
  using RecordError::RecordError;
};

// A field rule fails by throwing this; its message is carried verbatim into the error.
class RuleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The integer row of the conversions: an integer, or a finite double with no fractional part
// within the 64-bit range (booleans are not numbers). Accessors and field rules use it too.
std::optional<int64_t> integer_value(const Json& value);

// Python-like text of a JSON value, as record text forms write values: None, True, 1.0, 'text',
// [1, 2], {'key': 'value'}.
std::string python_value_text(const Json& value);

// ---------------------------------------------------------------------------------------------
// Integer enumerations. A member is written as its integer and compares by value.

struct EnumDescriptor {
  std::string name;
  std::vector<std::pair<std::string, int64_t>> members;

  const std::string* member_name(int64_t value) const;  // first member with that value
  std::optional<int64_t> value_of(std::string_view member) const;
  // "<TaskState.RUNNING: 4>"; an unknown value gives its plain number.
  std::string member_text(int64_t value) const;
};

// Specialised once per enumeration next to its declaration.
template <typename E>
const EnumDescriptor& enum_descriptor();

template <typename E>
std::string enum_text(E value) {
  return enum_descriptor<E>().member_text(static_cast<int64_t>(value));
}

template <typename E>
std::string enum_name(E value) {
  const std::string* n = enum_descriptor<E>().member_name(static_cast<int64_t>(value));
  return n ? *n : std::to_string(static_cast<int64_t>(value));
}

// ---------------------------------------------------------------------------------------------
// Field types.

class FieldTypeImpl;
using FieldTypePtr = std::shared_ptr<const FieldTypeImpl>;

// Collects the errors of one construction while walking nested values.
class ErrorSink {
 public:
  void add(std::string path, std::string reason) { entries.push_back({std::move(path), std::move(reason)}); }
  std::vector<FieldErrorEntry> entries;
};

class FieldTypeImpl {
 public:
  virtual ~FieldTypeImpl() = default;
  // Checks and converts one value; on failure adds entries to `errors` and returns null.
  virtual Json convert(const Json& value, const std::string& path, ErrorSink& errors) const = 0;
  // Removes null fields of records found inside the value (the null-free form).
  virtual void strip_nulls(Json& /*value*/) const {}
  // Python-like text of a stored value of this type (used by Record::str()).
  virtual std::string text(const Json& value) const;
  virtual bool admits_null() const { return false; }
};

// The field-type vocabulary. Each is a handle that converts to the shared implementation, so
// types nest by value: OrNull{ListOf{RecordOf<DataItem>{}}}.
class FieldType {
 public:
  FieldType(FieldTypePtr impl) : _impl(std::move(impl)) {}  // NOLINT: implicit by design
  const FieldTypeImpl& impl() const { return *_impl; }
  const FieldTypePtr& ptr() const { return _impl; }

 private:
  FieldTypePtr _impl;
};

struct String : FieldType {
  String();
};
struct Integer : FieldType {
  Integer();
};
struct Float : FieldType {
  Float();
};
struct Boolean : FieldType {
  Boolean();
};
// Anything JSON, held as given (the value type of "mapping from strings to JSON values").
struct AnyJson : FieldType {
  AnyJson();
};
// Mapping from strings to JSON values.
struct JsonMap : FieldType {
  JsonMap();
};
// List of JSON values.
struct JsonList : FieldType {
  JsonList();
};
// Byte string, held as text.
struct Bytes : FieldType {
  Bytes();
};
// Date-time: ISO-8601 text, held as given.
struct DateTime : FieldType {
  DateTime();
};
struct IntEnumType : FieldType {
  explicit IntEnumType(const EnumDescriptor& descriptor);
};
template <typename E>
struct IntEnum : IntEnumType {
  IntEnum() : IntEnumType(enum_descriptor<E>()) {}
};
// A string enumeration: one of the listed strings, matched exactly.
struct StrEnum : FieldType {
  StrEnum(std::string name, std::vector<std::string> values);
};
// Fixed set of strings (unnamed).
struct OneOf : FieldType {
  OneOf(std::initializer_list<std::string> values);
};
struct ListOf : FieldType {
  explicit ListOf(FieldType element);
};
struct MapOf : FieldType {
  explicit MapOf(FieldType value);
};
// A mapping whose keys must be among a fixed set, values of one type.
struct KeyedMapOf : FieldType {
  KeyedMapOf(std::vector<std::string> keys, FieldType value);
};
// A fixed-length list of element types (a pair of integers, a pair of reals).
struct TupleOf : FieldType {
  TupleOf(std::initializer_list<FieldType> elements);
};
// Either of two types: the first that accepts the value wins.
struct Either : FieldType {
  Either(FieldType first, FieldType second);
};
struct OrNull : FieldType {
  explicit OrNull(FieldType inner);
};
struct RecordField : FieldType {
  explicit RecordField(const RecordType& (*type_fn)());
};
template <typename R>
struct RecordOf : RecordField {
  RecordOf() : RecordField(&R::type) {}
};

// ---------------------------------------------------------------------------------------------
// Field rules and constraints.

enum class RuleTiming { BEFORE, AFTER };

struct FieldRule {
  RuleTiming timing;
  bool always;
  std::function<Json(const Json&)> fn;  // returns the value to store; throws RuleError
  uint64_t id = 0;  // identity: a rule reached through two bases runs once
};

struct FieldConstraint {
  std::optional<size_t> min_length;  // characters
  std::optional<size_t> max_length;
  std::optional<int64_t> ge;         // integer lower bound

  static FieldConstraint length(size_t min, size_t max) { return {min, max, std::nullopt}; }
  static FieldConstraint at_least(int64_t v) { return {std::nullopt, std::nullopt, v}; }
};

struct FieldDef {
  std::string name;
  FieldType type;
  bool required = false;
  Json default_value;  // copied per record
  std::optional<FieldConstraint> constraint;
  std::vector<FieldRule> rules;
};

// ---------------------------------------------------------------------------------------------
// Record types.

class RecordType {
 public:
  // Declaration DSL; each call returns *this.
  static RecordType define(std::string name);
  RecordType& base(const RecordType& base);
  RecordType& bases(const RecordType& first, const RecordType& second);
  RecordType& keeps_undeclared(bool keep = true);
  RecordType& required(std::string name, FieldType type,
                       std::optional<FieldConstraint> constraint = std::nullopt);
  RecordType& field(std::string name, FieldType type, Json default_value,
                    std::optional<FieldConstraint> constraint = std::nullopt);
  RecordType& before(std::string field, std::function<Json(const Json&)> fn, bool always = false);
  RecordType& after(std::string field, std::function<Json(const Json&)> fn, bool always = false);

  const std::string& name() const { return _name; }
  bool keeps_undeclared_fields() const { return _keeps_undeclared; }
  const std::vector<FieldDef>& fields() const { return _fields; }
  const FieldDef* find_field(std::string_view name) const;
  // True when this type is `other` or derives from it.
  bool is_a(const RecordType& other) const;

  // Builds the stored form of a record: declared fields in order, then kept undeclared ones.
  // `prebuilt` hands already built records to record fields: they are stored unchanged.
  // Throws RecordTypeError (not a mapping) or ValidationError.
  Json build(const Json& input,
             const Prebuilt& prebuilt = {}) const;
  // The same, reporting errors into a sink under `path` (nested records).
  Json build_nested(const Json& input, const std::string& path, ErrorSink& errors) const;

  void strip_nulls(Json& stored) const;
  std::string text(const Json& stored, bool nested) const;

 private:
  explicit RecordType(std::string name) : _name(std::move(name)) {}
  FieldDef& field_def(const std::string& name);
  void add_rule(const std::string& field, FieldRule rule);
  void build_into(const Json& input, const std::string& path, ErrorSink& errors, Json& out,
                  const Prebuilt& prebuilt) const;

  std::string _name;
  bool _keeps_undeclared = false;
  std::vector<FieldDef> _fields;
  std::vector<const RecordType*> _bases;
};

// ---------------------------------------------------------------------------------------------
// Records.

class Record {
 public:
  // Validates and builds; throws RecordTypeError or ValidationError.
  Record(const RecordType& type, const Json& input,
         const Prebuilt& prebuilt = {});

  // Wraps a stored form that was built before (a found document's field, a nested record)
  // without running any check or rule again.
  static Record from_stored(const RecordType& type, Json stored);

  const RecordType& record_type() const { return *_type; }

  bool has(std::string_view name) const;
  // Declared fields and kept undeclared fields; a missing name gives a null value.
  const Json& get(std::string_view name) const;
  template <typename T>
  T get(std::string_view name) const {
    return get(name).get<T>();
  }
  std::string get_string(std::string_view name) const;  // "" when null

  // Stored unchanged, without checks. Throws UnknownFieldError for an unknown name of a record
  // that keeps no undeclared fields.
  void set(std::string_view name, Json value);
  void set(std::string_view name, const Record& value);

  // Undeclared fields kept, in the order given.
  Json undeclared() const;

  // Serialisation: declared fields in order, then kept undeclared fields.
  Json to_json(bool exclude_none = false) const;
  std::string to_text(bool exclude_none = false,
                      const JsonTextOptions& options = JsonTextOptions{}) const;
  // "name=value" pairs separated by single blanks; text values in single quotes.
  std::string str() const;

  const Json& stored() const { return _values; }

 protected:
  struct StoredTag {};
  Record(const RecordType& type, Json stored, StoredTag) : _type(&type), _values(std::move(stored)) {}

 private:
  const RecordType* _type;
  Json _values;
};

// Typed record classes derive from Record (or from another record class) and add accessors:
//
//   class TaskProgress : public Record {
//     TOLVO_RECORD_CLASS(TaskProgress, Record)
//     double total() const;
//   };
//
// The macro declares `static const RecordType& type()` (defined by the class's source file),
// the validating constructor from a mapping, and `from_stored`.
#define TOLVO_RECORD_CLASS(Self, Base)                                                           \
 public:                                                                                         \
  static const ::tolvo::core::RecordType& type();                                                \
  explicit Self(const ::tolvo::core::Json& input = ::tolvo::core::Json::object(),                \
                const ::tolvo::core::Prebuilt& prebuilt = {})                                    \
      : Base(type(), input, prebuilt) {}                                                         \
  static Self from_stored(::tolvo::core::Json stored) {                                          \
    if (!stored.is_object()) stored = ::tolvo::core::Json::object();                             \
    return Self(type(), std::move(stored), StoredTag{});                                         \
  }                                                                                              \
                                                                                                 \
 protected:                                                                                      \
  Self(const ::tolvo::core::RecordType& t, const ::tolvo::core::Json& input,                     \
       const ::tolvo::core::Prebuilt& prebuilt)                                                  \
      : Base(t, input, prebuilt) {}                                                              \
  Self(const ::tolvo::core::RecordType& t, ::tolvo::core::Json stored, StoredTag tag)            \
      : Base(t, std::move(stored), tag) {}                                                       \
                                                                                                 \
 public:

}  // namespace tolvo::core
