/*
 * Reads and rewrites the evolve queue, stored as one encoded record per video path. Each change
 * reads what it needs first and then writes within a single transaction, so a failing step does
 * not leave the loop's work half stored; enqueue and reset read once more to answer what is now in
 * the table. Reading and writing are separate steps, which is why the caller's lock has to span
 * the whole call.
 */
#include "video/evolve.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

namespace commands {

namespace {

using progress::EvolveItem;
using progress::kEvolveTable;

// Sorts after every other order, so an item of unknown place shows last.
constexpr uint64_t kUnqueuedOrder = std::numeric_limits<uint64_t>::max();

Status put_item(kv::Database& db, const EvolveItem& item) {
  return db.put(kEvolveTable, item.video_path, progress::encode(item));
}

// Works on its own copy and leaves the path and the order alone, so a reset item returns to its
// old place.
EvolveItem pending(EvolveItem item) {
  item.status = "pending";
  item.step.clear();
  item.error.reset();
  return item;
}

}  // namespace

Result<std::vector<EvolveItem>> evolve_queue_sorted(kv::Database& db) {
  // The transaction only covers the scan; nothing was written, so the result of its commit does
  // not matter.
  auto txn = TRY(db.begin_read());
  auto rows = TRY(db.scan(kEvolveTable));
  (void)txn.commit();
  std::vector<EvolveItem> items;
  for (const auto& [key, value] : rows)
    if (auto item = progress::decode<EvolveItem>(value)) items.push_back(std::move(*item));
  std::stable_sort(items.begin(), items.end(), [](const EvolveItem& a, const EvolveItem& b) { return a.order < b.order; });
  return items;
}

Result<std::vector<EvolveItem>> evolve_enqueue(kv::Database& db, const std::vector<std::string>& paths) {
  auto queued = TRY(evolve_queue_sorted(db));
  // Wraps on purpose: an item at the largest order contributes 0.
  uint64_t next = 0;
  // Orders 0 and 3 give 4; an empty queue starts at 0.
  for (const auto& item : queued) next = std::max(next, item.order + 1);
  // Holds pointers into queued, which must not change while the map is in use.
  std::unordered_map<std::string, const EvolveItem*> by_path;
  for (const auto& item : queued) by_path.emplace(item.video_path, &item);

  TRY_STATUS(progress::write_txn(db, kEvolveTable, [&]() -> Status {
    for (const auto& path : paths) {
      auto it = by_path.find(path);
      if (it != by_path.end()) {
        const EvolveItem& item = *it->second;
        // Already waiting and not begun: left as stored, without a write.
        if (item.status == "pending" && item.step.empty()) continue;
        TRY_STATUS(put_item(db, pending(item)));
        continue;
      }
      // A path given twice is written twice; the entry keeps the later order.
      TRY_STATUS(put_item(db, EvolveItem{path, "pending", "", std::nullopt, next++}));
    }
    return Ok();
  }));
  return evolve_queue_sorted(db);
}

Status evolve_set_status(kv::Database& db, const std::string& path, const std::string& status,
                         const std::string& step, const std::optional<std::string>& error) {
  uint64_t order = kUnqueuedOrder;
  auto stored = TRY(progress::read_one(db, kEvolveTable, path));
  // A missing or undecodable record leaves the order at the largest value; the write below then
  // replaces it.
  if (stored)
    if (auto item = progress::decode<EvolveItem>(*stored)) order = item->order;
  return progress::write_txn(db, kEvolveTable,
                             [&] { return put_item(db, EvolveItem{path, status, step, error, order}); });
}

Status evolve_clear_completed(kv::Database& db) {
  auto queued = TRY(evolve_queue_sorted(db));
  return progress::write_txn(db, kEvolveTable, [&]() -> Status {
    // Works from the decoded items, so entries that do not decode are not removed.
    for (const auto& item : queued)
      if (item.status == "done" || item.status == "error" || item.status == "skipped")
        TRY_STATUS(db.remove(kEvolveTable, item.video_path));
    return Ok();
  });
}

Result<std::vector<EvolveItem>> evolve_reset_queue(kv::Database& db) {
  auto queued = TRY(evolve_queue_sorted(db));
  TRY_STATUS(progress::write_txn(db, kEvolveTable, [&]() -> Status {
    for (const auto& item : queued) TRY_STATUS(put_item(db, pending(item)));
    return Ok();
  }));
  return evolve_queue_sorted(db);
}

}  // namespace commands
