/*
 * Converts protobuf Struct, Value and ListValue to JSON and back, and turns any other message into
 * JSON through reflection. Each public function creates a fresh Conversion and starts one of its
 * mutually recursive methods, which walk the input depth first and fill the output as they go. The
 * first failure records its reason and the current path in the Conversion, then travels up as
 * false through every level. The public function copies that text out and drops or clears whatever
 * was built so far.
 */
#include "tolvo/wire/struct_json.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>
#include <google/protobuf/stubs/common.h>

#include "tolvo/core/util/base64.h"

namespace tolvo::wire {
namespace {

namespace pb = google::protobuf;

// Nested messages of the generic mapping; Struct levels are counted separately.
constexpr int kMaxMessageDepth = 100;

// Relies on a function in protobuf's internal namespace, so a library upgrade may need a change
// here. Its length parameter is an int, hence the cast.
bool valid_utf8(std::string_view text) {
  return pb::internal::IsStructurallyValidUTF8(text.data(), static_cast<int>(text.size()));
}

// The path as error text: a key that is not valid UTF-8 has its bytes above ASCII written as
// \xNN, so the error can itself be sent in a message or a JSON reply.
std::string printable(const std::string& path) {
  // A valid path is returned as it is, accents included. If one key is bad the whole path is
  // escaped, so a valid "ä" in an outer key also comes out as \xc3\xa4.
  if (valid_utf8(path)) return path;
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The bytes must be unsigned: where char is signed, a byte such as 0xff would be negative, pass
  // the ASCII test below and be copied raw.
  for (unsigned char c : path) {
    if (c < 0x80) {
      out += char(c);
    } else {
      out += "\\x";
      // High four bits first: 0xc3 gives digits[12] and digits[3], written as \xc3.
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

// One conversion: remembers where it is (as a JSON pointer) so that an error says where.
class Conversion {
 public:
  // Returns false so that callers can write "return fail(...)". The path is copied into the error
  // at this moment, while the PathPart objects of the callers are still alive; their later
  // unwinding does not touch the text.
  bool fail(const std::string& reason) {
    _error = reason + " at \"" + (_path.empty() ? std::string("/") : printable(_path)) + "\"";
    return false;
  }
  const std::string& error() const { return _error; }

  // Struct / Value -> JSON
  bool from_struct(const pb::Struct& value, int depth, Json& out) {
    // The outermost Struct has depth 1, so level 30 is accepted and level 31 refused. Checking on
    // entry also bounds the recursion.
    if (depth > kMaxStructDepth) return fail("nesting deeper than " + std::to_string(kMaxStructDepth));
    using Entry = pb::Map<std::string, pb::Value>::value_type;
    // Pointers are sorted instead of entries, which avoids copying whole subtrees. They stay valid
    // because the map is not modified here.
    std::vector<const Entry*> entries;
    entries.reserve(value.fields().size());
    for (const Entry& entry : value.fields()) entries.push_back(&entry);
    // Keys compare byte by byte, so "a" comes before "a.z" and that before "b".
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
    out = Json::object();
    // The keys of a map are unique, so members are appended without the ordered map's lookup,
    // which is linear and would make a large Struct cost quadratic time.
    auto& members = out.get_ref<Json::object_t&>();
    members.reserve(entries.size());
    for (const Entry* entry : entries) {
      Json member;
      // Added before the key is checked, so that the error can name the bad key itself.
      PathPart part(*this, entry->first);
      if (!valid_utf8(entry->first)) return fail("key is not valid UTF-8");
      // The depth is passed unchanged; from_value adds one when the member is itself an object or
      // array.
      if (!from_value(entry->second, depth, member)) return false;
      // The qualified call reaches the underlying vector directly and so skips the search for an
      // equal key.
      members.Container::emplace_back(entry->first, std::move(member));
    }
    return true;
  }

  // Here depth is that of the enclosing container, 0 when there is none.
  bool from_value(const pb::Value& value, int depth, Json& out) {
    switch (value.kind_case()) {
      case pb::Value::kNullValue:
        out = nullptr;
        return true;
      case pb::Value::kNumberValue:
        // JSON has no notation for these values.
        if (!std::isfinite(value.number_value())) return fail("number is NaN or infinite");
        out = value.number_value();
        return true;
      case pb::Value::kStringValue:
        // A Struct built in this process is not checked by protobuf; our JSON could not be
        // written out with such text.
        if (!valid_utf8(value.string_value())) return fail("text is not valid UTF-8");
        out = value.string_value();
        return true;
      case pb::Value::kBoolValue:
        out = value.bool_value();
        return true;
      case pb::Value::kStructValue:
        return from_struct(value.struct_value(), depth + 1, out);
      case pb::Value::kListValue:
        return from_list(value.list_value(), depth + 1, out);
      // Reached for a map entry or list element that was created but never given a value. It is an
      // error and not null, which has a kind of its own.
      case pb::Value::KIND_NOT_SET:
        break;
    }
    return fail("value has no kind set");
  }

  bool from_list(const pb::ListValue& list, int depth, Json& out) {
    if (depth > kMaxStructDepth) return fail("nesting deeper than " + std::to_string(kMaxStructDepth));
    out = Json::array();
    for (int i = 0; i < list.values_size(); ++i) {
      Json element;
      // The index becomes a path step, so the second element of list "b" inside "a" is reported as
      // "/a/b/1".
      PathPart part(*this, std::to_string(i));
      if (!from_value(list.values(i), depth, element)) return false;
      out.push_back(std::move(element));
    }
    return true;
  }

  // JSON -> Struct / Value
  bool to_struct(const Json& object, int depth, pb::Struct& out) {
    // Matters for the outermost call, where the caller may pass any JSON; to_value calls this with
    // objects only.
    if (!object.is_object()) return fail("not an object");
    if (depth > kMaxStructDepth) return fail("nesting deeper than " + std::to_string(kMaxStructDepth));
    auto& fields = *out.mutable_fields();
    for (const auto& [key, member] : object.items()) {
      PathPart part(*this, key);
      if (!valid_utf8(key)) return fail("key is not valid UTF-8");
      // fields[key] inserts an entry without a kind before it is filled. A failure leaves that
      // entry in the output, which is why the public functions clear it.
      if (!to_value(member, depth, fields[key])) return false;
    }
    return true;
  }

  bool to_value(const Json& value, int depth, pb::Value& out) {
    switch (value.type()) {
      case Json::value_t::null:
        out.set_null_value(pb::NULL_VALUE);
        return true;
      case Json::value_t::boolean:
        out.set_bool_value(value.get<bool>());
        return true;
      case Json::value_t::number_integer:
        // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
        out.set_number_value(static_cast<double>(value.get<int64_t>()));
        return true;
      case Json::value_t::number_unsigned:
        // Kept apart from the signed case because values above the int64 range would turn negative
        // there. The largest, 18446744073709551615, rounds to 2^64.
        out.set_number_value(static_cast<double>(value.get<uint64_t>()));
        return true;
      case Json::value_t::number_float: {
        double number = value.get<double>();
        if (!std::isfinite(number)) return fail("number is NaN or infinite");
        out.set_number_value(number);
        return true;
      }
      case Json::value_t::string: {
        const auto& text = value.get_ref<const std::string&>();
        if (!valid_utf8(text)) return fail("text is not valid UTF-8");
        out.set_string_value(text);
        return true;
      }
      case Json::value_t::object:
        // mutable_struct_value() selects the kind even when the object has no members, so {}
        // arrives as an empty object and not as a value without a kind.
        return to_struct(value, depth + 1, *out.mutable_struct_value());
      case Json::value_t::array: {
        // Arrays are handled in place, so the level check that to_struct does for objects is made
        // here, before the list is created.
        if (depth + 1 > kMaxStructDepth) {
          return fail("nesting deeper than " + std::to_string(kMaxStructDepth));
        }
        auto& list = *out.mutable_list_value();
        for (size_t i = 0; i < value.size(); ++i) {
          PathPart part(*this, std::to_string(i));
          if (!to_value(value[i], depth + 1, *list.add_values())) return false;
        }
        return true;
      }
      case Json::value_t::binary:
        return fail("binary value has no Struct form");
      // The marker the JSON library uses for a parse that failed without throwing; it is no real
      // value.
      case Json::value_t::discarded:
        break;
    }
    return fail("discarded value has no Struct form");
  }

  // Message -> JSON
  bool from_message(const pb::Message& message, int depth, Json& out) {
    const pb::Descriptor* type = message.GetDescriptor();
    // Descriptors are compared by address. A match means the message has the generated type, which
    // makes the static_cast valid. Struct levels start again at 1 here, however deep the
    // surrounding messages are.
    if (type == pb::Struct::descriptor()) {
      return from_struct(static_cast<const pb::Struct&>(message), 1, out);
    }
    if (type == pb::Value::descriptor()) {
      return from_value(static_cast<const pb::Value&>(message), 0, out);
    }
    if (type == pb::ListValue::descriptor()) {
      return from_list(static_cast<const pb::ListValue&>(message), 1, out);
    }
    // The outermost message has depth 0, so depth 100 is still accepted.
    if (depth > kMaxMessageDepth) return fail("messages nested too deep");
    const pb::Reflection* reflection = message.GetReflection();
    std::vector<const pb::FieldDescriptor*> fields;
    // Lists just the fields that are present, ordered by field number, so the loop needs no
    // presence checks. Empty repeated and map fields are left out.
    reflection->ListFields(message, &fields);
    out = Json::object();
    for (const pb::FieldDescriptor* field : fields) {
      PathPart part(*this, field->name());
      Json value;
      // Must be tested before is_repeated(), which is also true for a map field.
      if (field->is_map()) {
        if (!from_map(message, field, depth, value)) return false;
      } else if (field->is_repeated()) {
        value = Json::array();
        int size = reflection->FieldSize(message, field);
        for (int i = 0; i < size; ++i) {
          Json element;
          PathPart index(*this, std::to_string(i));
          if (!from_field(message, field, i, depth, element)) return false;
          value.push_back(std::move(element));
        }
      } else if (!from_field(message, field, -1, depth, value)) {
        return false;
      }
      out[field->name()] = std::move(value);
    }
    return true;
  }

 private:
  // Appends one step to the path for the life of the object.
  class PathPart {
   public:
    // The old length is stored before the step is appended. With "/a" the length is 2, the path
    // grows to "/a/b", and the destructor cuts it back to "/a".
    PathPart(Conversion& c, const std::string& step) : _c(c), _size(c._path.size()) {
      c._path += '/';
      c._path += step;
    }
    // Runs on early returns as well. Nested parts end in reverse order, so each one finds the path
    // as it left it.
    ~PathPart() { _c._path.resize(_size); }
    PathPart(const PathPart&) = delete;
    PathPart& operator=(const PathPart&) = delete;

   private:
    Conversion& _c;
    size_t _size;
  };

  // One value of a field; `index` < 0 for a singular field.
  bool from_field(const pb::Message& message, const pb::FieldDescriptor* field, int index,
                  int depth, Json& out) {
    const pb::Reflection* r = message.GetReflection();
    const bool rep = index >= 0;
    switch (field->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_INT32:
        out = rep ? r->GetRepeatedInt32(message, field, index) : r->GetInt32(message, field);
        return true;
      case pb::FieldDescriptor::CPPTYPE_INT64:
        out = rep ? r->GetRepeatedInt64(message, field, index) : r->GetInt64(message, field);
        return true;
      case pb::FieldDescriptor::CPPTYPE_UINT32:
        out = rep ? r->GetRepeatedUInt32(message, field, index) : r->GetUInt32(message, field);
        return true;
      case pb::FieldDescriptor::CPPTYPE_UINT64:
        out = rep ? r->GetRepeatedUInt64(message, field, index) : r->GetUInt64(message, field);
        return true;
      case pb::FieldDescriptor::CPPTYPE_DOUBLE:
      case pb::FieldDescriptor::CPPTYPE_FLOAT: {
        double number;
        if (field->cpp_type() == pb::FieldDescriptor::CPPTYPE_DOUBLE) {
          number = rep ? r->GetRepeatedDouble(message, field, index) : r->GetDouble(message, field);
        } else {
          // A float is widened to double and shows its exact value: 0.1f is written as
          // 0.10000000149011612.
          number = rep ? r->GetRepeatedFloat(message, field, index) : r->GetFloat(message, field);
        }
        if (!std::isfinite(number)) return fail("number is NaN or infinite");
        out = number;
        return true;
      }
      case pb::FieldDescriptor::CPPTYPE_BOOL:
        out = rep ? r->GetRepeatedBool(message, field, index) : r->GetBool(message, field);
        return true;
      case pb::FieldDescriptor::CPPTYPE_ENUM: {
        const pb::EnumValueDescriptor* e =
            rep ? r->GetRepeatedEnum(message, field, index) : r->GetEnum(message, field);
        out = e->name();
        return true;
      }
      case pb::FieldDescriptor::CPPTYPE_STRING: {
        std::string text =
            rep ? r->GetRepeatedString(message, field, index) : r->GetString(message, field);
        // Bytes fields share the C++ string type but may hold any content, so they are encoded
        // instead of checked as UTF-8.
        if (field->type() == pb::FieldDescriptor::TYPE_BYTES) {
          out = core::base64_encode(text);
        } else if (!valid_utf8(text)) {
          return fail("text is not valid UTF-8");
        } else {
          out = std::move(text);
        }
        return true;
      }
      case pb::FieldDescriptor::CPPTYPE_MESSAGE: {
        const pb::Message& nested =
            rep ? r->GetRepeatedMessage(message, field, index) : r->GetMessage(message, field);
        // Goes back through from_message, so a Struct inside a message gets its own mapping and
        // not the generic one.
        return from_message(nested, depth + 1, out);
      }
    }
    return fail("field of unknown type");
  }

  // A map field: entries become members keyed by the text of their key, sorted by that text.
  bool from_map(const pb::Message& message, const pb::FieldDescriptor* field, int depth,
                Json& out) {
    // Reflection presents a map as repeated entry messages, each with a key field and a value
    // field, so from_field can read both.
    const pb::Reflection* r = message.GetReflection();
    const pb::FieldDescriptor* key_field = field->message_type()->map_key();
    const pb::FieldDescriptor* value_field = field->message_type()->map_value();
    std::vector<std::pair<std::string, const pb::Message*>> entries;
    for (int i = 0; i < r->FieldSize(message, field); ++i) {
      const pb::Message& entry = r->GetRepeatedMessage(message, field, i);
      Json key;
      if (!from_field(entry, key_field, -1, depth, key)) return false;
      // Keys that are not strings use their JSON text, such as "10" or "true". Sorting is by that
      // text, so 10 comes before 9.
      entries.emplace_back(key.is_string() ? key.get<std::string>() : key.dump(), &entry);
    }
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    out = Json::object();
    for (const auto& [key, entry] : entries) {
      PathPart part(*this, key);
      Json value;
      // The entry counts as one message level, and a message as value adds another in from_field.
      if (!from_field(*entry, value_field, -1, depth + 1, value)) return false;
      out[key] = std::move(value);
    }
    return true;
  }

  // Empty at the top level; otherwise each step is preceded by a slash.
  std::string _path;
  std::string _error;
};

// The error pointer is optional, so a caller that needs just the outcome may pass null.
void set_error(std::string* error, const Conversion& c) {
  if (error) *error = c.error();
}

}  // namespace

std::optional<Json> struct_to_json(const google::protobuf::Struct& value, std::string* error) {
  Conversion c;
  Json out;
  // Starts at 1 because the Struct is itself the first level; value_to_json starts at 0 because a
  // bare Value is not yet a container.
  if (!c.from_struct(value, 1, out)) {
    set_error(error, c);
    return std::nullopt;
  }
  return out;
}

std::optional<Json> value_to_json(const google::protobuf::Value& value, std::string* error) {
  Conversion c;
  Json out;
  if (!c.from_value(value, 0, out)) {
    set_error(error, c);
    return std::nullopt;
  }
  return out;
}

bool json_to_struct(const Json& object, google::protobuf::Struct* out, std::string* error) {
  // Needed because to_struct adds to the map and would otherwise keep members from earlier use.
  out->Clear();
  Conversion c;
  if (!c.to_struct(object, 1, *out)) {
    // Removes the members converted before the failure.
    out->Clear();
    set_error(error, c);
    return false;
  }
  return true;
}

bool json_to_value(const Json& value, google::protobuf::Value* out, std::string* error) {
  out->Clear();
  Conversion c;
  if (!c.to_value(value, 0, *out)) {
    out->Clear();
    set_error(error, c);
    return false;
  }
  return true;
}

std::optional<Json> message_to_json(const google::protobuf::Message& message, std::string* error) {
  Conversion c;
  Json out;
  if (!c.from_message(message, 0, out)) {
    set_error(error, c);
    return std::nullopt;
  }
  return out;
}

}  // namespace tolvo::wire
