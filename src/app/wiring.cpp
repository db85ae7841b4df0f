/*
 * Connects the subsystems to the dispatcher at start-up and hands functions to modules that should
 * not call each other directly. Commands go into the dispatcher, background work goes into the
 * shared start-up hooks, and the agent router gets its chat questions answered through a seam
 * filled with buddy functions. The hooks are only stored here, not run, so wire has to finish
 * before the code that calls them.
 */
#include "app/wiring.h"

#include "app/commands.h"
#include "core/dispatcher.h"
#include "app/idle_unload.h"
#include "app/linux_shortcuts.h"
#include "core/startup_hooks.h"
#include "app/sysinfo.h"
#include "app/tray_menu.h"
#include "desktop/commands.h"
#include "desktop/location.h"
#include "assistant/reminders.h"
#include "assistant/buddy.h"
#include "assistant/agent_router.h"
#include "assistant/intent_bank.h"
#include "knowledge/commands.h"
#include "knowledge/store.h"
#include "knowledge/vectors.h"
#include "live/commands.h"
#include "library/commands.h"
#include "library/vault_sync.h"
#include "mesh/commands.h"
#include "models/commands.h"
#include "projects/journal.h"
#include "projects/blog.h"
#include "practice/commands.h"
#include "practice/notify.h"
#include "runtimes/embedder.h"
#include "runtimes/llm.h"
#include "speech/tts/dub.h"
#include "speech/tts/kokoro_tts.h"
#include "translate/commands.h"
#include "video/commands.h"

namespace app {

void wire(dispatch::Dispatcher& d) {
  register_commands(d);
  tray::register_commands(d);
  linux_shortcuts::register_commands(d);
  idle_unload::register_commands(d);
  sysinfo::register_commands(d);
  llm::register_commands(d);
  embedder::register_commands(d, [] {
    // The hook is looked up when the callback runs, not now: it is filled only at the end of wire.
    // The test covers a hook that is still empty.
    if (auto& index = core::startup_hooks().intent_index_in_background) index();
  });
  core::startup_hooks().idle_unload_start = idle_unload::start;
  knowledge::register_commands(d);
  kokoro_tts::register_commands(d);
  // Passed as a function, so the memory size is collected when dub asks for it and not during
  // wiring.
  dub::register_commands(d, [] { return sysinfo::collect().memory_gb; });
  translate::register_commands(d);
  models::register_commands(d);
  video::register_commands(d);
  live::register_commands(d);
  library::register_commands(d);
  core::startup_hooks().vault_start = vault::start;
  desktop::register_commands(d, [] {
    // Copies just the four values the setup check takes, which keeps desktop independent of the
    // sysinfo types.
    auto s = sysinfo::collect();
    return setup_check::System{s.os, s.os_version, s.mlx, s.loopback};
  });
  core::startup_hooks().set_geo_dir = location::set_geo_dir;
  practice::register_commands(d);
  core::startup_hooks().practice_start = practice::start_for_app;
  core::startup_hooks().knowledge_init = knowledge::init_in_background;
  core::startup_hooks().knowledge_on_set_aside = knowledge::on_set_aside;
  core::startup_hooks().knowledge_embedder = knowledge::set_embedder;
  core::startup_hooks().knowledge_flush = knowledge::flush;
  mesh::register_commands(d);
  core::startup_hooks().mesh_open = mesh::cmd::open_and_install;
  core::startup_hooks().mesh_notification = mesh::notification;
  journal::register_commands(d);
  blog::register_commands(d);
  core::startup_hooks().journal_start = journal::start_poller;
  reminders::register_commands(d);
  buddy::register_commands(d);
  core::startup_hooks().reminders_start = reminders::start_for_app;
  agent::register_commands(d);
  // The router asks the chat companion about lessons and remember requests.
  agent::ChatSeam& seam = agent::chat_seam();
  // Translates a three-way answer: no value becomes None, true becomes Start and false becomes
  // Stop. Testing for a value has to come first, because *s is valid only when there is one.
  seam.tutor_switch = [](std::string_view text) {
    auto s = buddy::tutor_switch(text);
    return !s ? agent::ChatSeam::Switch::None : *s ? agent::ChatSeam::Switch::Start : agent::ChatSeam::Switch::Stop;
  };
  seam.lesson_intent = [](agent::RouteModel& model, std::string_view text, std::string_view target) {
    // Only a definite false counts as no. An answer without a value, where the question stayed
    // undecided, passes as true.
    return buddy::lesson_intent(model.llama(), text, true, target) != std::optional<bool>(false);
  };
  seam.remember_request = [](std::string_view text) { return buddy::remember_request(text); };
  core::startup_hooks().intent_init = intent::init;
  core::startup_hooks().intent_embedder = intent::set_embedder;
  // From here on the embedder callback registered above finds a function to call.
  core::startup_hooks().intent_index_in_background = intent::index_in_background;
}

}  // namespace app
