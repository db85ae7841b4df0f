/*
 * Holds the table returned by dispatch::command_table() against a second list written by hand
 * here, so that a change to one without the other fails. expected() turns that list into a map
 * from name to owner and kind, and the tests of names, kinds and totals look entries up in it. The
 * remaining tests judge the table by rules instead: grouping of owners, form of answers, spelling
 * and length of names, argument lists. TypeParser, snake_case, camel_case and signature do the
 * text work for them. No test changes shared state, so they can run in any order.
 */
#include "core/command_table.h"
#include "util/text.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

using dispatch::AnswerForm;
using dispatch::CommandDecl;
using dispatch::Kind;

namespace {

// The commands every owner answers, written out independently of the table.
struct OwnerNames {
  std::string_view owner;
  std::string_view at_once;  // blank-separated
  std::string_view tasks;
};

// A name may stand once in the whole array, whatever its owner or column, because expected()
// merges everything into one map. A new command needs its name here under its owner, in the column
// of its kind, and one more in the matching total of KindsOwnersAndCountsMatch. The order of the
// names inside a string has no effect.
const OwnerNames kExpected[] = {
    {"app",
     "check_accessibility_permission mlx_supported quit_app set_idle_unload shortcut_ack shortcut_backend "
     "shortcut_command show_main_window js_log pet_log",
     "hypr_bind hypr_unbind set_ui_language"},
    {"runtimes", "embedder_exists embedder_loaded writer_exists writer_loaded",
     "download_embedder download_writer load_embedder test_cloud_writer unload_embedder unload_writer"},
    {"knowledge",
     "knowledge_delete knowledge_import_terms knowledge_lookup knowledge_record_correction knowledge_record_mistake "
     "knowledge_review_mistake knowledge_snapshot knowledge_upsert_domain knowledge_upsert_memory "
     "knowledge_upsert_term",
     ""},
    {"translate", "analyze_context cancel_translation export_srt hy_engine parse_srt parse_srt_content set_vllm_options",
     "check_deepl check_vllm list_vllm_models optimize_segment optimize_segment_deepl summarize_srt translate_segment "
     "translate_segment_deepl translate_segment_gemma_mlx translate_segment_hunyuan_mlx translate_segment_vllm "
     "validate_translations"},
    {"tts", "dub_cancel", "dub_generate prepare_dub_stream supertonic_synthesize synthesize_kokoro_tts_segment"},
    {"models",
     "ctc_aligner_exists gemma_mlx_exists get_default_model_path get_model_status hunyuan_mlx_exists "
     "hunyuan_mlx_loaded kokoro_tts_exists kokoro_tts_voices load_ctc_aligner load_model load_validation_model "
     "model_exists qwen3_asr_exists qwen3_asr_loaded qwen3_asr_variants supertonic_exists validation_model_exists",
     "download_ctc_aligner download_gemma_mlx download_hunyuan_mlx download_kokoro_tts download_model "
     "download_qwen3_asr download_supertonic download_validation_model load_gemma_mlx load_hunyuan_mlx "
     "load_kokoro_tts load_qwen3_asr load_supertonic system_info"},
    {"video",
     "clear_video_progress get_course_progress get_file_size get_video_progress sample_path save_course_progress "
     "save_video_progress scan_folder_for_course",
     "delete_temp_file evolve_clear_completed evolve_enqueue evolve_get_queue evolve_reset_queue evolve_set_status "
     "find_fragment_offset get_fmp4_init_size prepare_fragmented_video read_video_chunk transcribe_video_qwen3_asr"},
    {"live",
     "live_session_cancel live_session_delete live_session_get live_session_list live_session_rename "
     "live_session_save live_sessions_export loopback_info voice_input_cancel voice_input_stop voice_out_clear "
     "voice_out_pending voice_out_play voice_out_stop",
     "list_audio_devices live_session_summarize setup_virtual_mic start_live_capture start_voice_capture "
     "stop_live_capture stop_voice_capture voice_input_listen voice_out_start"},
    {"desktop",
     "copy_text open_accessibility_settings pet_configure pet_drag_start pet_drag_stop pet_focus pet_key_permission "
     "pet_move pet_request_key_permission pet_set_hit pet_unfocus reveal_path set_double_copy setup_open_settings",
     "apply_clipboard_translation capture_screen_region copy_selected_text finish_input_translate grab_selection "
     "ocr_image pet_show replace_selection setup_status setup_test_system_audio simulate_paste_shortcut "
     "trigger_input_translate undo_replace"},
    {"library", "doc_close library_add library_cancel library_list library_stats vault_status",
     "doc_open doc_open_url doc_save library_ask library_doc library_open library_remove library_reveal "
     "library_search library_suggest_terms vault_connect vault_disconnect vault_mount vault_sync"},
    {"projects",
     "blog_cancel blog_save journal_add_meeting journal_add_note journal_delete journal_list project_list "
     "project_remove",
     "blog_outline blog_write project_add project_sync"},
    {"mesh",
     "mesh_answer mesh_pair_cancel mesh_pair_offer mesh_remove_peer mesh_requests mesh_send mesh_set_profile "
     "mesh_status mesh_team_create mesh_team_leave",
     "firewall_open firewall_status mesh_pair_join mesh_probe mesh_set_enabled mesh_team_make_admin"},
    {"assistant",
     "buddy_loaded agent_cancel agent_forget agent_history agent_record intent_learn reminder_add reminder_cancel "
     "reminder_list reminder_parse",
     "buddy_chat buddy_load buddy_prewarm buddy_remember buddy_summarize buddy_unload load_writer set_buddy_model "
     "agent_generate agent_prewarm agent_route buddy_intent"},
    {"practice",
     "practice_check_answer practice_check_typed practice_progress practice_record_cancel practice_set_settings "
     "practice_settings practice_skip practice_summary usage_log_add usage_log_clear usage_log_stats",
     "practice_audio practice_record_start practice_record_stop practice_tip practice_today"},
};

// Sets keep their names sorted, so neither the order here nor the order in the table matters when
// the two are compared.
const std::set<std::string_view> kBytes = {"read_video_chunk", "supertonic_synthesize", "practice_audio"};


struct Expected {
  std::string_view owner;
  Kind kind;
};

// Builds a new map on each call. The result of emplace is checked because emplace leaves an
// earlier entry alone: a name written twice would otherwise quietly keep its first owner and kind.
// EXPECT is needed here, since ASSERT returns without a value and does not compile in a function
// that returns a map. The keys are views, so the words must point into the literals of kExpected,
// which live as long as the program.
std::map<std::string_view, Expected> expected() {
  std::map<std::string_view, Expected> m;
  for (const auto& o : kExpected) {
    for (auto n : util::words(o.at_once)) EXPECT_TRUE(m.emplace(n, Expected{o.owner, Kind::AtOnce}).second) << n;
    for (auto n : util::words(o.tasks)) EXPECT_TRUE(m.emplace(n, Expected{o.owner, Kind::Task}).second) << n;
  }
  return m;
}

// The argument type grammar: a base type with an optional trailing "?".
//   base := string | bool | u32 | u64 | i64 | f32 | f64 | json
//         | list<base> | pair<base,base> | record:ns::Name
class TypeParser {
 public:
  static bool valid(std::string_view t) {
    if (t.ends_with('?')) t.remove_suffix(1);
    TypeParser p{t};
    return p.base() && p.s_.empty();
  }

