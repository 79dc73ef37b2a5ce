/*
 * Turns JSON into checked records and back into JSON or Python-like text. A RecordType lists
 * fields, each with a FieldTypeImpl that converts, prints and strips nulls from its value.
 * RecordType::build walks the fields in order, and for each runs the before rules, the conversion,
 * the constraint and the after rules. Failures go with their path into one ErrorSink shared by
 * nested levels, so a single ValidationError reports them together. A Record then holds the built
 * JSON and a pointer to its type, which must outlive it.
 */
#include "tolvo/core/model/record.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "tolvo/core/util/json_depth.h"

namespace tolvo::core {
namespace {

// A field at the top level has no prefix; below it the names are joined, so "properties" and
// "name" give "properties.name".
std::string join_path(const std::string& path, std::string_view name) {
  if (path.empty()) return std::string(name);
  std::string out = path;
  out += '.';
  out += name;
  return out;
}

std::string index_path(const std::string& path, size_t index) {
  return path + "[" + std::to_string(index) + "]";
}

// Counts code points by skipping continuation bytes, those of the form 10xxxxxx. The two bytes C3
// A9 count as one, since C3 & C0 is C0 but A9 & C0 is 80.
size_t utf8_length(const std::string& text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// Uses single quotes throughout and escapes any inside, where Python itself would switch to double
// quotes. Control characters other than newline, return and tab pass through unescaped.
std::string quote_text(const std::string& text) {
  std::string out = "'";
  for (char c : sanitize_utf8(text)) {
    switch (c) {
      case '\'': out += "\\'"; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  out += "'";
  return out;
}

// Python-like text of any JSON value.
std::string repr(const Json& v) {
  // Recurses once per level of nesting. Signed and unsigned integers are read apart, so values
  // above INT64_MAX print correctly.
  switch (v.type()) {
    case Json::value_t::null: return "None";
    case Json::value_t::boolean: return v.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer: return std::to_string(v.get<int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
    case Json::value_t::number_float: return python_float_text(v.get<double>());
    case Json::value_t::string: return quote_text(v.get_ref<const std::string&>());
    case Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        out += repr(e);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ", ";
        first = false;
        out += quote_text(k) + ": " + repr(e);
      }
      return out + "}";
    }
    // Covers the remaining nlohmann kinds, binary and discarded values.
    default: return "None";
  }
}

// The integer row: integers, and integral finite doubles within the 64-bit range. Booleans are
// not numbers.
std::optional<int64_t> as_integer(const Json& v) {
  // Unsigned first: nlohmann counts unsigned values as integers too.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    // 9223372036854775807 passes; one more still fits uint64_t but not the int64_t result.
    if (u > uint64_t(INT64_MAX)) return std::nullopt;
    return int64_t(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // NaN and infinity go first. After that 12.0 passes and 12.5 does not, as truncating it gives
    // 12.
    if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
    // [-2^63, 2^63): 2^63 itself is out of range.
    if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
    // The cast is defined because the range was checked first; converting an out-of-range double
    // is undefined behaviour.
    return int64_t(d);
  }
  return std::nullopt;
}

// Call it once as_integer has failed on the same value. The tests follow the same order, so a
// finite integral double or an unsigned value that gets here can have failed by range alone.
std::string integer_reason(const Json& v) {
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) return "value is not a finite number";
    if (std::trunc(d) != d) return "value is not a valid integer (fractional part)";
    return "value is out of the 64-bit integer range";
  }
  if (v.is_number_unsigned()) return "value is out of the 64-bit integer range";
  return "value is not a valid integer";
}

// The null returned is a placeholder. Callers recognise failure by the grown error count, because
// null can also be a valid result.
Json null_error(const std::string& path, ErrorSink& errors) {
  errors.add(path, "none is not an allowed value");
  return nullptr;
}

// Accepts strings as they are and coerces nothing, so the number 4326 is an error rather than
// "4326".
class StringImpl : public FieldTypeImpl {
 public:
  Json convert(const Json& v, const std::string& path, ErrorSink& errors) const override {
    if (v.is_string()) return v;
    if (v.is_null()) return null_error(path, errors);
    errors.add(path, "value is not a valid string");
    return nullptr;
  }
};

// Stores a signed 64-bit integer whatever the input form, so 10.0 becomes 10. The ge check in
// check_constraint relies on this.
class IntegerImpl : public FieldTypeImpl {
 public:
  Json convert(const Json& v, const std::string& path, ErrorSink& errors) const override {
    if (v.is_null()) return null_error(path, errors);
    if (auto i = as_integer(v)) return *i;
    errors.add(path, integer_reason(v));
    return nullptr;
  }
};

// Widens integers, so 1 is stored as 1.0; integers beyond 2^53 may be rounded. JSON booleans are
// not numbers and are refused.
class FloatImpl : public FieldTypeImpl {
 public:
  Json convert(const Json& v, const std::string& path, ErrorSink& errors) const override {
    if (v.is_number()) return v.get<double>();
    if (v.is_null()) return null_error(path, errors);
    errors.add(path, "value is not a valid float");
    return nullptr;
  }
  // An integer put in by Record::set, which does not convert, still prints as a float.
  std::string text(const Json& v) const override {
    if (v.is_number()) return python_float_text(v.get<double>());
    return repr(v);
  }
};

// Only true and false pass; 0, 1 and "true" are errors.
class BooleanImpl : public FieldTypeImpl {
 public:
  Json convert(const Json& v, const std::string& path, ErrorSink& errors) const override {
    if (v.is_boolean()) return v;
    if (v.is_null()) return null_error(path, errors);
    errors.add(path, "value is not a valid boolean");
    return nullptr;
  }
};

// Accepts anything, null included, so its conversion cannot add an error.
class AnyJsonImpl : public FieldTypeImpl {
 public:
  Json convert(const Json& v, const std::string&, ErrorSink&) const override { return v; }
  bool admits_null() const override { return true; }
};

// Checks the outer kind only; keys and values inside are taken over as given, nulls too.
class JsonMapImpl : public FieldTypeImpl {
 public:
  Json convert(const Json& v, const std::string& path, ErrorSink& errors) const override {
    if (v.is_object()) return v;
    if (v.is_null()) return null_error(path, errors);
    errors.add(path, "value is not a valid mapping");
    return nullptr;
  }
};

class JsonListImpl : public FieldTypeImpl {
 public:
  Json convert(const Json& v, const std::string& path, ErrorSink& errors) const override {
    if (v.is_array()) return v;
    if (v.is_null()) return null_error(path, errors);
    errors.add(path, "value is not a valid list");
    return nullptr;
  }
};

// Checks the shape, not the calendar: ten characters with digits and dashes in place, month and
// day ranges left unchecked. The text is stored unchanged.
class DateTimeImpl : public FieldTypeImpl {
 public:
  // ISO-8601 text: "YYYY-MM-DD" followed by an optional time part.
  Json convert(const Json& v, const std::string& path, ErrorSink& errors) const override {
    if (v.is_null()) return null_error(path, errors);
    if (v.is_string()) {
      const auto& s = v.get_ref<const std::string&>();
      // The length test comes first so that positions 4 and 7 exist before they are read.
      bool ok = s.size() >= 10 && s[4] == '-' && s[7] == '-';
      for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        ok = ok && i < s.size() && s[i] >= '0' && s[i] <= '9';
      // A bare date ends at ten characters; otherwise the eleventh must be "T" or a space. What
      // follows it is not examined.
      if (ok && (s.size() == 10 || s[10] == 'T' || s[10] == ' ')) return v;
    }
    errors.add(path, "value is not a valid date-time");
    return nullptr;
  }
};

class IntEnumImpl : public FieldTypeImpl {
 public:
  explicit IntEnumImpl(const EnumDescriptor& d) : _d(d) {}
  Json convert(const Json& v, const std::string& path, ErrorSink& errors) const override {
    if (v.is_null()) return null_error(path, errors);
    auto i = as_integer(v);
    // Stores the integer, not the member name, so 12.0 is kept as 12.
    if (i && _d.member_name(*i)) return *i;
    errors.add(path, "value is not a valid " + _d.name + " member");
    return nullptr;
  }
  std::string text(const Json& v) const override {
    // A number without a member prints as the bare number, and a non-integer through repr.
    if (auto i = as_integer(v)) return _d.member_text(*i);
    return repr(v);
  }

