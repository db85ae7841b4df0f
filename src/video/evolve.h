// The evolve batch queue in the progress database: the sorted read and the
// changes the five evolve commands make. Callers hold the database's lock.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "util/kvstore.h"
#include "util/result.h"
#include "video/progress.h"

namespace commands {

// Every readable item, by order; ties by path in byte order. Entries that do
// not decode are skipped and stay in the table.
Result<std::vector<progress::EvolveItem>> evolve_queue_sorted(kv::Database& db);

// Queues paths as "pending" (new ones after the largest order in use) and
// answers the sorted queue.
Result<std::vector<progress::EvolveItem>> evolve_enqueue(kv::Database& db, const std::vector<std::string>& paths);

// Writes one item's state, keeping its order (the largest value when unknown).
Status evolve_set_status(kv::Database& db, const std::string& path, const std::string& status,
                         const std::string& step, const std::optional<std::string>& error);

// Removes the items that are "done", "error" or "skipped" (exact words).
Status evolve_clear_completed(kv::Database& db);

// Makes every item "pending" again and answers the sorted queue.
Result<std::vector<progress::EvolveItem>> evolve_reset_queue(kv::Database& db);

}  // namespace commands