 private:
  explicit TypeParser(std::string_view s) : s_(s) {}
  // Takes w off the front of s_, or leaves s_ untouched when it is not there, so that base() can
  // try one form after another.
  bool eat(std::string_view w) {
    if (!s_.starts_with(w)) return false;
    s_.remove_prefix(w.size());
    return true;
  }
  // Recursive descent: a success uses up exactly one type. For "list<pair<u32,f64>>" the list
  // calls base() for the pair, which calls it for u32 and for f64, and each level then eats its
  // own ">". "pair<u64>" fails where the comma is wanted. After a failure s_ may be partly used
  // up, which does not matter because valid() then answers false.
  bool base() {
    if (eat("list<")) return base() && eat(">");
    if (eat("pair<")) return base() && eat(",") && base() && eat(">");
    if (eat("record:")) return record_name();
    for (std::string_view w : {"string", "bool", "u32", "u64", "i64", "f32", "f64", "json"}) {
      // A scalar must end here, not be the prefix of a longer word.
      if (s_.starts_with(w) && (s_.size() == w.size() || s_[w.size()] == '>' || s_[w.size()] == ',')) {
        s_.remove_prefix(w.size());
        return true;
      }
    }
    return false;
  }
  // ns::Name, possibly deeper; a name needs its namespace.
  bool record_name() {
    // Counts the names between the "::" marks: "record:Term" ends with one and is refused,
    // "record:ns::Term" has two and passes.
    int parts = 0;
    do {
      size_t n = 0;
      while (n < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[n])) || s_[n] == '_')) ++n;
      // The test for n == 0 comes first, so s_[0] is read only when there is a character. It also
      // refuses a trailing "::", after which the loop finds no name.
      if (n == 0 || std::isdigit(static_cast<unsigned char>(s_[0]))) return false;
      s_.remove_prefix(n);
      ++parts;
    } while (eat("::"));
    return parts >= 2;
  }
  std::string_view s_;
};

