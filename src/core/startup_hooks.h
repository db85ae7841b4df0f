// The places where subsystems plug their start-up and exit work into the
// setup hook. Each is filled by its subsystem's wiring; an empty one does
// nothing, so the shell starts whatever is built.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "core/state.h"
#include "host/app_handle.h"
#include "util/json.h"
#include "util/result.h"

namespace core {

// The mesh's way to the windows: (event name, payload), from its threads.
using MeshEventSink = std::function<void(const std::string&, const util::Json&)>;

struct StartupHooks {
  std::function<void(const std::filesystem::path&)> knowledge_init;  // knowledge.json
  // Installs what hears of a knowledge file set aside: (its new name, records kept).
  std::function<void(std::function<void(const std::filesystem::path&, size_t)>)> knowledge_on_set_aside;
  std::function<void(const std::filesystem::path&)> intent_init;     // intent_bank.json
  std::function<void(const util::Slot<embedder::Embedder>&)> knowledge_embedder;
  std::function<void(const util::Slot<embedder::Embedder>&)> intent_embedder;
  // Starts the intent bank's indexing thread; called once load_embedder has stored an engine.
  std::function<void()> intent_index_in_background;
  std::function<void(const std::filesystem::path&)> set_geo_dir;
  // Opens the node in the folder and installs it for the mesh commands.
  std::function<Status(const std::filesystem::path&, MeshEventSink)> mesh_open;
  // (title, body) for a mesh event's notification, if it has one.
  std::function<std::optional<std::pair<std::string, std::string>>(const std::string&, const util::Json&, bool vi)>
      mesh_notification;
  // Background services, started in this order.
  std::function<void(const host::AppHandle&)> vault_start;
  std::function<void(const host::AppHandle&)> reminders_start;
  std::function<void(const host::AppHandle&)> practice_start;
  std::function<void(const host::AppHandle&)> idle_unload_start;
  std::function<void(const host::AppHandle&)> journal_start;
  // At exit, after the framework's clean-up.
  std::function<void()> knowledge_flush;
};

StartupHooks& startup_hooks();

}  // namespace core
