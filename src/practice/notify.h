// The morning invitation to practise: a "practice-notify" thread that checks
// every 600 s and shows at most one notification a day, in the interface's
// language, unless the day was already practised or notifications are off.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "host/app_handle.h"
#include "practice/records.h"

namespace practice {

// Whether the notification is due at `now` (Unix seconds).
bool should_notify(const fs::path& dir, int64_t now);

// (title, body) in English for "en", else Vietnamese; the body speaks of
// yesterday's material only when history is on and the usage log has some.
std::pair<std::string, std::string> notification_text(const fs::path& dir, const std::string& ui_lang, int64_t now);

// The interface language last announced ("ui-language"), without its quotes.
std::string ui_lang();

// Listens to "ui-language" and starts the notifier thread.
void start_for_app(const host::AppHandle& app);

}  // namespace practice
