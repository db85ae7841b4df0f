// The chat's records as the front end sends them: an object by key, or an
// array of the values in field order.
#include "assistant/buddy.h"
#include "util/record.h"

namespace buddy {

namespace {

// The first `required` fields must be there; an array may stop after them
// and holds at most every field.
constexpr util::RecordForm form(std::string_view expected, size_t required) {
  // The minimum is counted from the front of the field table, so a table must list its required
  // fields first.
  return {.expected = expected, .seq = util::RecordForm::Seq::at_least, .min_values = required};
}

// The order here is also the order of values in the array form. The four required fields lead, so
// ["vi", "en", "", "server"] is a complete record; a new optional field belongs at the end, since
// one put in between would shift the later values of existing senders to the wrong fields.
constexpr util::Field<BuddyConfig> kConfigFields[] = {
    util::read_only<&BuddyConfig::native_lang>("nativeLang", {.required = true}),
    util::read_only<&BuddyConfig::target_lang>("targetLang", {.required = true}),
    util::read_only<&BuddyConfig::domain>("domain", {.required = true}),
    util::read_only<&BuddyConfig::backend>("backend", {.required = true}),
    util::read_only<&BuddyConfig::server_url>("serverUrl"),
    util::read_only<&BuddyConfig::server_model>("serverModel"),
    util::read_only<&BuddyConfig::mode>("mode"),
    util::read_only<&BuddyConfig::reply_lang>("replyLang"),
    util::read_only<&BuddyConfig::name>("name"),
    util::read_only<&BuddyConfig::animal>("animal"),
    util::read_only<&BuddyConfig::tutor>("tutor"),
    util::read_only<&BuddyConfig::auto_memory>("autoMemory"),
    util::read_only<&BuddyConfig::location>("location"),
    util::read_only<&BuddyConfig::intent>("intent"),
};

// ["user", "Hi"] is enough, and a third value is the note.
constexpr util::Field<TurnMsg> kTurnFields[] = {
    util::read_only<&TurnMsg::role>("role", {.required = true}),
    util::read_only<&TurnMsg::content>("content", {.required = true}),
    util::read_only<&TurnMsg::note>("note"),
};

// Like the turn's table but without a note, so an array holds exactly two values.
constexpr util::Field<ChatMsg> kChatFields[] = {
    util::read_only<&ChatMsg::role>("role", {.required = true}),
    util::read_only<&ChatMsg::content>("content", {.required = true}),
};

// Only written, never read back, so there is no from_json for the reply and no field is marked
// required.
constexpr util::Field<BuddyReply> kReplyFields[] = {
    util::write_only<&BuddyReply::text>("text"),
    util::write_only<&BuddyReply::mistakes>("mistakes"),
    util::write_only<&BuddyReply::remembered>("remembered"),
    util::write_only<&BuddyReply::proofreading>("proofreading"),
    util::write_only<&BuddyReply::fold>("fold"),
    util::write_only<&BuddyReply::turn_note>("turnNote"),
    util::write_only<&BuddyReply::tutor>("tutor"),
};

}  // namespace

// The 4 must equal the number of required fields at the head of kConfigFields; the two readers
// below pair their 2 with their tables in the same way.
Result<BuddyConfig> BuddyConfig::from_json(const util::Json& v) {
  return util::read_record(v, kConfigFields, form("struct BuddyConfig", 4));
}

Result<TurnMsg> TurnMsg::from_json(const util::Json& v) {
  return util::read_record(v, kTurnFields, form("struct TurnMsg", 2));
}

Result<ChatMsg> ChatMsg::from_json(const util::Json& v) {
  return util::read_record(v, kChatFields, form("struct ChatMsg", 2));
}

// Found by overload, next to the to_json functions for other types.
util::Json to_json(const BuddyReply& r) { return util::write_record(r, kReplyFields); }

}  // namespace buddy
