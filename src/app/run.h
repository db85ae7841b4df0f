// The process's life: start-up, the setup hook, and the exit path.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "core/startup_hooks.h"
#include "host/app_handle.h"
#include "util/result.h"

namespace app {

// The exit code of the last exit request; the process ends with it.
extern std::atomic<int32_t> EXIT_CODE;

// Builds and runs the application; returns only if the loop ends by itself.
int run();

// The setup hook: called once on the main thread when the loop is ready.
Status setup(const host::AppHandle& app);

// The mesh event sink handed to the mesh node.
core::MeshEventSink mesh_event_sink(const host::AppHandle& app);

// The progress database's file name in the local data folder.
inline constexpr const char* kProgressDbFile = "progress.sqlite";

}  // namespace app