 private:
  // A reference, so the descriptor must outlive the field type.
  const EnumDescriptor& _d;
};

// Serves both StrEnum and OneOf. OneOf passes no name, which selects the general error wording.
// Matching is exact and case-sensitive.
class StringSetImpl : public FieldTypeImpl {
 public:
  StringSetImpl(std::string name, std::vector<std::string> values)
      : _name(std::move(name)), _values(std::move(values)) {}
  Json convert(const Json& v, const std::string& path, ErrorSink& errors) const override {
    if (v.is_null()) return null_error(path, errors);
    if (v.is_string() &&
        std::find(_values.begin(), _values.end(), v.get_ref<const std::string&>()) != _values.end())
      return v;
    errors.add(path, _name.empty() ? "value is not one of the permitted values"
                                   : "value is not a valid " + _name + " member");
    return nullptr;
  }

 private:
  std::string _name;
  std::vector<std::string> _values;
};

// Converts every element even after a failure, so one pass reports each bad one, for example
// "tags[2]". A single failure turns the whole list into the null placeholder.
class ListImpl : public FieldTypeImpl {
 public:
  explicit ListImpl(FieldTypePtr e) : _e(std::move(e)) {}
  Json convert(const Json& v, const std::string& path, ErrorSink& errors) const override {
    if (v.is_null()) return null_error(path, errors);
    if (!v.is_array()) {
      errors.add(path, "value is not a valid list");
      return nullptr;
    }
    Json out = Json::array();
    // The sink may already hold errors of earlier fields, so success means that the count has not
    // grown, not that it is zero.
    size_t before = errors.entries.size();
    for (size_t i = 0; i < v.size(); ++i) out.push_back(_e->convert(v[i], index_path(path, i), errors));
    return errors.entries.size() == before ? out : Json(nullptr);
  }
  // Null elements stay, which keeps the positions of the others; only nulls inside nested records
  // are removed.
  void strip_nulls(Json& v) const override {
    if (v.is_array())
      for (auto& e : v) _e->strip_nulls(e);
  }
  std::string text(const Json& v) const override {
    if (!v.is_array()) return repr(v);
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + _e->text(v[i]);
    return out + "]";
  }

