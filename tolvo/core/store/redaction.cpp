#include "tolvo/core/store/redaction.h"

#include <string_view>
#include <utility>
#include <vector>

#include "tolvo/core/util/json_text.h"

namespace tolvo::core {
namespace {

// Flattened updates name secrets by dotted keys ("source.credentials", and members of a
// credentials mapping such as "source.credentials.token"); the plain "credentials" members are
// left out by the document redaction.
bool is_dotted_credentials_key(std::string_view key) {
  if (key.find('.') == std::string_view::npos) return false;
  size_t start = 0;
  while (true) {
    const size_t dot = key.find('.', start);
    if (key.substr(start, dot == std::string_view::npos ? dot : dot - start) == "credentials") {
      return true;
    }
    if (dot == std::string_view::npos) return false;
    start = dot + 1;
  }
}

Json without_dotted_credentials(const Json& value) {
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, member] : value.items()) {
      out[key] = is_dotted_credentials_key(key) ? Json(kRedactedValue)
                                                 : without_dotted_credentials(member);
    }
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& element : value) out.push_back(without_dotted_credentials(element));
    return out;
  }
  return value;
}

}  // namespace

Json redact_credentials(const Json& value) {
  // Built level by level with an explicit stack: documents can nest deeper than the call stack
  // reaches (a copy of the whole value recurses once per level), and failure lines are written
  // exactly for documents that SQLite refused.
  Json out;
  std::vector<std::pair<const Json*, Json*>> pending{{&value, &out}};
  while (!pending.empty()) {
    auto [src, dst] = pending.back();
    pending.pop_back();
    if (src->is_object()) {
      *dst = Json::object();
      Json::object_t& members = dst->get_ref<Json::object_t&>();
      members.reserve(src->size());
      for (auto it = src->begin(); it != src->end(); ++it) {
        if (it.key() == "credentials") {
          members.emplace_back(it.key(), kRedactedValue);
        } else if (it.value().is_structured()) {
          members.emplace_back(it.key(), nullptr);  // filled below, once every member is in place
        } else {
          members.emplace_back(it.key(), it.value());
        }
      }
      // The members no longer move; they stand in the source's order.
      auto member = members.begin();
      for (auto it = src->begin(); it != src->end(); ++it, ++member) {
        if (it.key() != "credentials" && it.value().is_structured()) {
          pending.emplace_back(&it.value(), &member->second);
        }
      }
    } else if (src->is_array()) {
      *dst = Json::array();
      dst->get_ref<Json::array_t&>().resize(src->size());
      for (size_t i = 0; i < src->size(); ++i) {
        const Json& item = (*src)[i];
        if (item.is_structured()) {
          pending.emplace_back(&item, &(*dst)[i]);
        } else {
          (*dst)[i] = item;
        }
      }
    } else {
      *dst = *src;
    }
  }
  return out;
}

std::string redacted_json_text(const Json& value) { return write_json(redact_credentials(value)); }

std::string log_text_without_credentials(const Json& value) {
  return redacted_json_text(without_dotted_credentials(value));
}

}  // namespace tolvo::core
