#include "practice/settings.h"

#include <system_error>

#include "practice/records.h"
#include "util/files.h"

namespace practice {

Result<Settings> Settings::read_over(const Json& j, Settings s) {
  if (j.is_array()) {
    if (j.size() != 4) return Err("invalid length {}, expected struct Settings with 4 elements", j.size());
    s.use_history = TRY(util::read_json<bool>(j[0]));
    s.level = TRY(util::read_json<std::string>(j[1]));
    s.voice = TRY(util::read_json<std::string>(j[2]));
    s.notify = TRY(util::read_json<bool>(j[3]));
    return s;
  }
  if (!j.is_object()) return Err(util::invalid_type(j, "struct Settings"));
  TRY_STATUS(read_key(j, "useHistory", s.use_history));
  TRY_STATUS(read_key(j, "level", s.level));
  TRY_STATUS(read_key(j, "voice", s.voice));
  TRY_STATUS(read_key(j, "notify", s.notify));
  return s;
}

Json to_json(const Settings& s) {
  Json j = Json::object();
  j["useHistory"] = s.use_history;
  j["level"] = s.level;
  j["voice"] = s.voice;
  j["notify"] = s.notify;
  return j;
}

Result<SettingsChange> SettingsChange::from_json(const Json& j) {
  TRY_STATUS(Settings::from_json(j));
  return SettingsChange{j};
}

Settings load_settings(const fs::path& dir) {
  fs::path path = dir / "settings.json";
  std::error_code ec;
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