 private:
  FieldTypePtr _e;
};

// Without a key list any key is allowed; an engaged but empty list would allow none.
class MapImpl : public FieldTypeImpl {
 public:
  MapImpl(FieldTypePtr value, std::optional<std::vector<std::string>> keys)
      : _value(std::move(value)), _keys(std::move(keys)) {}
  Json convert(const Json& v, const std::string& path, ErrorSink& errors) const override {
    if (v.is_null()) return null_error(path, errors);
    if (!v.is_object()) {
      errors.add(path, "value is not a valid mapping");
      return nullptr;
    }
    Json out = Json::object();
    size_t before = errors.entries.size();
    for (const auto& [k, e] : v.items()) {
      if (_keys && std::find(_keys->begin(), _keys->end(), k) == _keys->end()) {
        // Reports the key and goes on, so the other entries are still checked.
        errors.add(join_path(path, k), "key is not permitted");
        continue;
      }
      out[k] = _value->convert(e, join_path(path, k), errors);
    }
    return errors.entries.size() == before ? out : Json(nullptr);
  }
  // As in lists, a key whose value is null remains. Dropping keys is done for record fields, in
  // RecordType::strip_nulls.
  void strip_nulls(Json& v) const override {
    if (v.is_object())
      for (auto& [k, e] : v.items()) _value->strip_nulls(e);
  }
  std::string text(const Json& v) const override {
    if (!v.is_object()) return repr(v);
    std::string out = "{";
    bool first = true;
    for (const auto& [k, e] : v.items()) {
      out += (first ? "" : ", ") + quote_text(k) + ": " + _value->text(e);
      first = false;
    }
    return out + "}";
  }

 private:
  FieldTypePtr _value;
  std::optional<std::vector<std::string>> _keys;
};

// Each position has its own type, so the length must match exactly before any element is
// converted. The result is stored as a JSON array and differs from a list in text by its
// parentheses.
class TupleImpl : public FieldTypeImpl {
 public:
  explicit TupleImpl(std::vector<FieldTypePtr> e) : _e(std::move(e)) {}
  Json convert(const Json& v, const std::string& path, ErrorSink& errors) const override {
    if (v.is_null()) return null_error(path, errors);
    if (!v.is_array() || v.size() != _e.size()) {
      errors.add(path, "value is not a list of " + std::to_string(_e.size()) + " elements");
      return nullptr;
    }
    Json out = Json::array();
    size_t before = errors.entries.size();
    for (size_t i = 0; i < _e.size(); ++i) out.push_back(_e[i]->convert(v[i], index_path(path, i), errors));
    return errors.entries.size() == before ? out : Json(nullptr);
  }
  std::string text(const Json& v) const override {
    if (!v.is_array() || v.size() != _e.size()) return repr(v);
    std::string out = "(";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + _e[i]->text(v[i]);
    return out + ")";
  }