// Digits may follow the first letter, so "get_fmp4_init_size" passes, while "_a", "a_" and "a__b"
// do not. The casts are needed because the <cctype> functions are undefined for negative char
// values.
bool snake_case(std::string_view s) {
  if (s.empty() || !std::islower(static_cast<unsigned char>(s.front())) || s.back() == '_') return false;
  for (char c : s)
    if (!std::islower(static_cast<unsigned char>(c)) && !std::isdigit(static_cast<unsigned char>(c)) && c != '_')
      return false;
  return s.find("__") == std::string_view::npos;
}

// Capitals are allowed but not required: "sourceLang" and "text" both pass, "source_lang" does
// not.
bool camel_case(std::string_view s) {
  if (s.empty() || !std::islower(static_cast<unsigned char>(s.front()))) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

// Joins the arguments in table order as "key:type key:type", so one string comparison covers keys,
// types and order together. A command without arguments gives "".
std::string signature(const CommandDecl& c) {
  std::string s;
  for (const auto& a : c.args) {
    if (!s.empty()) s += ' ';
    s += std::string(a.key) + ":" + std::string(a.type);
  }
  return s;
}

}  // namespace

TEST(CommandTable, HoldsExactlyTheExpectedNamesOnceEach) {
  auto want = expected();
  // Counts entries rather than collecting names in a set, which would hide a repeated one.
  std::map<std::string_view, int> seen;
  for (const auto& c : dispatch::command_table()) ++seen[c.name];
  for (const auto& [name, n] : seen) {
    EXPECT_EQ(n, 1) << name << " is registered " << n << " times";
    EXPECT_TRUE(want.contains(name)) << name << " is not a command";
  }
  // The loop above walks the table and cannot notice a name that is absent from it, so the list is
  // walked as well.
  for (const auto& [name, e] : want) EXPECT_TRUE(seen.contains(name)) << name << " is missing";
}

TEST(CommandTable, KindsOwnersAndCountsMatch) {
  auto want = expected();
  // Counted before the lookup, so that unknown and repeated entries change the totals too.
  size_t at_once = 0, tasks = 0;
  for (const auto& c : dispatch::command_table()) {
    (c.kind == Kind::AtOnce ? at_once : tasks)++;
    auto it = want.find(c.name);
    if (it == want.end()) continue;  // reported by the names test
    EXPECT_EQ(c.kind, it->second.kind) << c.name;
    EXPECT_EQ(c.owner, it->second.owner) << c.name;
  }
  // Written as plain numbers instead of being taken from kExpected, so that a command dropped from
  // both the table and the list still shows.
  EXPECT_EQ(at_once, 130u);
  EXPECT_EQ(tasks, 113u);
}

