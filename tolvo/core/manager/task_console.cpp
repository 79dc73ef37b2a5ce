// TaskManager::cli: the operator's console for test tasks and the task store.
#include <cstdio>
#include <iostream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

#include "tolvo/core/manager/task_manager.h"
#include "tolvo/core/model/record.h"
#include "tolvo/core/util/console.h"
#include "tolvo/core/util/json_depth.h"

namespace tolvo::core {
namespace {

// A decimal integer with an optional sign that fits in 64 bits; none otherwise.
std::optional<int64_t> decimal_count(const std::string& word) {
  // Steps past one leading sign. An empty word, or a sign alone, then leaves nothing to read and
  // is refused by the next line, which also makes word[0] valid after it.
  size_t i = (!word.empty() && (word[0] == '+' || word[0] == '-')) ? 1 : 0;
  if (i == word.size()) return std::nullopt;
  const bool negative = word[0] == '-';
  uint64_t value = 0;
  // The negative range reaches one further than the positive one, so -9223372036854775808 is
  // accepted while 9223372036854775808 is not.
  const uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                                  : uint64_t(std::numeric_limits<int64_t>::max());
  for (; i < word.size(); ++i) {
    const char c = word[i];
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = uint64_t(c - '0');
    // Tested before the multiplication, so value never passes limit or wraps. For the positive
    // limit 9223372036854775807, a value of 922337203685477580 may still take the digit 7 but not
    // 8.
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // Negated while unsigned, because the largest negative magnitude has no positive int64_t
  // counterpart.
  return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

// The header appears even for an empty store. Each row is flushed by itself, so the rows before an
// invalid document stay visible when its exception leaves this function.
void print_listing(const std::vector<Json>& docs, std::ostream& out) {
  out << "index\tid\t\t\t\t\tschema_id\tstate\t\t\tprogress\n" << std::flush;
  size_t index = 0;
  for (const Json& doc : docs) {
    const TaskProperties task(doc);  // an invalid document stops the listing here
    const std::optional<TaskProgress> progress = task.progress();
    char total[64];
    // A task without progress shows as -1.00, which keeps it apart from one at 0.00.
    std::snprintf(total, sizeof total, "%.2f", progress ? progress->total() : -1.0);
    out << index++ << '\t' << task.id() << '\t' << task.schema_id() << '\t' << enum_text(task.state()) << '\t'
        << total << "\n" << std::flush;
  }
}

}  // namespace

void TaskManager::cli(const std::string& cmds) { cli(cmds, std::cout); }

void TaskManager::cli(const std::string& cmds, std::ostream& out) {
  const std::vector<std::string> words = split_words(cmds);
  if (words.empty()) return;
  const std::string& command = words.front();
  if (command == "create") {
    if (words.size() < 4) {
      out << "missing parameters\n" << std::flush;
      return;
    }
    // Text that is no JSON, or nested past the bound, goes to the caller.
    std::string parse_error;
    std::optional<Json> parsed = parse_json(words[3], &parse_error);
    if (!parsed) throw std::invalid_argument("invalid task parameters: " + parse_error);
    const Json para = std::move(*parsed);
    int64_t count = 1;
    if (words.size() > 4) {
      std::optional<int64_t> given = decimal_count(words[4]);
      if (!given) {
        out << "missing parameters\n" << std::flush;
        return;
      }
      count = *given;
    }
    // A well-formed count of zero or less ends quietly, unlike a malformed one, which prints a
    // message.
    if (count <= 0) return;
    // Built once before the first task, so an invalid record creates nothing.
    const TaskPropertiesNew prototype(Json{{"schema_id", words[1]}, {"para", para}, {"dataset_in", Json::array({words[2]})}});
    // create_task takes its argument by value, so each task starts from an unchanged prototype. A
    // refusal (null) does not stop the loop; an exception does, and tasks created before it
    // remain.
    for (int64_t i = 0; i < count; ++i) create_task(prototype);
  } else if (command == "list") {
    if (words.size() == 1) {
      print_listing(get_task_active(), out);
    } else if (words[1] == "all") {
      print_listing(get_task_all(), out);
    } else {
      out << "wrong command\n" << std::flush;
    }
  } else if (command == "schema") {
    for (const std::string& id : task_schema_ids()) out << id << "\n";
    out << std::flush;
  }
}

}  // namespace tolvo::core
