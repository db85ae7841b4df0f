// Embedding vectors of translation-memory sources and memory texts, kept in
// knowledge_vectors.bin beside the store file; query embedding with a small
// cache; the background indexer that fills missing vectors.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "util/slot.h"

namespace embedder { class Embedder; }

namespace knowledge {

// Hands the store the shared embedder slot; set once, later calls are ignored.
void set_embedder(const util::Slot<embedder::Embedder>& slot);

// The vector of a query text: from the cache of the last 4 queries, or
// embedded now if the embedder is free. Never waits for the embedder.
std::optional<std::vector<float>> embed_now(std::string_view text);

// True when the slot holds an engine, or is busy (so probably does).
bool embedder_loaded();

// Starts the indexer unless one runs; returns at once.
void index_in_background();

// Drops vectors of records that are gone, then writes the file if anything
// changed. Failures are silent; a later save tries again.
void save_vectors();

}  // namespace knowledge
