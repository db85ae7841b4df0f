/*
 * Finds or creates the DeepL glossary for the local terms of a language pair and category, and
 * answers its id. The terms become TSV text, whose hash is part of the glossary's name, so one
 * name stands for one exact content. deepl_glossary asks the shared DEEPL_GLOSSARIES memo for that
 * name first; on a miss it lists the remote glossaries, creates the one it needs if absent, and
 * then deletes superseded versions. The memo keeps ready ids, lasting refusals as none, and a
 * retry deadline for an endpoint that gave no answer.
 */
#include "translate/deepl_glossary.h"

#include "knowledge/edits.h"
#include "translate/siphash.h"
#include "translate/vllm_client.h"
#include "util/http_status.h"
#include "util/log.h"
#include "util/encode.h"
#include "util/text.h"

namespace commands {

GlossaryMemo DEEPL_GLOSSARIES;

namespace {

using util::Json;

// Tab and line feed separate the columns and rows of the TSV, so one left inside a term would
// split it into extra fields. Replacing comes before trimming, so " a\tb\n" ends up as "a b".
std::string clean_side(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return std::string(util::trim(out));
}

// A listed or created glossary: its id ("" when not text) and readiness
// (true unless `ready` is a boolean false).
std::pair<std::string, bool> id_and_ready(const Json& g) {
  std::string id;
  bool ready = true;
  if (g.is_object()) {
    if (auto it = g.find("glossary_id"); it != g.end() && it->is_string()) id = it->get<std::string>();
    if (auto it = g.find("ready"); it != g.end() && it->is_boolean()) ready = it->get<bool>();
  }
  return {std::move(id), ready};
}

// Only names this mirror writes: the base name, " #" and 16 lower-case hex
// digits. A glossary the user named by hand is never deleted.
bool is_our_version(std::string_view name, std::string_view base_name) {
  // The exact length guarantees that 18 characters remain after the prefix, so the loop sees
  // exactly 16 digits. For the base name "Parlavo en-fr law" (17 characters) only a name of 35 can
  // match.
  if (name.size() != base_name.size() + 2 + 16 || !name.starts_with(base_name)) return false;
  name.remove_prefix(base_name.size());
  if (!name.starts_with(" #")) return false;
  for (char c : name.substr(2))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A refusal is remembered so a key without glossary rights does not repeat
// it per segment; a passing overload or rate limit is not.
void remember_refusal(const std::string& name, long status) {
  // A 403 is stored as none and ends later lookups of this name; a 429 or 503 stores nothing, so
  // the next segment asks again.
  if (!transient_status(status)) DEEPL_GLOSSARIES.put(name, std::nullopt);
}

}  // namespace

std::optional<std::optional<std::string>> GlossaryMemo::get(const std::string& name) const {
  std::lock_guard lk(m_);
  if (auto it = map_.find(name); it != map_.end()) return it->second;
  return std::nullopt;
}

void GlossaryMemo::put(const std::string& name, std::optional<std::string> id) {
  std::lock_guard lk(m_);
  map_[name] = std::move(id);
}

void GlossaryMemo::note_unreachable(const std::string& base) {
  std::lock_guard lk(m_);
  // The steady clock keeps the wait right when the system time is changed. A further failure
  // overwrites the deadline with a later one.
  down_until_[base] = std::chrono::steady_clock::now() + kGlossaryRetryAfter;
}

bool GlossaryMemo::unreachable(const std::string& base) const {
  std::lock_guard lk(m_);
  auto it = down_until_.find(base);
  // An expired deadline stays in the map and simply compares as past, so the endpoint is tried
  // again without any clean-up.
  return it != down_until_.end() && std::chrono::steady_clock::now() < it->second;
}

void GlossaryMemo::evict(const std::string& name, const std::string& id) {
  std::lock_guard lk(m_);
  // A remembered refusal holds no id and so never equals the given one; it survives this call.
  if (auto it = map_.find(name); it != map_.end() && it->second == id) map_.erase(it);
}

std::string glossary_tsv(const TermPairs& entries) {
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) {
    // The line feed goes before each row but the first, which leaves none at the end; an empty
    // list gives an empty string.
    if (i) out.push_back('\n');
    out += clean_side(entries[i].first);
    out.push_back('\t');
    out += clean_side(entries[i].second);
  }
  return out;
}

uint64_t glossary_fingerprint(std::string_view tsv) {
  std::string bytes(tsv);
  // The closing byte is part of the hashed input, and so of the glossary's name. Changing it would
  // rename unchanged term sets: they would be uploaded again and their present glossaries deleted
  // as old versions.
  bytes.push_back('\xff');
  return siphash::siphash13(0, 0, bytes);
}

std::string glossary_base_name(std::string_view source_code, std::string_view target_code,
                               std::string_view category) {
  return fmt::format("Parlavo {}-{} {}", glossary_lang(source_code), glossary_lang(target_code),
                     category.empty() ? std::string_view("general") : category);
}

std::string glossary_full_name(std::string_view base_name, std::string_view tsv) {
  // Zero padding keeps the width that is_our_version counts on: 0x1f becomes "000000000000001f".
  return fmt::format("{} #{:016x}", base_name, glossary_fingerprint(tsv));
}

std::optional<GlossaryRef> deepl_glossary(const DeeplClient& client, std::string_view base,
                                          std::string_view source_lang, std::string_view target_lang,
                                          std::string_view source_code, std::string_view target_code,
                                          std::string_view category) {
  TermPairs entries = knowledge::glossary_entries(source_lang, target_lang, category);
  // Without terms nothing is requested, so glossaries from earlier term sets are not deleted on
  // this path either.
  if (entries.empty()) return std::nullopt;
  std::string tsv = glossary_tsv(entries);
  std::string base_name = glossary_base_name(source_code, target_code, category);
  std::string name = glossary_full_name(base_name, tsv);

  // The outer optional says whether the name was looked up, the inner one whether there is an id
  // to use. This comes before the unreachable check, so a known glossary is still used while its
  // endpoint is being left alone.
  if (auto known = DEEPL_GLOSSARIES.get(name)) {
    if (!*known) return std::nullopt;
    return GlossaryRef{**known, name};
  }

  std::string gbase = deepl_v3_base(base);
  if (DEEPL_GLOSSARIES.unreachable(gbase)) return std::nullopt;
  const DeeplClient sync = client.with_timeout(kGlossaryTimeout);
  auto listed = sync.get(fmt::format("{}/glossaries", gbase));
  if (!listed) {
    util::log("deepl", "list glossaries: {}; trying again in {} s", listed.error(), kGlossaryRetryAfter.count());
    DEEPL_GLOSSARIES.note_unreachable(gbase);
    return std::nullopt;
  }
  if (listed->status < 200 || listed->status > 299) {
    util::log("deepl", "list glossaries: HTTP {}", deepl_status_text(listed->status));
    remember_refusal(name, listed->status);
    return std::nullopt;
  }
  // A reply that cannot be read as the expected object counts as an empty list, which leads on to
  // creating the glossary.
  Json glossaries = Json::array();
  if (auto j = parse_reply(listed->body); j && j->is_object())
    if (auto it = j->find("glossaries"); it != j->end() && it->is_array()) glossaries = std::move(*it);

  std::string id;
  bool ready = false;
  bool found = false;
  for (const auto& g : glossaries) {
    if (!g.is_object()) continue;
    auto n = g.find("name");
    if (n != g.end() && n->is_string() && n->get_ref<const std::string&>() == name) {
      std::tie(id, ready) = id_and_ready(g);
      // Set even when the glossary is not ready, so that one still being prepared is not created a
      // second time.
      found = true;
      break;
    }
  }

  if (!found) {
    Json dict = Json::object();
    dict["source_lang"] = glossary_lang(source_code);
    dict["target_lang"] = glossary_lang(target_code);
    dict["entries"] = tsv;
    dict["entries_format"] = "tsv";
    Json body = Json::object();
    body["name"] = name;
    body["dictionaries"] = Json::array({std::move(dict)});
    auto created = sync.post_json(fmt::format("{}/glossaries", gbase), body);
    if (!created) {
      util::log("deepl", "create glossary: {}; trying again in {} s", created.error(), kGlossaryRetryAfter.count());
      DEEPL_GLOSSARIES.note_unreachable(gbase);
      return std::nullopt;
    }
    if (created->status < 200 || created->status > 299) {
      util::log("deepl", "create glossary: HTTP {}: {}", deepl_status_text(created->status),
                util::escape_control(created->body));
      remember_refusal(name, created->status);
      return std::nullopt;
    }
    auto j = parse_reply(created->body);
    // An unreadable reply yields an empty id, which ends in none below with nothing remembered;
    // the next call lists again.
    std::tie(id, ready) = id_and_ready(j ? *j : Json());
    util::log("deepl", "glossary created: {} ({} terms)", util::escape_control(id), entries.size());
  }

  // Older versions of this pair and category; their outcome does not matter.
  for (const auto& g : glossaries) {
    if (!g.is_object()) continue;
    auto n = g.find("name");
    auto gid = g.find("glossary_id");
    if (n == g.end() || !n->is_string() || gid == g.end() || !gid->is_string()) continue;
    const auto& gname = n->get_ref<const std::string&>();
    const auto& old_id = gid->get_ref<const std::string&>();
    // An empty id is skipped because the URL would then name no single glossary. The list was
    // fetched before any creation, so a glossary made just now is not in it.
    if (gname == name || old_id.empty() || !is_our_version(gname, base_name)) continue;
    (void)sync.del(fmt::format("{}/glossaries/{}", gbase, util::percent_encode(old_id)));
  }

  // A glossary still being prepared is looked up again by the next segment.
  if (id.empty() || !ready) return std::nullopt;
  // The memo gets its copies here, before the next line moves both strings away.
  DEEPL_GLOSSARIES.put(name, id);
  return GlossaryRef{std::move(id), std::move(name)};
}

}  // namespace commands
