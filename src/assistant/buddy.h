// The Vazode chat companion: one chat turn on the local GGUF model or the
// user's OpenAI-compatible server, its persona prompt and notes, the history
// window, reply cleaning, tutor mode, memories, background proofreading,
// summaries and the assistant's model slot.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/state.h"
#include "host/app_handle.h"
#include "knowledge/records.h"
#include "runtimes/inference.h"
#include "util/json.h"
#include "util/locked.h"
#include "util/result.h"
#include "util/slot.h"

namespace dispatch { class Dispatcher; }

namespace buddy {

using ModelSlot = util::Slot<inference::LlamaInference>;

// The assistant settings the front end sends with every command.
struct BuddyConfig {
  std::string native_lang;   // the user's own language ("Vietnamese")
  std::string target_lang;   // the language they work and practise in
  std::string domain;        // translation category key for the field hint
  std::string backend;       // "server", else the local model
  std::string server_url;    // chat-completions base; trailing "/" ignored
  std::string server_model;  // empty: the server's first listed model
  std::string mode;          // "", "correct", "improve", "explain", "translate"
  std::string reply_lang;    // blank: native_lang
  std::string name;          // blank: "Vazode", and no name label stripped
  std::string animal;        // the pet's animal; blank: none in the persona
  bool tutor = false;        // teach target_lang and correct the user
  bool auto_memory = true;   // pick lasting facts on its own
  bool location = false;     // the user allowed the device location
  std::string intent;        // the router's hint for this message

  static Result<BuddyConfig> from_json(const util::Json& v);
  static constexpr std::string_view json_type = "record:buddy::BuddyConfig";
};

// One message of a chat turn, with the note the backend gave it earlier.
struct TurnMsg {
  std::string role;     // "assistant", else the user's
  std::string content;
  std::string note;

  static Result<TurnMsg> from_json(const util::Json& v);
  static constexpr std::string_view json_type = "record:buddy::TurnMsg";
};

struct ChatMsg {
  std::string role;
  std::string content;