TEST(CommandTable, EntriesAreGroupedByOwner) {
  // Owners whose run of entries has ended. With the owners app, app, tts, app the third entry
  // closes app, and the fourth then finds it closed and fails.
  std::set<std::string_view> closed;
  std::string_view current;
  for (const auto& c : dispatch::command_table()) {
    if (c.owner == current) continue;
    EXPECT_FALSE(closed.contains(c.owner)) << c.name << " is away from the rest of " << c.owner;
    // At the first entry current is still empty and names no owner to close.
    if (!current.empty()) closed.insert(current);
    current = c.owner;
  }
}

TEST(CommandTable, OnlyTheThreeRawCommandsAnswerBytes) {
  std::set<std::string_view> bytes;
  for (const auto& c : dispatch::command_table())
    if (c.answer == AnswerForm::Bytes) bytes.insert(c.name);
  EXPECT_EQ(bytes, kBytes);
}

TEST(CommandTable, NamesFitTheLengthBuckets) {
  for (const auto& c : dispatch::command_table()) {
    EXPECT_TRUE(snake_case(c.name)) << c.name;
    // "js_log" has 6 characters and "check_accessibility_permission" has 30, so both limits are in
    // use. A new name of 28 characters fails although it lies between them.
    EXPECT_GE(c.name.size(), 6u) << c.name;
    EXPECT_LE(c.name.size(), 30u) << c.name;
    EXPECT_NE(c.name.size(), 28u) << c.name;
  }
}

TEST(CommandTable, ArgumentKeysAndTypesAreWellFormed) {
  // Tries the parser on bad types first: one that accepted everything would let the check of the
  // table below pass without meaning.
  for (std::string_view bad : {"str", "string??", "list<string", "list<>", "pair<u64>", "record:Term", "record:",
                               "u8", "stringx", "list<string>?>", "?", "f64 "})
    EXPECT_FALSE(TypeParser::valid(bad)) << bad;

  for (const auto& c : dispatch::command_table()) {
    // A new set for each command, because a key must be unique within one command but may recur in
    // others.
    std::set<std::string_view> keys;
    for (const auto& a : c.args) {
      EXPECT_TRUE(camel_case(a.key)) << c.name << " `" << a.key << "`";
      EXPECT_TRUE(keys.insert(a.key).second) << c.name << " repeats `" << a.key << "`";
      EXPECT_TRUE(TypeParser::valid(a.type)) << c.name << " `" << a.key << "`: " << a.type;
    }
  }
}

// Arguments whose order, width or optionality callers rely on.
TEST(CommandTable, ArgumentListsCallersRelyOn) {
  // The comparison is exact, so even an optional argument added at the end, such as another
  // "seed:u32?", needs a change here.
  const std::map<std::string_view, std::string> cases = {
      {"js_log", "level:string msg:string"},
      {"voice_out_play", ""},
      {"set_idle_unload", "minutes:u32"},
      {"translate_segment_deepl",
       "text:string sourceLang:string targetLang:string apiKey:string category:string?"},
      {"translate_segment_hunyuan_mlx",
       "text:string sourceLang:string targetLang:string category:string history:list<pair<string,string>>?"},
      {"supertonic_synthesize", "text:string voice:string lang:string speed:f32 steps:u32 seed:u32?"},
      {"read_video_chunk", "path:string offset:u64 length:u64"},
      {"pet_set_hit", "rects:list<list<f64>> interactive:bool"},
      {"knowledge_lookup", "text:string sourceLang:string targetLang:string domain:string"},
  };
  // The loop skips commands that have no case, so a case whose command is gone from the table
  // would go unnoticed without the comparison of sizes at the end.
  std::set<std::string_view> found;
  for (const auto& c : dispatch::command_table()) {
    auto it = cases.find(c.name);
    if (it == cases.end()) continue;
    found.insert(c.name);
    EXPECT_EQ(signature(c), it->second) << c.name;
  }
  EXPECT_EQ(found.size(), cases.size());
}
