// What the modules of the knowledge folder share among themselves.
// Internal to the folder.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "knowledge/index.h"
#include "knowledge/records.h"
#include "util/result.h"

namespace knowledge::detail {

// Under the store lock, with the index brought up to date first.
void with_indexed(const std::function<void(const Store&, const Index&)>& fn);
// An edit that reads the index before it changes anything; saves like with_mut.
Status with_indexed_mut(const std::function<void(Store&, const Index&)>& fn);

// Adds one use to the terms and entries with these ids (no file write),
// then marks the store dirty and starts the flusher.
void count_uses(const std::vector<std::string>& term_ids, const std::vector<std::string>& tm_ids);

// Starts the 10-second flusher once per process.
void start_flusher();
bool flusher_started();
bool dirty();

// Moves with every change of the store's records.
uint64_t store_generation();

// Vectors (vectors.cpp): replaces the map with the file's content.
void load_vectors(const std::filesystem::path& path);
// Forgets the vectors of these ids (a memory whose text changed).
void drop_vectors(const std::vector<std::string>& ids);
// Reads the vectors map under its lock (never while holding the store lock).
using VectorMap = std::unordered_map<std::string, std::vector<float>>;
void with_vectors(const std::function<void(const VectorMap&)>& fn);

// True while an indexing thread runs.
bool indexing();

// Is this query text among the cached query vectors?
bool recent_has(std::string_view text);

// Has an ASCII, Latin-1, Latin Extended or Vietnamese letter: such terms
// match whole words only.
bool has_latin_letter(std::string_view s);
// Containment of a lower-cased needle, knowing whether it has a Latin letter.
bool contains_lower(std::string_view hay, std::string_view needle, bool latin);

// The dot product over the shorter length.
float dot(const std::vector<float>& a, const std::vector<float>& b);

// Unicode alphabetic or numeric.
bool is_alnum(char32_t c);
// Alphanumeric, an apostrophe or a hyphen: what whole-word matching looks at.
bool is_word_char(char32_t c);

// Is `a` equal to `b` after mapping ASCII A-Z to a-z?
bool eq_ascii_ci(std::string_view a, std::string_view b);

}  // namespace knowledge::detail