  bool assistant() const { return role == "assistant"; }
  static Result<ChatMsg> from_json(const util::Json& v);
  static constexpr std::string_view json_type = "record:buddy::ChatMsg";
  bool operator==(const ChatMsg&) const = default;
};

struct BuddyReply {
  std::string text;                          // the cleaned reply
  std::vector<knowledge::Mistake> mistakes;  // corrections recorded this turn
  std::vector<std::string> remembered;       // the explicit fact saved this turn
  bool proofreading = false;                 // a background proofread started
  uint64_t fold = 0;                         // leading messages to fold into the summary
  std::string turn_note;                     // the note of the latest user message
  std::optional<bool> tutor;                 // the new tutor state, when it changed
};
util::Json to_json(const BuddyReply& r);

// ---- process-wide chat state ----

// Chat turns started; a background job that sees a newer value stops.
extern std::atomic<uint64_t> CHAT_GEN;
// The cancel flag of background generations; every chat turn raises it.
const std::shared_ptr<std::atomic<bool>>& proofread_cancel();
// User text a superseded job never proofread.
extern util::Locked<std::optional<std::string>> UNCHECKED;

// ---- language guesses ----

bool has_vietnamese_letters(std::string_view text);
bool looks_like(std::string_view text, std::string_view language);
std::optional<std::string> message_language(std::string_view text);
std::string chat_lang(const BuddyConfig& cfg, std::string_view text);
std::optional<std::string> reply_language(const BuddyConfig& cfg, std::string_view text);
bool may_tell_about_self(std::string_view text);
// Core memories, then the best 8 recalled for the text, as (id, text).
std::vector<std::pair<std::string, std::string>> known_for(std::string_view text);
// replyLang when not blank, else nativeLang.
std::string notes_lang(const BuddyConfig& cfg);

// ---- system prompt and notes ----

// Where the device paragraph reads the time zone; tests point it elsewhere.
struct ZoneFiles {
  std::filesystem::path zoneinfo = "/usr/share/zoneinfo";
  std::filesystem::path localtime = "/etc/localtime";
};

std::string system_prompt_with(const BuddyConfig& cfg, const std::optional<std::string>& fact,
                               std::string_view chat_language, std::time_t now = std::time(nullptr));
std::string device_context(std::time_t now = std::time(nullptr), const ZoneFiles& files = {});
std::string clock_note(std::string_view text, std::string_view intent, std::time_t now = std::time(nullptr));
bool asks_date(std::string_view text);
bool asks_time(std::string_view text);

// ---- history window and rendering ----

std::vector<ChatMsg> trim_window(const std::vector<ChatMsg>& messages);
uint64_t fold_point(const std::vector<ChatMsg>& messages);
std::string with_summary(std::string_view system, std::string_view summary);
std::vector<ChatMsg> with_turn_notes(const BuddyConfig& cfg, const std::vector<ChatMsg>& window,
                                     const std::vector<std::string>& notes, std::string_view turn_note);
// The model's own template, else the Gemma turns. Message texts stay user
// text, so a typed turn marker is never a control token.
inference::Prompt render(const inference::LlamaInference* model, std::string_view system,
                         const std::vector<ChatMsg>& messages);
inference::Prompt gemma_prompt(std::string_view system, const std::vector<ChatMsg>& messages);
// Turns kept messages into what is rendered (the chat adds its notes); gets
// the index of the first one kept.
using Dress = std::function<std::vector<ChatMsg>(std::vector<ChatMsg> kept, size_t first)>;
// The prompt rendered to fit the model's context with room for max_new
// answer tokens, the system prompt always whole: older messages go first,
// then the newest user message is shortened (both logged); "The text doesn't
// fit the model's context" when even the system prompt leaves no room.
Result<inference::Prompt> render_fitted(const inference::LlamaInference& model, std::string_view system,
                                        const std::vector<ChatMsg>& messages, uint32_t max_new,
                                        const Dress& dress = {});

// ---- reply cleaning ----

std::string para_key(std::string_view line);
std::string drop_repeats(std::string_view text);
bool repeats_paragraph(std::string_view text);
std::string visible(std::string_view text);
std::string strip_speaker(std::string_view text);
std::string strip_name(std::string_view text, std::string_view name);
// drop_repeats, visible, strip_name: the same for partial and final text.
std::string clean(std::string_view text, std::string_view name);
// The cleaned text and the <fix> corrections recorded (tutor or "correct" mode).
BuddyReply finish(std::string_view raw, const BuddyConfig& cfg, std::string_view user_text);

// ---- tutor mode ----

// true: switch on, false: off, none: no change.
std::optional<bool> tutor_switch(std::string_view text);
// The caller holds the model's slot; the check runs on sequence 2.
std::optional<bool> lesson_intent(inference::LlamaInference* model, std::string_view text, bool running,
                                  std::string_view target_lang);
std::pair<std::string, ChatMsg> lesson_check_messages(std::string_view text, bool running,
                                                      std::string_view target_lang);

// ---- memories ----

std::optional<std::string> remember_request(std::string_view text);
std::string recall_note(std::string_view text);

// ---- server back end ----

Result<std::string> server_chat(std::string_view system, const std::vector<ChatMsg>& messages,
                                const BuddyConfig& cfg);

// ---- the chat turn ----

// What a turn reaches outside itself; tests replace the location.
struct TurnEnv {
  host::AppHandle app;
  ModelSlot model;
  std::function<std::string()> describe_location;  // blocking
};

Result<BuddyReply> chat_turn(const TurnEnv& env, uint64_t id, const std::vector<TurnMsg>& messages,
                             const BuddyConfig& cfg, const std::optional<std::string>& summary);

void register_commands(dispatch::Dispatcher& d);

}  // namespace buddy
