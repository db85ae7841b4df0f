// The intent example bank: built-in and learned example messages, each
// labelled with an intent, searched by embedding similarity (or by word
// overlap until every example has a vector) for the chat's router.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"
#include "util/slot.h"

namespace embedder { class Embedder; }

namespace intent {

struct Example {
  std::string text;
  std::string intent;
  std::string origin;  // "seed" or "user"
};

struct Hit {
  std::string text;
  std::string intent;
  float score;
};

struct Near {
  std::vector<Hit> hits;          // best first, at most k
  std::optional<std::string> top; // vector mode only
  float margin = 0;               // top's lead over the best other intent
  bool by_vector = false;
};

// The chat's state as the front end sends it with buddy_intent.
struct State {
  bool teaching = false;
  std::string target;
  std::optional<std::string> offered;
  static Result<State> from_json(const util::Json& v);
  static constexpr std::string_view json_type = "record:intent::State";
  // "Now: …." or empty.
  std::string line() const;
};

inline constexpr size_t kMaxLearned = 500;
inline constexpr size_t kMaxTextChars = 300;

// Loads the learned examples of intent_bank.json; an unreadable file is
// set aside first so a later save cannot drop what it holds.
void init(const std::filesystem::path& file);
// The shared embedder slot; nothing is embedded until it is set.
void set_embedder(const util::Slot<embedder::Embedder>& slot);

Status learn(std::string_view text, std::string_view intent);
Near nearest(std::string_view text, size_t k, const std::function<bool(std::string_view)>& allowed);
bool is_side(std::string_view intent);
std::string examples_block(const Near& near);

// Starts the indexer thread unless one runs.
void index_in_background();
bool indexing();

// Copies, for inspection.
std::vector<Example> seeds();
std::vector<Example> learned();

}  // namespace intent
