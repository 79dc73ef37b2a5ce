// The operator's console of the dataset manager: one command line in, answer lines out.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "tolvo/core/dataset/dataset_manager.h"
#include "tolvo/core/dataset/types/image_set.h"
#include "tolvo/core/util/json_text.h"

namespace tolvo::core {

namespace {

// Words are runs of non-space characters. Leading, trailing and repeated whitespace gives no empty
// word, so "  list \t b\n" becomes {"list", "b"}. There is no quoting: a path with a space in it
// falls apart into several words.
std::vector<std::string> split_words(const std::string& line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    const size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    // After trailing whitespace the start equals the line's length; this check keeps an empty word
    // out.
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// An optional sign and decimal digits, nothing else, within the 64-bit range.
int64_t console_integer(const std::string& word) {
  // Reading word[0] needs a non-empty word, which split_words guarantees. A lone "-" leaves no
  // digits, so the size check below turns it down.
  size_t digits = (word[0] == '+' || word[0] == '-') ? 1 : 0;
  bool ok = word.size() > digits;
  for (size_t i = digits; ok && i < word.size(); ++i) ok = word[i] >= '0' && word[i] <= '9';
  if (!ok) throw std::invalid_argument("invalid literal for int() with base 10: '" + word + "'");
  // strtoll reports overflow through errno but never clears it; an ERANGE left by an earlier call
  // would reject a good number.
  errno = 0;
  const long long value = std::strtoll(word.c_str(), nullptr, 10);
  if (errno == ERANGE) throw std::invalid_argument("integer out of range: '" + word + "'");
  return value;
}

// A value inside a row: text as it is, numbers in decimal or Python's float text, anything else
// in Python's value text; an absent value is None.
std::string row_value(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_float()) return python_float_text(v.get<double>());
  if (v.is_number()) return v.dump();
  return python_value_text(v);
}

// Hands out a reference into doc, or to one shared null when the member is absent or doc is no
// object, so the result must not outlive doc.
const Json& member_of(const Json& doc, const char* name) {
  static const Json none;
  if (!doc.is_object()) return none;
  auto it = doc.find(name);
  return it == doc.end() ? none : *it;
}

// An absent state is None; otherwise it must be an integer that names a DatasetState and is
// printed as its number: 12 gives "12", 99 throws.
std::string state_text(const Json& state) {
  if (state.is_null()) return "None";
  const std::optional<int64_t> value = integer_value(state);
  if (!value || !enum_descriptor<DatasetState>().member_name(*value)) {
    throw std::invalid_argument(python_value_text(state) + " is not a valid DatasetState");
  }
  return std::to_string(*value);
}

}  // namespace

// Commands match exactly, case included. An empty line or an unknown command prints nothing, and
// surplus words are ignored. Bad numbers and bad states are not reported on out but thrown to the
// caller.
void DatasetManager::cli(const std::string& cmd, std::ostream& out) {
  const std::vector<std::string> words = split_words(cmd);
  if (words.empty()) return;
  const std::string& command = words[0];
  // n is the index of the last word needed, counting the command as 0: needs(2) asks for three
  // words.
  auto needs = [&](size_t n) {
    if (words.size() > n) return true;
    out << "missing parameters\n" << std::flush;
    return false;
  };

  if (command == "item") {
    if (!needs(2)) return;
    // Both numbers are parsed before anything is written, so a bad one throws with out untouched.
    const int64_t start = console_integer(words[2]);
    const int64_t count = words.size() > 3 ? console_integer(words[3]) : 1;
    const std::optional<std::vector<Json>> items = get_dataset_items(words[1], start, count);
    std::string text = "index\t\tid\t\t\t\tname\t\t\ttimestamp\t\tgps\n";
    if (items) {
      for (size_t i = 0; i < items->size(); ++i) {
        const Json& item = (*items)[i];
        // Rows are numbered from start as typed, so a start of -2 labels its rows -2 and -1.
        text += std::to_string(start + static_cast<int64_t>(i)) + "\t" + row_value(member_of(item, "id")) + "\t" +
                row_value(member_of(item, "name")) + "\t" + row_value(member_of(item, "timestamp")) + "\t" +
                row_value(member_of(item, "gps")) + "\n";
      }
    }
    out << text << std::flush;
  } else if (command == "dump") {
    if (!needs(1)) return;
    const std::optional<Json> meta = get_dataset_meta(words[1]);
    out << (meta ? write_json(*meta, JsonTextOptions::indented(4)) : std::string("null")) << "\n" << std::flush;
  } else if (command == "list") {
    std::vector<Json> metas;
    if (words.size() > 1) {
      // An id without a document leaves metas empty, and the header is printed alone.
      if (std::optional<Json> meta = get_dataset_meta(words[1])) metas.push_back(std::move(*meta));
    } else if (std::optional<std::vector<Json>> all = get_dataset_meta_all()) {
      metas = std::move(*all);
    }
    out << "index\t\tid\t\t\t\tstate\t\t\ttype\t\t\tcount\n";
    // Line by line: a state that is no DatasetState throws after the rows before it.
    for (size_t i = 0; i < metas.size(); ++i) {
      const Json& m = metas[i];
      // The row is joined into one string before it reaches out, so a throwing state_text leaves
      // no half row behind.
      out << std::to_string(i) + "\t" + row_value(member_of(m, "id")) + "\t" + state_text(member_of(m, "state")) +
                 "\t" + row_value(member_of(m, "type")) + "\t" + row_value(member_of(m, "count")) + "\n";
    }
    out << std::flush;
  } else if (command == "create") {
    if (!needs(1)) return;
    const DatasetImageSetNew record(Json{{"type", static_cast<int64_t>(DatasetType::IMAGE_SET)},
                                         {"file_format", {".jpg", ".jpeg"}}});
    const ImageSetCreateOptions options(
        Json{{"build_after_creation", true},
             {"source", {{"type", static_cast<int64_t>(DataSourceType::DIRECTORY)}, {"uri", words[1]}}}});
    const std::optional<Dataset> made = create_dataset(record, options);
    out << (made ? "created dataset " + made->id() : std::string("failed to create dataset")) << "\n" << std::flush;
  } else if (command == "delete") {
    if (!needs(1)) return;
    // A deletion that returns 0 prints nothing here; delete_dataset logs the reason.
    if (delete_dataset(words[1]) != 0) out << "deleted dataset " << words[1] << "\n" << std::flush;
  }
}

}  // namespace tolvo::core
