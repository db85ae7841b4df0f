/*
 * Reads and writes the practice settings as JSON, with one field table serving both directions. A
 * change from the page is read twice: on arrival over the defaults, just to reject bad input, and
 * on applying over the stored values, so keys it leaves out keep what is on disk. change_settings
 * writes the merged result and returns it.
 */
#include "practice/settings.h"

#include <system_error>

#include "practice/records.h"
#include "util/files.h"
#include "util/record.h"

namespace practice {

namespace {
// The order counts too: settings given as an array are matched to these fields by position.
constexpr util::Field<Settings> kSettingsFields[] = {
    util::field<&Settings::use_history>("useHistory"),
    util::field<&Settings::level>("level"),
    util::field<&Settings::voice>("voice"),
    util::field<&Settings::notify>("notify"),
};
}  // namespace

Result<Settings> Settings::read_over(const Json& j, Settings s) {
  constexpr util::RecordForm form{
      .expected = "struct Settings", .key_in_errors = true, .seq = util::RecordForm::Seq::exact};
  return util::read_record(j, kSettingsFields, form, std::move(s));
}

Json to_json(const Settings& s) { return util::write_record(s, kSettingsFields); }

Result<SettingsChange> SettingsChange::from_json(const Json& j) {
  // The parsed result is dropped and the raw JSON kept, since a full Settings could not tell a
  // named key from a default.
  TRY_STATUS(Settings::from_json(j));
  return SettingsChange{j};
}

Settings load_settings(const fs::path& dir) {
  fs::path path = dir / "settings.json";
  std::error_code ec;
  // A failed check is not a missing file: with ec set, control goes on to the read.
  if (!fs::exists(path, ec) && !ec) return Settings{};
  Settings off;
  off.use_history = false;
  off.notify = false;
  auto text = util::read_file(path);
  if (!text) return off;
  auto j = util::parse_json(*text);
  if (!j) return off;
  auto s = Settings::from_json(*j);
  return s ? *s : off;
}

namespace {
Status write_settings(const fs::path& dir, const Settings& s) {
  return write_atomic(dir / "settings.json", to_json(s).dump(2, ' ', false, Json::error_handler_t::replace));
}
}  // namespace

Status save_settings(const fs::path& dir, const Settings& s) {
  return write_settings(dir, s);
}

Result<Settings> change_settings(const fs::path& dir, const SettingsChange& change) {
  Settings s = TRY(Settings::read_over(change.raw, load_settings(dir)));
  TRY_STATUS(write_settings(dir, s));
  return s;
}

}  // namespace practice
