/*
 * Loads, changes and saves the practice settings in a temporary folder and compares them as JSON
 * text, which also fixes the key order. A missing file gives defaults with everything on, while a
 * damaged one switches history and notifications off. A change is merged into what is stored and
 * written out, and a save that fails reports an error.
 */
#include "practice/settings.h"

#include <gtest/gtest.h>

#include "practice_support.h"

namespace {

using practice::Settings;

std::string dump(const Settings& s) { return util::dump_json(to_json(s)); }

TEST(PracticeSettings, MissingFileGivesDefaultsInKeyOrder) {
  PracticeDir p;
  EXPECT_EQ(dump(practice::load_settings(p.dir)), R"({"useHistory":true,"level":"auto","voice":"auto","notify":true})");
}

TEST(PracticeSettings, FileReadingRules) {
  PracticeDir p;
  struct Case {
    const char* file;
    const char* read;
  };
  // An object may leave keys out or carry unknown ones, and an array is read by position. A wrong
  // type, a repeated key or an array that is too short discards the whole file, so the valid true
  // in the last row does not survive.
  const Case cases[] = {
      {R"({"level":"hard","extra":[1]})", R"({"useHistory":true,"level":"hard","voice":"auto","notify":true})"},
      {R"([false,"easy","F1",true])", R"({"useHistory":false,"level":"easy","voice":"F1","notify":true})"},
      // Damage keeps history and notifications off rather than on.
      {R"({"notify":"yes"})", R"({"useHistory":false,"level":"auto","voice":"auto","notify":false})"},
      {R"({"level":"a","level":"b"})", R"({"useHistory":false,"level":"auto","voice":"auto","notify":false})"},
      {"{not json", R"({"useHistory":false,"level":"auto","voice":"auto","notify":false})"},
      {R"([true,"easy"])", R"({"useHistory":false,"level":"auto","voice":"auto","notify":false})"},
  };
  for (const auto& c : cases) {
    write_text(p.dir / "settings.json", c.file);
    EXPECT_EQ(dump(practice::load_settings(p.dir)), c.read) << c.file;
  }
}

TEST(PracticeSettings, ChangeKeepsTheStoredValuesOfKeysLeftOut) {
  PracticeDir p;
  auto first = practice::SettingsChange::from_json(J(R"({"level":"hard","voice":"M1"})"));
  ASSERT_TRUE(first);
  ASSERT_TRUE(practice::change_settings(p.dir, *first));
  auto second = practice::SettingsChange::from_json(J(R"({"notify":false})"));
  auto s = practice::change_settings(p.dir, *second);
  ASSERT_TRUE(s);
  // The second change names notify alone; "hard" and "M1" come from the file written by the first.
  EXPECT_EQ(dump(*s), R"({"useHistory":true,"level":"hard","voice":"M1","notify":false})");
  EXPECT_EQ(read_text(p.dir / "settings.json"),
            "{\n  \"useHistory\": true,\n  \"level\": \"hard\",\n  \"voice\": \"M1\",\n  \"notify\": false\n}");
  EXPECT_FALSE(std::filesystem::exists(p.dir / "settings.tmp"));
  // A change is parsed strictly: a string where a boolean belongs is refused, not converted.
  EXPECT_FALSE(practice::SettingsChange::from_json(J(R"({"notify":"no"})")));
}

TEST(PracticeSettings, FailedSaveLeavesTheOldFile) {
  PracticeDir p;
  ASSERT_TRUE(practice::save_settings(p.dir, Settings{}));
  // A folder in the file's place makes the write fail; the old file waits aside.
  std::filesystem::rename(p.dir / "settings.json", p.dir / "kept.json");
  std::filesystem::create_directories(p.dir / "settings.json");
  Settings s;
  s.level = "easy";
  auto w = practice::save_settings(p.dir, s);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().starts_with("save ")) << w.error();
  // This removes the folder only while it is empty, so a failed save that left something inside
  // would make the call throw. The name must be free before the kept file can move back.
  std::filesystem::remove(p.dir / "settings.json");
  std::filesystem::rename(p.dir / "kept.json", p.dir / "settings.json");
  EXPECT_EQ(practice::load_settings(p.dir).level, "auto");
}

}  // namespace
