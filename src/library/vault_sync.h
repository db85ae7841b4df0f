// Syncing the notes vault: one full sync at a time (git pull, the notes
// listed, glossary notes into the knowledge store, the others into the
// vault's library domain), connecting and disconnecting, the share mount,
// and the background thread that syncs every minute.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "host/app_handle.h"
#include "library/note_links.h"
#include "library/vault_state.h"
#include "util/result.h"

namespace dispatch { class Dispatcher; }

namespace vault {

// Sums up the listed notes (path, time, size) and the settings that shape
// terms and documents; equal sums mean nothing to do.
uint64_t fingerprint(const std::vector<NoteFile>& notes, const VaultConfig& config,
                     const std::vector<Unlisted>& unlisted = {});

// Loads the embedder into the shared slot when its files are there.
Status ensure_embedder(const host::AppHandle& app);

// One full sync of `config` (skipped when not forced and nothing changed).
Result<VaultStatus> sync_inner(const host::AppHandle& app, const VaultConfig& config, bool force);

// The guarded entry of every sync: "No notes vault is connected" without a
// vault; while another sync runs, the current status at once; a failed sync
// is answered as a status with its `error`.
Result<VaultStatus> sync(const host::AppHandle& app, bool force);

// Waits until no sync runs and none is posted to follow one (the one a
// connect asks for while another runs).
void wait_for_syncs();

// Takes the vault's terms out of the knowledge store and, unless kept, its
// notes out of the library.
Status forget(const host::AppHandle& app, const VaultConfig& config, bool keep_notes);

// The command bodies (the connect's checks run on the caller's thread, the
// rest on the blocking pool).
Result<VaultStatus> connect(const host::AppHandle& app, VaultConfig config);
Status disconnect(const host::AppHandle& app, bool keep_notes);
Result<VaultStatus> mount(const host::AppHandle& app);
VaultStatus current_status();

// Loads the saved vault and starts the sync thread: first after `first`,
// then every `every` (20 s and 60 s in the application); `after_pass` runs
// on that thread after each of its passes (a test counts them).
void start(const host::AppHandle& app);
void start_with(const host::AppHandle& app, std::chrono::milliseconds first, std::chrono::milliseconds every,
                std::function<void()> after_pass = {});

void register_commands(dispatch::Dispatcher& d);

}  // namespace vault
