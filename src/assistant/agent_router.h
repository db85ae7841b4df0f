// The assistant's request router: the tool catalogue, phrase rules and
// argument extractors, slash commands, department requests, route
// finishing, model routing over next-token probabilities, and the cascade
// behind agent_route and buddy_intent.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtimes/inference.h"
#include "util/json.h"
#include "util/result.h"

#include "mesh/mesh.h"
namespace intent { struct State; struct Near; }

namespace agent {

// Whole milliseconds since t0: the `ms` of a route.
inline uint64_t ms_since(std::chrono::steady_clock::time_point t0) {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
}

using util::Json;
using inference::Token;

// ---- catalogue ----

enum class ArgKind { Free = 0, Domain = 1, Source = 2, Language = 3 };

struct ToolArg {
  std::string_view name;  // key in the route's args
  ArgKind kind;
  unsigned max;           // free arguments: characters and new tokens; 0 otherwise
};

struct Tool {
  std::string_view name;
  std::string_view description;  // shown to the model verbatim
  std::vector<ToolArg> args;     // in filling order
};

struct Intent {
  std::string_view name;
  std::string_view description;
};

struct Language {
  std::string_view code;
  std::string_view name;  // English
  std::vector<std::string_view> aliases;
};

struct NamingPhrases {
  std::string_view tool;
  std::vector<std::string_view> phrases;
};

extern const std::vector<Tool> TOOLS;              // 11, `reply` last
extern const std::vector<Intent> EXTRA_INTENTS;    // 7, candidate positions 11..17
extern const std::vector<Language> LANGUAGES;      // 11
extern const std::vector<std::string_view> SOURCES;
extern const std::vector<NamingPhrases> NAMING_PHRASES;

// The 18 candidate names: tools, then extra intents.
const std::vector<std::string_view>& candidate_names();
bool is_tool(std::string_view name);
const Tool* find_tool(std::string_view name);

// ---- records ----


struct Route {
  std::string tool;
  Json args = Json::object();
  std::string via;                            // "slash" or "model"
  uint64_t ms = 0;
  std::optional<inference::GenStats> stats;   // model routes only
  float confidence = 1.0f;
  // An offer: the front end asks the user before running it. Written as
  // "ask": true only then, so every other route reads as before.
  bool ask = false;
};
Json to_json(const Route& r);

struct ChatIntent {
  std::string kind;  // "agent" or "buddy"
  std::string mode;
  Route route;
  std::string intent;
  std::string via;   // "rule", "knn", "model"
  bool ask = false;
};
Json to_json(const ChatIntent& c);

struct DomainInfo {
  std::string key;
  std::string label;
  std::vector<std::string> aliases;
  static Result<DomainInfo> from_json(const Json& v);
  static constexpr std::string_view json_type = "record:agent::DomainInfo";
};

struct RouteContext {
  std::optional<std::string> selection;
  bool has_clipboard = false;
  std::string ui_language;
  std::vector<DomainInfo> domains;
  static Result<RouteContext> from_json(const Json& v);
  static constexpr std::string_view json_type = "record:agent::RouteContext";
};

struct RouteOpts {
  std::string examples;                                  // similar learned examples, or empty
  std::string state;                                     // the chat-state line, or empty
  std::function<bool(std::string_view)> allow;           // false drops a candidate
  std::function<bool(std::string_view)> skip_args;       // true: the chosen tool without arguments
  std::optional<std::string> forced;                     // decided before the model
};

// ---- text helpers and phrase rules ----

struct Dom {
  std::string name;   // short identifier shown to the model, unique in a list
  std::string key;    // as the front end sent it
  std::string label;
  std::vector<std::string> aliases;  // lower case, byte order, no duplicates
};

std::string norm(std::string_view text);
bool has_phrase(std::string_view normed, std::string_view phrase);
std::string first_words(std::string_view text);
bool is_vietnamese(std::string_view text);
std::string lang_name(std::string_view code);
std::optional<std::string> language_in(std::string_view request);
std::optional<std::string> source_in(std::string_view request);
std::optional<std::string> find_url(std::string_view text);
std::optional<std::pair<std::string, std::string>> term_pair(std::string_view text);
std::pair<std::string, std::optional<std::string>> split_payload(std::string_view request);
// The content of a JSON string whose opening quote came before `after_quote`.
std::string string_value(std::string_view after_quote);
std::string slug(std::string_view text);
std::vector<Dom> domains(const std::vector<DomainInfo>& given);
std::optional<size_t> domain_in(std::string_view request, const std::vector<Dom>& doms);
std::optional<std::string> forced_tool(std::string_view request);
std::optional<std::string> chat_mode(std::string_view tool, std::string_view request);
// A plain answer to an offer: true for yes ("ừ làm đi", "ok", "yes please"),
// false for no ("không cần", "no thanks"), none for anything else.
std::optional<bool> plain_answer(std::string_view request);

// ---- rule stages ----

using ToolArgs = std::pair<std::string, Json>;
std::optional<ToolArgs> slash(std::string_view request, const RouteContext& ctx);
std::optional<ToolArgs> department_request(std::string_view request, const std::vector<mesh::Peer>& peers);
// Rewrites a model route's arguments into what the front end runs.
void finish(Route& route, std::string_view request, const std::optional<std::string>& payload,
            const RouteContext& ctx, const std::vector<Dom>& doms);

// ---- the model behind routing ----

// One session on one KV sequence, as routing uses it.
class RouteSession {
 public:
  virtual ~RouteSession() = default;
  virtual Status prompt(const inference::Prompt& p, uint32_t keep_free) = 0;
  virtual Status push_tokens(std::span<const Token> tokens) = 0;
  // Scores of the last fed token, one per vocabulary entry.
  virtual std::span<const float> logits() const = 0;
  virtual Result<inference::Generated> generate_until(uint32_t max_tokens, const inference::SampleMode& mode,
                                                      const std::atomic<bool>& cancel,
                                                      const inference::Session::StopFn& stop) = 0;
  virtual inference::GenStats end() = 0;
};

class RouteModel {
 public:
  virtual ~RouteModel() = default;
  // Plain text, no special tokens.
  virtual Result<std::vector<Token>> tokenize(std::string_view text) const = 0;
  // System text and one user message in the model's chat template, the
  // assistant's turn opened.
  virtual inference::Prompt render(std::string_view system, std::string_view user) const = 0;
  virtual std::unique_ptr<RouteSession> open(unsigned seq) = 0;
  // The llama.cpp model underneath, if there is one.
  virtual inference::LlamaInference* llama() { return nullptr; }
};

std::unique_ptr<RouteModel> llama_route_model(inference::LlamaInference& model);

// The prompt in the model's own template, or Gemma's turns without one.
inference::Prompt render_chat(const inference::LlamaInference& model, std::string_view system,
                              std::string_view user);

struct Choice {
  std::vector<Token> rest;  // tokens of the chosen candidate still to feed
  size_t index;
  double probability;
};
Result<Choice> choose_p(RouteSession& session, const std::vector<std::vector<Token>>& candidates, Token end);

std::string system_prompt(const std::vector<Dom>& doms);
// The request as the model sees it: long payloads as a preview.
std::string request_line(std::string_view text);
Result<Route> route_model_with(RouteModel& model, std::string_view text, const RouteContext& ctx,
                               const std::atomic<bool>& cancel, const RouteOpts& opts);
Status prewarm(RouteModel& model, const RouteContext& ctx);

// ---- the cascade ----

// What routing needs of the chat companion; filled by the chat's wiring.
struct ChatSeam {
  enum class Switch { None, Start, Stop };
  std::function<Switch(std::string_view text)> tutor_switch;
  // Whether a message belongs to the running lesson (model, text, target).
  std::function<bool(RouteModel& model, std::string_view text, std::string_view target)> lesson_intent;
  // The fact of an explicit remember request.
  std::function<std::optional<std::string>(std::string_view text)> remember_request;
};
ChatSeam& chat_seam();

bool unnamed(std::string_view tool, std::string_view text, float confidence);
// agent_route's stages before the model: a slash command, or a department
// request, which only ever comes back as an offer.
std::optional<Route> route_rules(std::string_view text, const RouteContext& ctx, const std::vector<mesh::Peer>& peers);
Result<Route> route(RouteModel* model, std::string_view text, const RouteContext& ctx,
                    const std::atomic<bool>& cancel);
Result<ChatIntent> chat_intent(RouteModel* model, std::string_view text, const RouteContext& ctx,
                               const intent::State& state, const std::vector<mesh::Peer>& peers,
                               const std::atomic<bool>& cancel);

}  // namespace agent

namespace dispatch { class Dispatcher; }

namespace agent {
// Every command of the router, the generation and the task history.
void register_commands(dispatch::Dispatcher& d);
}  // namespace agent
