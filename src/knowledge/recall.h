// The assistant's memories: the core set every conversation gets, the ones
// related to a message, and facts it stores on its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/records.h"
#include "util/result.h"

namespace knowledge {

// At most 10: "style", then "preference", then the rest, each in the order learned.
std::vector<Memory> core_memories();

// At most k memories outside the core set that relate to the query, best first.
std::vector<Memory> recall_memories(std::string_view query, size_t k);

// Stores a fact the assistant picked up: nothing when it is empty or known
// already (by normalised text); an update of `update_id` when that exists;
// else a new memory with origin "auto".
Result<std::optional<Memory>> save_auto_memory(std::string_view text, std::string_view kind,
                                               std::optional<std::string_view> update_id);

struct MemoryPick {
  std::string text;
  std::string kind;
  std::optional<std::string> update_id;  // an existing memory this fact updates
};

// Saves each pick in order; answers the memories stored (known facts and
// failed writes left out).
std::vector<Memory> save_auto_memories(const std::vector<MemoryPick>& picks);

}  // namespace knowledge
