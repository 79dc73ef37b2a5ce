// EngineManager::cli and dump: the operator's console of the engine registry.
#include <iostream>
#include <vector>

#include "tolvo/core/manager/engine_manager.h"
#include "tolvo/core/util/console.h"

namespace tolvo::core {

void EngineManager::cli(const std::string& cmd) { cli(cmd, std::cout); }

// An empty command and an unknown first word both return without output; command names match
// exactly, so case matters.
void EngineManager::cli(const std::string& cmd, std::ostream& out) {
  const std::vector<std::string> words = split_words(cmd);
  // Needed before front(), which is undefined on an empty vector.
  if (words.empty()) return;
  const std::string& command = words.front();
  if (command == "list") {
    dump(out);
  } else if (command == "reg") {
    // The count includes the command word itself, so a bare "reg" gives 1 and is refused.
    if (words.size() < 2) {
      out << "missing parameters for engine registration\n" << std::flush;
      return;
    }
    // Drops the command word: "reg a b" passes {a, b}.
    register_engine(std::nullopt, std::vector<std::string>(words.begin() + 1, words.end()));
  } else if (command == "unreg") {
    if (words.size() < 2) {
      out << "missing parameters for engine unregister\n" << std::flush;
      return;
    }
    // Only the first argument is used; further words are ignored.
    unregister_engine(words[1]);
  }
}

void EngineManager::dump() { dump(std::cout); }

void EngineManager::dump(std::ostream& out) {
  // A snapshot of the list: never waits for an assignment in progress.
  const std::shared_ptr<const EngineList> list = engines();
  out << "There are " << list->size() << " registered engines.\n";
  size_t index = 0;
  for (const auto& client : *list) {
    // Numbering starts at 0, so three engines are listed as 0 to 2.
    out << index++ << ". engine_id: " << client->id() << "; online: " << (client->is_online() ? "True" : "False")
        << "; free_slots: " << client->state().free_slots() << "\n";
  }
  out << std::flush;
}

}  // namespace tolvo::core