 private:
  std::vector<FieldTypePtr> _e;
};

// Tries the first type, then the second, and the first success wins. Order matters when both
// accept a value: 10.0 becomes 10 with Integer first but stays 10.0 with Float first.
class EitherImpl : public FieldTypeImpl {
 public:
  EitherImpl(FieldTypePtr a, FieldTypePtr b) : _a(std::move(a)), _b(std::move(b)) {}
  Json convert(const Json& v, const std::string& path, ErrorSink& errors) const override {
    // Each attempt gets a sink of its own; otherwise the errors of a failed first attempt would
    // spoil a successful second one. If both fail, their details give way to one general entry.
    ErrorSink first;
    Json out = _a->convert(v, path, first);
    if (first.entries.empty()) return out;
    ErrorSink second;
    out = _b->convert(v, path, second);
    if (second.entries.empty()) return out;
    errors.add(path, "value matches neither of the permitted types");
    return nullptr;
  }
  // The stored JSON does not tell which type matched, so both are applied. The list, map and
  // record versions ignore values of another kind.
  void strip_nulls(Json& v) const override {
    _a->strip_nulls(v);
    _b->strip_nulls(v);
  }
  bool admits_null() const override { return _a->admits_null() || _b->admits_null(); }

 private:
  FieldTypePtr _a, _b;
};

// Handles null before the inner type sees it, since most types report null as an error.
class OrNullImpl : public FieldTypeImpl {
 public:
  explicit OrNullImpl(FieldTypePtr inner) : _inner(std::move(inner)) {}
  Json convert(const Json& v, const std::string& path, ErrorSink& errors) const override {
    if (v.is_null()) return nullptr;
    return _inner->convert(v, path, errors);
  }
  void strip_nulls(Json& v) const override {
    if (!v.is_null()) _inner->strip_nulls(v);
  }
  std::string text(const Json& v) const override { return v.is_null() ? "None" : _inner->text(v); }
  bool admits_null() const override { return true; }
  const FieldTypeImpl& inner() const { return *_inner; }

 private:
  FieldTypePtr _inner;
};

// Keeps the function rather than the type and calls it on use. A record type can therefore mention
// itself: calling it while its static is still being initialised would re-enter that
// initialisation.
class RecordImpl : public FieldTypeImpl {
 public:
  explicit RecordImpl(const RecordType& (*fn)()) : _fn(fn) {}
  Json convert(const Json& v, const std::string& path, ErrorSink& errors) const override {
    if (v.is_null()) return null_error(path, errors);
    if (!v.is_object()) {
      errors.add(path, "value is not a valid mapping");
      return nullptr;
    }
    // Works on the caller's sink and path, so inner errors appear as "cam_model.make" in the outer
    // record's exception.
    return _fn().build_nested(v, path, errors);
  }
  void strip_nulls(Json& v) const override {
    if (v.is_object()) _fn().strip_nulls(v);
  }
  std::string text(const Json& v) const override {
    if (!v.is_object()) return repr(v);
    return _fn().text(v, true);
  }
  const RecordType& type() const { return _fn(); }

