/*
 * Builds the program's list of commands: for each one its name, how it runs, its arguments with
 * their types, the form of its answer and the group that owns it. The groups are written as short
 * rows, which add() turns into full declarations and appends to one vector in the order they are
 * written. command_table() builds that vector on its first call and afterwards hands out a
 * read-only view of it. The code holds data only: it runs no command, and it neither checks type
 * names nor looks for duplicate names, so a new row must be right as written.
 */
#include "core/command_table.h"

#include <utility>

namespace dispatch {
namespace {

// Short names for the enum values, so that a row fits on a line. AnswerForm::Json needs none
// because rows get it by leaving the answer out.
constexpr Kind AtOnce = Kind::AtOnce;
constexpr Kind Task = Kind::Task;
constexpr AnswerForm Bytes = AnswerForm::Bytes;

// One command of an owner's group; the owner is filled in by add().
struct Row {
  // A view and not a copy, so the text must outlive it. The rows use string literals, which last
  // as long as the program; a name put together at run time would not.
  std::string_view name;
  // Set by hand for each command and not derived from its name: load_model is AtOnce, while
  // load_gemma_mlx is Task.
  Kind kind;
  // Each entry pairs an argument's name with its type as text, and {} means no arguments. Types
  // nest, as in list<pair<string,string>>, a record carries the name of its C++ type, as in
  // record:srt::Segment, and a trailing question mark marks an optional value.
  std::vector<ArgDecl> args;
  // Last in the struct and with a default, so only rows that answer in raw bytes have to mention
  // it. Moving it ahead of `args` would break the rows that stop at their arguments.
  AnswerForm answer = AnswerForm::Json;
};

// Takes the rows by value, so it has its own copies and may move the argument lists out of them.
// Passing the owner once per group keeps the rows free of it and makes it impossible for two rows
// of a group to disagree.
void add(std::vector<CommandDecl>& out, std::string_view owner, std::vector<Row> rows) {
  // CommandDecl has a different field order from Row: the answer comes before the arguments and
  // the owner comes last. A field added to either type has to be placed here too.
  for (auto& r : rows) out.push_back({r.name, r.kind, r.answer, std::move(r.args), owner});
}

// The order of the calls below is the order of the finished table, and add() only appends. A
// command moved to another group changes its owner as well as its position.
std::vector<CommandDecl> build() {
  std::vector<CommandDecl> t;
  // Equals the number of rows in the groups below, so the vector never has to grow while it is
  // filled. It is no limit: with a row more the vector would reallocate and the result would be
  // the same, but the number is best kept in step.
  t.reserve(243);

  // js_log and pet_log come from every window's console; the dispatcher
  // answers them itself, so they live here rather than with the desktop.
  add(t, "app", {
      {"check_accessibility_permission", AtOnce, {}},
      {"hypr_bind", Task, {{"accel", "string"}, {"action", "string"}}},
      {"hypr_unbind", Task, {{"accel", "string"}}},
      {"mlx_supported", AtOnce, {}},
      {"quit_app", AtOnce, {}},
      {"set_idle_unload", AtOnce, {{"minutes", "u32"}}},
      {"set_ui_language", Task, {{"lang", "string"}}},
      {"shortcut_ack", AtOnce, {{"action", "string"}, {"handled", "bool"}}},
      {"shortcut_backend", AtOnce, {}},
      {"shortcut_command", AtOnce, {{"action", "string"}}},
      {"show_main_window", AtOnce, {}},
      {"js_log", AtOnce, {{"level", "string"}, {"msg", "string"}}},
      {"pet_log", AtOnce, {{"msg", "string"}}},
  });

  // The writer is split between two owners: its download, unload and state queries are here, while
  // load_writer is in the assistant group. Anyone changing how the writer is loaded has to look at
  // both.
  add(t, "runtimes", {
      {"download_embedder", Task, {}},
      {"download_writer", Task, {}},
      {"embedder_exists", AtOnce, {}},
      {"embedder_loaded", AtOnce, {}},
      {"load_embedder", Task, {}},
      {"test_cloud_writer", Task, {{"cfg", "record:llm::CloudCfg"}}},
      {"unload_embedder", Task, {}},
      {"unload_writer", Task, {}},
      {"writer_exists", AtOnce, {}},
      {"writer_loaded", AtOnce, {}},
  });

  // The whole group is AtOnce. Import and lookup take the same four arguments, whereas the upserts
  // take a single record, so a new field on a term or memory belongs in that record's type and
  // leaves the row as it is.
  add(t, "knowledge", {
      {"knowledge_delete", AtOnce, {{"kind", "string"}, {"id", "string"}}},
      {"knowledge_import_terms", AtOnce,
       {{"text", "string"}, {"sourceLang", "string"}, {"targetLang", "string"}, {"domain", "string"}}},
      {"knowledge_lookup", AtOnce,
       {{"text", "string"}, {"sourceLang", "string"}, {"targetLang", "string"}, {"domain", "string"}}},
      {"knowledge_record_correction", AtOnce,
       {{"source", "string"}, {"machine", "string"}, {"corrected", "string"}, {"sourceLang", "string"},
        {"targetLang", "string"}, {"domain", "string"}}},
      {"knowledge_record_mistake", AtOnce, {{"mistake", "record:knowledge::Mistake"}}},
      {"knowledge_review_mistake", AtOnce, {{"id", "string"}, {"remembered", "bool"}}},
      {"knowledge_snapshot", AtOnce, {}},
      {"knowledge_upsert_domain", AtOnce, {{"domain", "record:knowledge::Domain"}}},
      {"knowledge_upsert_memory", AtOnce, {{"memory", "record:knowledge::Memory"}}},
      {"knowledge_upsert_term", AtOnce, {{"term", "record:knowledge::Term"}}},
  });

  // Each engine has its own translate command and the argument lists are not interchangeable: the
  // vLLM row needs a URL and a model, the DeepL row a key, and only the Hunyuan row takes a
  // history, as optional pairs of strings. `category` is required for most engines but optional
  // for DeepL.
  add(t, "translate", {
      {"analyze_context", AtOnce, {{"texts", "list<string>"}, {"sourceLang", "string"}, {"targetLang", "string"}}},
      {"cancel_translation", AtOnce, {}},
      {"check_deepl", Task, {{"apiKey", "string"}}},
      {"check_vllm", Task, {{"vllmUrl", "string"}}},
      {"export_srt", AtOnce, {{"path", "string"}, {"segments", "list<record:srt::Segment>"}}},
      {"hy_engine", AtOnce, {}},
      {"list_vllm_models", Task, {{"vllmUrl", "string"}}},
      {"optimize_segment", Task,
       {{"source", "string"}, {"rough", "string"}, {"sourceLang", "string"}, {"targetLang", "string"},
        {"category", "string"}, {"vllmUrl", "string"}, {"vllmModel", "string"}}},
      {"optimize_segment_deepl", Task,
       {{"source", "string"}, {"rough", "string"}, {"sourceLang", "string"}, {"targetLang", "string"},
        {"apiKey", "string"}}},
      {"parse_srt", AtOnce, {{"path", "string"}}},
      {"parse_srt_content", AtOnce, {{"content", "string"}}},
      {"set_vllm_options", AtOnce, {{"options", "record:commands::VllmOptions"}}},
      {"summarize_srt", Task,
       {{"text", "string"}, {"targetLang", "string"}, {"vllmUrl", "string"}, {"vllmModel", "string"}}},
      {"translate_segment", Task,
       {{"text", "string"}, {"theme", "string"}, {"sourceLang", "string"}, {"targetLang", "string"},
        {"customPrompt", "string"}, {"context", "string"}}},
      {"translate_segment_deepl", Task,
       {{"text", "string"}, {"sourceLang", "string"}, {"targetLang", "string"}, {"apiKey", "string"},
        {"category", "string?"}}},
      {"translate_segment_gemma_mlx", Task,
       {{"text", "string"}, {"sourceLang", "string"}, {"targetLang", "string"}, {"category", "string"}}},
      {"translate_segment_hunyuan_mlx", Task,
       {{"text", "string"}, {"sourceLang", "string"}, {"targetLang", "string"}, {"category", "string"},
        {"history", "list<pair<string,string>>?"}}},
      {"translate_segment_vllm", Task,
       {{"text", "string"}, {"sourceLang", "string"}, {"targetLang", "string"}, {"context", "string"},
        {"category", "string"}, {"vllmUrl", "string"}, {"vllmModel", "string"}}},
      {"validate_translations", Task, {{"sources", "list<string>"}, {"translations", "list<string>"}}},
  });

  // The two synthesizers answer differently: supertonic_synthesize is marked Bytes, while the
  // Kokoro row keeps the default Json. The mark has to come after the argument list, because Row's
  // fields are filled by position.
  add(t, "tts", {
      {"dub_cancel", AtOnce, {}},
      {"dub_generate", Task, {{"req", "record:dub::DubRequest"}}},
      {"prepare_dub_stream", Task, {{"videoPath", "string"}}},
      {"supertonic_synthesize", Task,
       {{"text", "string"}, {"voice", "string"}, {"lang", "string"}, {"speed", "f32"}, {"steps", "u32"},
        {"seed", "u32?"}},
       Bytes},
      {"synthesize_kokoro_tts_segment", Task, {{"text", "string"}, {"voice", "string"}, {"speed", "f32"}}},
  });

  // From this group on, most groups list their AtOnce rows first and then their Task rows, each
  // run in alphabetical order. `variant` is optional for the plain and Hunyuan models but required
  // for Qwen3 ASR, so a caller can't treat the families alike. Every download is a Task, but loads
  // are of both kinds.
  add(t, "models", {
      {"ctc_aligner_exists", AtOnce, {}},
      {"gemma_mlx_exists", AtOnce, {}},
      {"get_default_model_path", AtOnce, {{"variant", "string?"}}},
      {"get_model_status", AtOnce, {}},
      {"hunyuan_mlx_exists", AtOnce, {{"variant", "string?"}}},
      {"hunyuan_mlx_loaded", AtOnce, {}},
      {"kokoro_tts_exists", AtOnce, {}},
      {"kokoro_tts_voices", AtOnce, {}},
      {"load_ctc_aligner", AtOnce, {}},
      {"load_model", AtOnce, {{"path", "string"}}},
      {"load_validation_model", AtOnce, {}},
      {"model_exists", AtOnce, {{"variant", "string?"}}},
      {"qwen3_asr_exists", AtOnce, {{"variant", "string"}}},
      {"qwen3_asr_loaded", AtOnce, {}},
      {"qwen3_asr_variants", AtOnce, {}},
      {"supertonic_exists", AtOnce, {}},
      {"validation_model_exists", AtOnce, {}},
      {"download_ctc_aligner", Task, {}},
      {"download_gemma_mlx", Task, {}},
      {"download_hunyuan_mlx", Task, {{"variant", "string?"}}},
      {"download_kokoro_tts", Task, {}},
      {"download_model", Task, {{"variant", "string?"}}},
      {"download_qwen3_asr", Task, {{"variant", "string"}}},
      {"download_supertonic", Task, {}},
      {"download_validation_model", Task, {}},
      {"load_gemma_mlx", Task, {}},
      {"load_hunyuan_mlx", Task, {{"variant", "string?"}}},
      {"load_kokoro_tts", Task, {}},
      {"load_qwen3_asr", Task, {{"variant", "string"}, {"remote", "record:qwen3_asr_remote::RemoteAsrConfig?"}}},
      {"load_supertonic", Task, {}},
      {"system_info", Task, {}},
  });

  // read_video_chunk is the group's one Bytes row. Sizes and offsets into a file are u64, which
  // leaves room for videos beyond the 4 GiB that 32 bits can count, while playback positions and
  // durations are f64.
  add(t, "video", {
      {"clear_video_progress", AtOnce, {{"path", "string"}}},
      {"get_course_progress", AtOnce, {{"folder", "string"}}},
      {"get_file_size", AtOnce, {{"path", "string"}}},
      {"get_video_progress", AtOnce, {{"path", "string"}}},
      {"sample_path", AtOnce, {{"name", "string"}}},
      {"save_course_progress", AtOnce,
       {{"folder", "string"}, {"currentIndex", "u64"}, {"items", "list<record:progress::CourseItemProgress>"}}},
      {"save_video_progress", AtOnce, {{"path", "string"}, {"position", "f64"}, {"duration", "f64"}}},
      {"scan_folder_for_course", AtOnce, {{"folderPath", "string"}}},
      {"delete_temp_file", Task, {{"path", "string"}}},
      {"evolve_clear_completed", Task, {}},
      {"evolve_enqueue", Task, {{"paths", "list<string>"}}},
      {"evolve_get_queue", Task, {}},
      {"evolve_reset_queue", Task, {}},
      {"evolve_set_status", Task,
       {{"path", "string"}, {"status", "string"}, {"step", "string"}, {"error", "string?"}}},
      {"find_fragment_offset", Task, {{"path", "string"}, {"targetByte", "u64"}}},
      {"get_fmp4_init_size", Task, {{"path", "string"}}},
      {"prepare_fragmented_video", Task, {{"path", "string"}}},
      {"read_video_chunk", Task, {{"path", "string"}, {"offset", "u64"}, {"length", "u64"}}, Bytes},
      {"transcribe_video_qwen3_asr", Task, {{"videoPath", "string"}, {"sourceLang", "string?"}}},
  });

  // voice_out_play reads its raw body and the x-sample-rate header, no JSON.
  add(t, "live", {
      {"live_session_cancel", AtOnce, {}},
      {"live_session_delete", AtOnce, {{"id", "string"}}},
      {"live_session_get", AtOnce, {{"id", "string"}}},
      {"live_session_list", AtOnce, {}},
      {"live_session_rename", AtOnce, {{"id", "string"}, {"title", "string"}}},
      {"live_session_save", AtOnce, {{"session", "record:live_sessions::SaveReq"}}},
      {"live_sessions_export", AtOnce, {{"since", "i64?"}}},
      {"loopback_info", AtOnce, {}},
      {"voice_input_cancel", AtOnce, {}},
      {"voice_input_stop", AtOnce, {}},
      {"voice_out_clear", AtOnce, {}},
      {"voice_out_pending", AtOnce, {}},
      {"voice_out_play", AtOnce, {}},
      {"voice_out_stop", AtOnce, {}},
      {"list_audio_devices", Task, {}},
      {"live_session_summarize", Task,
       {{"id", "string"}, {"writer", "record:llm::WriterSel"}, {"language", "string"}}},
      {"setup_virtual_mic", Task, {}},
      {"start_live_capture", Task,
       {{"sourceLang", "string?"}, {"translate", "record:commands::LiveTranslateConfig?"}}},
      {"start_voice_capture", Task,
       {{"micDevice", "string?"}, {"sourceLang", "string?"}, {"translate", "record:commands::LiveTranslateConfig?"},
        {"tts", "record:commands::VoiceTtsConfig?"}}},
      {"stop_live_capture", Task, {}},
      {"stop_voice_capture", Task, {}},
      {"voice_input_listen", Task, {{"micDevice", "string?"}, {"language", "string?"}}},
      {"voice_out_start", Task, {{"device", "string?"}, {"monitor", "bool"}}},
  });

  // pet_move requires centerX and bottomY, but pet_show lets both be absent, so the pet can be
  // shown without naming a place. pet_set_hit takes its rectangles as plain lists of numbers; the
  // type text does not say how many numbers make one, so caller and handler must agree on that
  // themselves.
  add(t, "desktop", {
      {"copy_text", AtOnce, {{"text", "string"}}},
      {"open_accessibility_settings", AtOnce, {}},
      {"pet_configure", AtOnce, {{"keyboard", "bool"}, {"quickBubbles", "bool"}}},
      {"pet_drag_start", AtOnce, {}},
      {"pet_drag_stop", AtOnce, {}},
      {"pet_focus", AtOnce, {}},
      {"pet_key_permission", AtOnce, {}},
      {"pet_move", AtOnce, {{"centerX", "f64"}, {"bottomY", "f64"}}},
      {"pet_request_key_permission", AtOnce, {}},
      {"pet_set_hit", AtOnce, {{"rects", "list<list<f64>>"}, {"interactive", "bool"}}},
      {"pet_unfocus", AtOnce, {{"restore", "bool"}}},
      {"reveal_path", AtOnce, {{"path", "string"}}},
      {"set_double_copy", AtOnce, {{"enabled", "bool"}}},
      {"setup_open_settings", AtOnce, {{"target", "string"}}},
      {"apply_clipboard_translation", Task, {{"translation", "string"}}},
      {"capture_screen_region", Task, {}},
      {"copy_selected_text", Task, {}},
      {"finish_input_translate", Task,
       {{"original", "string"}, {"translated", "string?"}, {"error", "string?"}, {"sourceLang", "string?"},
        {"targetLang", "string?"}, {"mode", "string?"}, {"editable", "string?"}}},
      {"grab_selection", Task, {{"fromClipboard", "bool?"}}},
      {"ocr_image", Task, {{"path", "string"}}},
      {"pet_show", Task, {{"show", "bool"}, {"scale", "f64"}, {"centerX", "f64?"}, {"bottomY", "f64?"}}},
      {"replace_selection", Task, {{"text", "string"}}},
      {"setup_status", Task, {}},
      {"setup_test_system_audio", Task, {}},
      {"simulate_paste_shortcut", Task, {}},
      {"trigger_input_translate", Task, {{"text", "string"}}},
      {"undo_replace", Task, {}},
  });

  // Two sorts of identifier meet here: the doc_ commands use a u64 id, while library documents are
  // named by a string docId together with their domain. One can't be passed where the other is
  // expected.
  add(t, "library", {
      {"doc_close", AtOnce, {{"id", "u64"}}},
      {"library_add", AtOnce, {{"domain", "string"}, {"paths", "list<string>"}, {"urls", "list<string>"}}},
      {"library_cancel", AtOnce, {{"id", "string"}}},
      {"library_list", AtOnce, {{"domain", "string"}}},
      {"library_stats", AtOnce, {}},
      {"vault_status", AtOnce, {}},
      {"doc_open", Task, {{"path", "string"}}},
      {"doc_open_url", Task, {{"url", "string"}}},
      {"doc_save", Task, {{"id", "u64"}, {"translations", "list<string>"}, {"outPath", "string"}}},
      {"library_ask", Task,
       {{"id", "string"}, {"domain", "string"}, {"question", "string"}, {"writer", "record:llm::WriterSel"},
        {"answerLanguage", "string"}}},
      {"library_doc", Task, {{"domain", "string"}, {"docId", "string"}}},
      {"library_open", Task, {{"domain", "string"}, {"docId", "string"}}},
      {"library_remove", Task, {{"domain", "string"}, {"docId", "string"}}},
      {"library_reveal", Task, {{"domain", "string"}, {"docId", "string"}}},
      {"library_search", Task, {{"domain", "string"}, {"query", "string"}, {"k", "u64?"}}},
      {"library_suggest_terms", Task,
       {{"domain", "string"}, {"targetLanguage", "string"}, {"writer", "record:llm::WriterSel"}}},
      {"vault_connect", Task, {{"config", "record:vault::VaultConfig"}}},
      {"vault_disconnect", Task, {{"keepNotes", "bool"}}},
      {"vault_mount", Task, {}},
      {"vault_sync", Task, {}},
  });

  // `since` is u64 here but i64 in live_sessions_export, so the two don't share a type despite the
  // name. In journal_list the limit and both `before` values are optional independently of each
  // other; the table can't express that two arguments belong together.
  add(t, "projects", {
      {"blog_cancel", AtOnce, {}},
      {"blog_save", AtOnce, {{"path", "string"}, {"markdown", "string"}}},
      {"journal_add_meeting", AtOnce, {{"projectId", "string"}, {"title", "string"}, {"lines", "list<string>"}}},
      {"journal_add_note", AtOnce, {{"projectId", "string"}, {"text", "string"}}},
      {"journal_delete", AtOnce, {{"projectId", "string"}, {"entryId", "string"}}},
      {"journal_list", AtOnce, {{"projectId", "string"}, {"limit", "u64?"}, {"before", "u64?"}, {"beforeId", "string?"}}},
      {"project_list", AtOnce, {}},
      {"project_remove", AtOnce, {{"projectId", "string"}}},
      {"blog_outline", Task,
       {{"projectId", "string"}, {"topic", "string"}, {"language", "string"}, {"writer", "record:llm::WriterSel"},
        {"since", "u64?"}}},
      {"blog_write", Task,
       {{"projectId", "string"}, {"runId", "string"}, {"outline", "record:blog::Outline"}, {"language", "string"},
        {"writer", "record:llm::WriterSel"}, {"tone", "string?"}}},
      {"project_add", Task, {{"path", "string"}}},
      {"project_sync", Task, {{"projectId", "string"}}},
  });

  // The firewall commands have this owner too, although their names lack the mesh_ prefix: the
  // group is set by the add() call and can't be read off a command's name.
  add(t, "mesh", {
      {"mesh_answer", AtOnce, {{"id", "string"}, {"state", "string"}, {"note", "string"}}},
      {"mesh_pair_cancel", AtOnce, {}},
      {"mesh_pair_offer", AtOnce, {}},
      {"mesh_remove_peer", AtOnce, {{"id", "string"}}},
      {"mesh_requests", AtOnce, {}},
      {"mesh_send", AtOnce, {{"peer", "string"}, {"text", "string"}}},
      {"mesh_set_profile", AtOnce, {{"profile", "record:mesh::Profile"}}},
      {"mesh_status", AtOnce, {}},
      {"mesh_team_create", AtOnce, {{"name", "string"}}},
      {"mesh_team_leave", AtOnce, {}},
      {"firewall_open", Task, {}},
      {"firewall_status", Task, {}},
      {"mesh_pair_join", Task, {{"peer", "string"}, {"code", "string"}}},
      {"mesh_probe", Task, {}},
      {"mesh_set_enabled", Task, {{"on", "bool"}}},
      {"mesh_team_make_admin", Task, {{"id", "string"}}},
  });

  // The chat, then the router and reminders.
  add(t, "assistant", {
      {"buddy_loaded", AtOnce, {}},
      {"buddy_chat", Task,
       {{"id", "u64"}, {"messages", "list<record:buddy::TurnMsg>"}, {"config", "record:buddy::BuddyConfig"},
        {"summary", "string?"}}},
      {"buddy_load", Task, {{"variant", "string?"}}},
      {"buddy_prewarm", Task, {{"config", "record:buddy::BuddyConfig"}}},
      {"buddy_remember", Task, {{"text", "string"}, {"config", "record:buddy::BuddyConfig"}}},
      {"buddy_summarize", Task,
       {{"summary", "string"}, {"messages", "list<record:buddy::ChatMsg>"}, {"config", "record:buddy::BuddyConfig"}}},
      {"buddy_unload", Task, {}},
      {"load_writer", Task, {}},
      {"set_buddy_model", Task, {{"model", "string"}}},
      {"agent_cancel", AtOnce, {{"id", "u64?"}}},
      {"agent_forget", AtOnce, {{"id", "string?"}}},
      {"agent_history", AtOnce, {{"limit", "u64?"}}},
      {"agent_record", AtOnce, {{"task", "record:agent::Task"}}},
      {"intent_learn", AtOnce, {{"text", "string"}, {"intent", "string"}}},
      {"reminder_add", AtOnce, {{"text", "string"}, {"when", "string"}, {"lang", "string?"}}},
      {"reminder_cancel", AtOnce, {{"id", "string"}}},
      {"reminder_list", AtOnce, {}},
      {"reminder_parse", AtOnce, {{"when", "string"}}},
      {"agent_generate", Task,
       {{"id", "u64"}, {"system", "string"}, {"user", "string"}, {"writer", "record:llm::WriterSel?"},
        {"maxTokens", "u64?"}, {"temperature", "f64?"}}},
      {"agent_prewarm", Task, {{"context", "record:agent::RouteContext"}}},
      {"agent_route", Task, {{"text", "string"}, {"context", "record:agent::RouteContext"}}},
      {"buddy_intent", Task,
       {{"text", "string"}, {"context", "record:agent::RouteContext"}, {"chat", "record:intent::State?"}}},
  });

  // An exercise is addressed by date and exerciseId together, in checking, skipping, recording and
  // tips alike, so a new command on a single exercise should take both. Answers come in two types,
  // a u64 choice or typed text, and each has its own check command. practice_audio is the one
  // Bytes row here.
  add(t, "practice", {
      {"practice_check_answer", AtOnce, {{"date", "string"}, {"exerciseId", "string"}, {"choice", "u64"}}},
      {"practice_check_typed", AtOnce, {{"date", "string"}, {"exerciseId", "string"}, {"typed", "string"}}},
      {"practice_progress", AtOnce, {}},
      {"practice_record_cancel", AtOnce, {}},
      {"practice_set_settings", AtOnce, {{"settings", "record:practice::Settings"}}},
      {"practice_settings", AtOnce, {}},
      {"practice_skip", AtOnce, {{"date", "string"}, {"exerciseId", "string"}}},
      {"practice_summary", AtOnce, {{"date", "string"}}},
      {"usage_log_add", AtOnce, {{"entry", "record:practice::UsageEntry"}}},
      {"usage_log_clear", AtOnce, {}},
      {"usage_log_stats", AtOnce, {}},
      {"practice_audio", Task, {{"text", "string"}, {"voice", "string"}, {"slow", "bool?"}}, Bytes},
      {"practice_record_start", Task, {{"micDevice", "string?"}}},
      {"practice_record_stop", Task, {{"date", "string"}, {"exerciseId", "string"}}},
      {"practice_tip", Task,
       {{"date", "string"}, {"exerciseId", "string"}, {"said", "string"}, {"llm", "record:practice::LlmCfg?"}}},
      {"practice_today", Task, {{"level", "string?"}, {"rebuild", "bool?"}, {"llm", "record:practice::LlmCfg?"}}},
  });

  return t;
}

}  // namespace

// Callers get a view and not a copy. It stays valid until the program's static objects are
// destroyed, and its elements are const, so the table can't be altered through it.
std::span<const CommandDecl> command_table() {
  // Built on the first call and kept from then on. The language guarantees that a local static is
  // initialised once even when several threads make that first call together, so no lock is
  // needed, and later calls cost next to nothing.
  static const std::vector<CommandDecl> table = build();
  return table;
}

}  // namespace dispatch
