// The chat's records as the front end sends them: an object by key, or an
// array of the values in field order.
#include <array>
#include <span>
#include <variant>

#include "assistant/buddy.h"

namespace buddy {

namespace {

using Field = std::variant<std::string*, bool*>;

struct FieldDecl {
  std::string_view key;
  Field target;
};

Status read_field(const util::Json& v, const Field& f) {
  if (auto* s = std::get_if<std::string*>(&f)) **s = TRY(util::read_json<std::string>(v));
  else *std::get<bool*>(f) = TRY(util::read_json<bool>(v));
  return Ok();
}

// Reads either form: `required` leading fields must be there, an array may
// stop after them, and holds at most every field.
Status read_record(const util::Json& v, std::span<const FieldDecl> fields, size_t required, std::string_view name,
                   std::string_view array_name) {
  if (v.is_object()) {
    for (size_t i = 0; i < fields.size(); ++i) {
      auto it = v.find(fields[i].key);
      if (it == v.end()) {
        if (i < required) return Err("missing field `{}`", fields[i].key);
        continue;
      }
      TRY_STATUS(read_field(*it, fields[i].target));
    }
    return Ok();
  }
  if (v.is_array()) {
    if (v.size() < required) return Err("invalid length {}, expected {}", v.size(), array_name);
    if (v.size() > fields.size()) return Err("invalid length {}, expected fewer elements in array", v.size());
    for (size_t i = 0; i < v.size(); ++i) TRY_STATUS(read_field(v[i], fields[i].target));
    return Ok();
  }
  return Err(util::invalid_type(v, name));
}

}  // namespace

Result<BuddyConfig> BuddyConfig::from_json(const util::Json& v) {
  BuddyConfig c;
  const std::array<FieldDecl, 14> fields = {{{"nativeLang", &c.native_lang},
                                             {"targetLang", &c.target_lang},
                                             {"domain", &c.domain},
                                             {"backend", &c.backend},
                                             {"serverUrl", &c.server_url},
                                             {"serverModel", &c.server_model},
                                             {"mode", &c.mode},
                                             {"replyLang", &c.reply_lang},
                                             {"name", &c.name},
                                             {"animal", &c.animal},
                                             {"tutor", &c.tutor},
                                             {"autoMemory", &c.auto_memory},
                                             {"location", &c.location},
                                             {"intent", &c.intent}}};
  TRY_STATUS(read_record(v, fields, 4, "struct BuddyConfig", "struct BuddyConfig with 14 elements"));
  return c;
}

Result<TurnMsg> TurnMsg::from_json(const util::Json& v) {
  TurnMsg m;
  const std::array<FieldDecl, 3> fields = {{{"role", &m.role}, {"content", &m.content}, {"note", &m.note}}};
  TRY_STATUS(read_record(v, fields, 2, "struct TurnMsg", "struct TurnMsg with 3 elements"));
  return m;
}

Result<ChatMsg> ChatMsg::from_json(const util::Json& v) {
  ChatMsg m;
  const std::array<FieldDecl, 2> fields = {{{"role", &m.role}, {"content", &m.content}}};
  TRY_STATUS(read_record(v, fields, 2, "struct ChatMsg", "struct ChatMsg with 2 elements"));
  return m;
}

util::Json to_json(const BuddyReply& r) {
  util::Json mistakes = util::Json::array();
  for (const auto& m : r.mistakes) mistakes.push_back(knowledge::to_json(m));
  util::Json j = util::Json::object();
  j["text"] = r.text;
  j["mistakes"] = std::move(mistakes);
  j["remembered"] = r.remembered;
  j["proofreading"] = r.proofreading;
  j["fold"] = r.fold;
  j["turnNote"] = r.turn_note;
  j["tutor"] = r.tutor ? util::Json(*r.tutor) : util::Json(nullptr);
  return j;
}

}  // namespace buddy