 private:
  const RecordType& (*_fn)();
};

// The record type a field holds, looking through "or null".
const RecordType* record_type_of(const FieldTypeImpl& t) {
  // Lists, maps, tuples and Either give null here, so a prebuilt record cannot be passed for such
  // a field.
  if (auto* r = dynamic_cast<const RecordImpl*>(&t)) return &r->type();
  if (auto* n = dynamic_cast<const OrNullImpl*>(&t)) return record_type_of(n->inner());
  return nullptr;
}

template <typename Impl, typename... Args>
FieldTypePtr make(Args&&... args) {
  return std::make_shared<const Impl>(std::forward<Args>(args)...);
}

}  // namespace

std::string FieldTypeImpl::text(const Json& value) const { return repr(value); }

std::string python_value_text(const Json& value) { return repr(value); }

std::optional<int64_t> integer_value(const Json& value) { return as_integer(value); }

String::String() : FieldType(make<StringImpl>()) {}
Integer::Integer() : FieldType(make<IntegerImpl>()) {}
Float::Float() : FieldType(make<FloatImpl>()) {}
Boolean::Boolean() : FieldType(make<BooleanImpl>()) {}
AnyJson::AnyJson() : FieldType(make<AnyJsonImpl>()) {}
JsonMap::JsonMap() : FieldType(make<JsonMapImpl>()) {}
JsonList::JsonList() : FieldType(make<JsonListImpl>()) {}
// Shares the string conversion, so the value is held as text and is not decoded.
Bytes::Bytes() : FieldType(make<StringImpl>()) {}
DateTime::DateTime() : FieldType(make<DateTimeImpl>()) {}
IntEnumType::IntEnumType(const EnumDescriptor& d) : FieldType(make<IntEnumImpl>(d)) {}
StrEnum::StrEnum(std::string name, std::vector<std::string> values)
    : FieldType(make<StringSetImpl>(std::move(name), std::move(values))) {}
OneOf::OneOf(std::initializer_list<std::string> values)
    : FieldType(make<StringSetImpl>(std::string(), std::vector<std::string>(values))) {}
ListOf::ListOf(FieldType e) : FieldType(make<ListImpl>(e.ptr())) {}
MapOf::MapOf(FieldType v) : FieldType(make<MapImpl>(v.ptr(), std::nullopt)) {}
KeyedMapOf::KeyedMapOf(std::vector<std::string> keys, FieldType v)
    : FieldType(make<MapImpl>(v.ptr(), std::optional<std::vector<std::string>>(std::move(keys)))) {}
// The base class must be initialised in one expression, so a lambda gathers the element types into
// a vector first.
TupleOf::TupleOf(std::initializer_list<FieldType> elements)
    : FieldType([&] {
        std::vector<FieldTypePtr> e;
        for (const auto& t : elements) e.push_back(t.ptr());
        return make<TupleImpl>(std::move(e));
      }()) {}
Either::Either(FieldType a, FieldType b) : FieldType(make<EitherImpl>(a.ptr(), b.ptr())) {}
OrNull::OrNull(FieldType inner) : FieldType(make<OrNullImpl>(inner.ptr())) {}
RecordField::RecordField(const RecordType& (*fn)()) : FieldType(make<RecordImpl>(fn)) {}

// ---------------------------------------------------------------------------------------------

namespace {
// One header line, then one line per entry, such as "1 validation error for Gps" followed by
// "latitude: value is not a valid float". An error about the whole input has no path and shows as
// __root__.
std::string validation_text(const std::string& name, const std::vector<FieldErrorEntry>& errors) {
  std::string out = std::to_string(errors.size()) +
                    (errors.size() == 1 ? " validation error for " : " validation errors for ") + name;
  for (const auto& e : errors) out += "\n" + (e.path.empty() ? std::string("__root__") : e.path) + ": " + e.reason;
  return out;
}
}  // namespace

// The base is initialised first and reads both arguments by reference, so the moves into the
// members come after the message is built.
ValidationError::ValidationError(std::string record_name, std::vector<FieldErrorEntry> errors)
    : RecordError(validation_text(record_name, errors)),
      _record_name(std::move(record_name)),
      _errors(std::move(errors)) {}

// The pointer refers into members and is good as long as the descriptor is. If two members share a
// value, the first is returned.
const std::string* EnumDescriptor::member_name(int64_t value) const {
  for (const auto& [n, v] : members)
    if (v == value) return &n;
  return nullptr;
}

std::optional<int64_t> EnumDescriptor::value_of(std::string_view member) const {
  for (const auto& [n, v] : members)
    if (n == member) return v;
  return std::nullopt;
}

std::string EnumDescriptor::member_text(int64_t value) const {
  const std::string* n = member_name(value);
  if (!n) return std::to_string(value);
  return "<" + name + "." + *n + ": " + std::to_string(value) + ">";
}

// ---------------------------------------------------------------------------------------------

RecordType RecordType::define(std::string name) { return RecordType(std::move(name)); }

// Copies the fields of b as they are now; fields added to b later are not seen. The pointer kept
// for is_a means that b must outlive this type.
RecordType& RecordType::base(const RecordType& b) {
  _bases.push_back(&b);
  _keeps_undeclared = b._keeps_undeclared;
  for (const auto& f : b._fields) {
    auto it = std::find_if(_fields.begin(), _fields.end(), [&](const FieldDef& d) { return d.name == f.name; });
    if (it == _fields.end()) {
      _fields.push_back(f);
    } else {
      // Seen through another base already: keep the first position, take the nearer declaration
      // and gather the rules of both.
      std::vector<FieldRule> rules = it->rules;
      // Rules copied through different bases keep their id, so a shared ancestor's rule is
      // recognised and does not run twice.
      for (const auto& r : f.rules) {
        const bool known = std::any_of(rules.begin(), rules.end(), [&](const FieldRule& k) { return k.id == r.id; });
        if (!known) rules.push_back(r);  // a common ancestor's rule is there already
      }
      *it = f;
      // The assignment above also replaced the rules with those of f, so the gathered list is put
      // back.
      it->rules = std::move(rules);
    }
  }
  return *this;
}

RecordType& RecordType::bases(const RecordType& first, const RecordType& second) {
  // As a class with bases (first, second) resolves them: the later base is the more distant.
  base(second);
  // Coming last, the declarations of first override those of second, while fields found in both
  // keep the position they had in second.
  base(first);
  // Each base() call overwrites the flag, so it is combined again here: one keeping base is
  // enough.
  _keeps_undeclared = first._keeps_undeclared || second._keeps_undeclared;
  return *this;
}

RecordType& RecordType::keeps_undeclared(bool keep) {
  _keeps_undeclared = keep;
  return *this;
}

// Finds or appends. Redeclaring an inherited field keeps its position and rules while the caller
// replaces the rest. The reference points into the vector, so a later append may invalidate it.
FieldDef& RecordType::field_def(const std::string& name) {
  for (auto& f : _fields)
    if (f.name == name) return f;
  _fields.push_back(FieldDef{name, String{}, false, nullptr, std::nullopt, {}});
  return _fields.back();
}

RecordType& RecordType::required(std::string name, FieldType type, std::optional<FieldConstraint> c) {
  FieldDef& f = field_def(name);
  f.type = std::move(type);
  f.required = true;
  f.default_value = nullptr;
  f.constraint = c;
  return *this;
}

// The default is stored without a check against the type. That allows a null default on a type
// that refuses null in the input.
RecordType& RecordType::field(std::string name, FieldType type, Json default_value,
                              std::optional<FieldConstraint> c) {
  FieldDef& f = field_def(name);
  f.type = std::move(type);
  f.required = false;
  f.default_value = std::move(default_value);
  f.constraint = c;
  return *this;
}

// Ids are unique in the process and the counter is atomic, as types may be defined on several
// threads. The field must be declared or inherited first, or this throws.
void RecordType::add_rule(const std::string& field, FieldRule rule) {
  static std::atomic<uint64_t> next_id{1};
  rule.id = next_id++;
  for (auto& f : _fields) {
    if (f.name == field) {
      f.rules.push_back(std::move(rule));
      return;
    }
  }
  throw std::logic_error("record type " + _name + " has no field " + field);
}

// The rule sees the raw value before conversion and may change its kind. With always set, the
// field's rules run on the default too when the field is omitted.
RecordType& RecordType::before(std::string field, std::function<Json(const Json&)> fn, bool always) {
  add_rule(field, FieldRule{RuleTiming::BEFORE, always, std::move(fn)});
  return *this;
}

// The rule sees the converted value, and what it returns is stored without another conversion or
// constraint check.
RecordType& RecordType::after(std::string field, std::function<Json(const Json&)> fn, bool always) {
  add_rule(field, FieldRule{RuleTiming::AFTER, always, std::move(fn)});
  return *this;
}

const FieldDef* RecordType::find_field(std::string_view name) const {
  for (const auto& f : _fields)
    if (f.name == name) return &f;
  return nullptr;
}

// Compares addresses, so a copy of a type counts as a different type. The search goes up through
// all bases.
bool RecordType::is_a(const RecordType& other) const {
  if (this == &other) return true;
  for (const RecordType* b : _bases)
    if (b->is_a(other)) return true;
  return false;
}

namespace {

bool check_constraint(const FieldConstraint& c, const Json& v, const std::string& path, ErrorSink& errors) {
  // Length counts code points, not bytes. Null passes, so a constraint on an OrNull field applies
  // only when there is a value.
  if (v.is_string() && (c.min_length || c.max_length)) {
    size_t n = utf8_length(v.get_ref<const std::string&>());
    if (c.min_length && n < *c.min_length) {
      errors.add(path, "ensure this value has at least " + std::to_string(*c.min_length) + " characters");
      return false;
    }
    if (c.max_length && n > *c.max_length) {
      errors.add(path, "ensure this value has at most " + std::to_string(*c.max_length) + " characters");
      return false;
    }
  }
  // Applies to integers only; a float value is not compared with ge.
  if (c.ge && v.is_number_integer() && v.get<int64_t>() < *c.ge) {
    errors.add(path, "ensure this value is greater than or equal to " + std::to_string(*c.ge));
    return false;
  }
  return true;
}

// Runs the rules of one timing; false when one of them failed.
bool run_rules(const FieldDef& f, RuleTiming timing, Json& value, const std::string& path, ErrorSink& errors) {
  for (const auto& rule : f.rules) {
    if (rule.timing != timing) continue;
    try {
      // Each rule receives the result of the one before it. An exception ends the chain and its
      // text becomes the error reason.
      value = rule.fn(value);
    } catch (const std::exception& e) {
      errors.add(path, e.what());
      return false;
    }
  }
  return true;
}

bool has_always_rule(const FieldDef& f) {
  return std::any_of(f.rules.begin(), f.rules.end(), [](const FieldRule& r) { return r.always; });
}

}  // namespace

void RecordType::build_into(const Json& input, const std::string& path, ErrorSink& errors, Json& out,
                            const Prebuilt& prebuilt) const {
  out = Json::object();
  for (const FieldDef& f : _fields) {
    const std::string fpath = join_path(path, f.name);

    // A prebuilt record takes precedence over an input value of the same name; an entry with a
    // null pointer is ignored and the input is used.
    auto pre = std::find_if(prebuilt.begin(), prebuilt.end(), [&](const auto& p) { return p.first == f.name; });
    if (pre != prebuilt.end() && pre->second) {
      const RecordType* want = record_type_of(f.type.impl());
      // A record of a derived type is accepted too. Its values were built already, so conversion,
      // constraint and rules of this field are skipped.
      if (want && pre->second->record_type().is_a(*want)) {
        out[f.name] = pre->second->stored();
      } else {
        errors.add(fpath, want ? "value is not a record of type " + want->name()
                               : "field does not hold a record");
        out[f.name] = nullptr;
      }
      continue;
    }

    auto it = input.find(f.name);
    Json value;
    // Absent and null differ: an absent field can fall back to its default, while a null goes
    // through the steps below and most types refuse it.
    if (it == input.end()) {
      if (f.required) {
        errors.add(fpath, "field required");
        out[f.name] = nullptr;
        continue;
      }
      // Without an always rule the default is stored as it stands, so it need not satisfy the
      // type.
      if (!has_always_rule(f)) {
        out[f.name] = f.default_value;
        continue;
      }
      // One always rule sends the default down the full path, so here it must pass conversion and
      // the constraint, and the field's other rules run as well.
      value = f.default_value;
    } else {
      value = *it;
    }

    // The count, not the value, shows whether conversion failed, because null is a valid result
    // for OrNull and AnyJson.
    size_t before = errors.entries.size();
    bool ok = run_rules(f, RuleTiming::BEFORE, value, fpath, errors);
    if (ok) {
      value = f.type.impl().convert(value, fpath, errors);
      ok = errors.entries.size() == before;
    }
    if (ok && f.constraint) ok = check_constraint(*f.constraint, value, fpath, errors);
    if (ok) ok = run_rules(f, RuleTiming::AFTER, value, fpath, errors);
    // A failed field holds null so that the remaining fields can still be checked; the error
    // recorded keeps this result from being returned.
    out[f.name] = ok ? std::move(value) : Json(nullptr);
  }

  if (_keeps_undeclared) {
    // Undeclared keys are added after the declared fields and without any conversion.
    for (const auto& [k, v] : input.items())
      if (!find_field(k)) out[k] = v;
  }
}

Json RecordType::build(const Json& input, const Prebuilt& prebuilt) const {
  if (!input.is_object()) throw RecordTypeError(_name + " must be built from a mapping");
  // Building copies the input, and the copy recurses once per level.
  if (!json_depth_within(input)) throw ValidationError(_name, {{"", json_too_deep_text()}});
  ErrorSink errors;
  Json out;
  build_into(input, "", errors, out, prebuilt);
  // Thrown after all fields have been tried, so the caller sees every recorded error at once.
  if (!errors.entries.empty()) throw ValidationError(_name, std::move(errors.entries));
  return out;
}

// Reports into the caller's sink instead of throwing, and gives null if this record added errors.
// Prebuilt records apply to the top level only.
Json RecordType::build_nested(const Json& input, const std::string& path, ErrorSink& errors) const {
  size_t before = errors.entries.size();
  Json out;
  build_into(input, path, errors, out, {});
  return errors.entries.size() == before ? out : Json(nullptr);
}

void RecordType::strip_nulls(Json& stored) const {
  if (!stored.is_object()) return;
  // No increment in the header: erase() already returns the next position, and advancing again
  // would skip an entry.
  for (auto it = stored.begin(); it != stored.end();) {
    if (it->is_null()) {
      it = stored.erase(it);
      continue;
    }
    // Undeclared null keys are erased above like the others, but the inside of an undeclared value
    // is left alone because no type describes it.
    if (const FieldDef* f = find_field(it.key())) f->type.impl().strip_nulls(*it);
    ++it;
  }
}

// Two integer fields a and b of a type T give "a=1 b=2" at the top level and "T(a=1, b=2)" when
// nested. Undeclared values print through repr.
std::string RecordType::text(const Json& stored, bool nested) const {
  std::string out;
  if (nested) out = _name + "(";
  bool first = true;
  for (const auto& [k, v] : stored.items()) {
    if (!first) out += nested ? ", " : " ";
    first = false;
    const FieldDef* f = find_field(k);
    out += k + "=" + (f ? f->type.impl().text(v) : repr(v));
  }
  if (nested) out += ")";
  return out;
}

// ---------------------------------------------------------------------------------------------

Record::Record(const RecordType& type, const Json& input, const Prebuilt& prebuilt)
    : _type(&type), _values(type.build(input, prebuilt)) {}

// Takes values as already built: no conversion, defaults, constraints or rules. Anything but an
// object becomes an empty one, whose fields then read as null.
Record Record::from_stored(const RecordType& type, Json stored) {
  if (!stored.is_object()) stored = Json::object();
  return Record(type, std::move(stored), StoredTag{});
}

// Asks whether the key is present, so a field stored as null counts.
bool Record::has(std::string_view name) const { return _values.contains(name); }

// A missing name yields a shared static null, which lets the result be a reference. Do not hold it
// across a change to the record.
const Json& Record::get(std::string_view name) const {
  static const Json kNull = nullptr;
  auto it = _values.find(name);
  return it == _values.end() ? kNull : *it;
}

std::string Record::get_string(std::string_view name) const {
  const Json& v = get(name);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// Checks the name alone. The value is not converted and no constraint or rule runs, so the caller
// must pass what the field type would have stored.
void Record::set(std::string_view name, Json value) {
  if (!_type->find_field(name) && !_type->keeps_undeclared_fields())
    throw UnknownFieldError(_type->name() + " has no field " + std::string(name));
  _values[std::string(name)] = std::move(value);
}

// Stores the record's values as plain JSON; whether its type suits the field is not checked.
void Record::set(std::string_view name, const Record& value) { set(name, value.stored()); }

Json Record::undeclared() const {
  Json out = Json::object();
  for (const auto& [k, v] : _values.items())
    if (!_type->find_field(k)) out[k] = v;
  return out;
}

// Strips a copy, so the record itself keeps its nulls.
Json Record::to_json(bool exclude_none) const {
  Json out = _values;
  if (exclude_none) _type->strip_nulls(out);
  return out;
}

// Writes the stored values directly unless nulls must go, which saves the copy.
std::string Record::to_text(bool exclude_none, const JsonTextOptions& options) const {
  if (!exclude_none) return write_json(_values, options);
  return write_json(to_json(true), options);
}

std::string Record::str() const { return _type->text(_values, false); }

}  // namespace tolvo::core
