// Reading the selected text of the application in front (the primary
// selection it holds, else a synthesised copy with the clipboard saved and
// put back), writing the clipboard, and running a step on the main thread
// with a time limit.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/app_handle.h"
#include "util/json.h"
#include "util/result.h"

namespace selection {

// What grab_selection answers.
struct Selection {
  std::string text;      // as read, not trimmed; empty when nothing was found
  std::string editable;  // "yes", "no" or "unknown"
  std::string source;    // "ax", "clipboard", "copy" or "none"
};
util::Json to_json(const Selection& s);

// true "yes", false "no", none "unknown".
std::string editable_str(std::optional<bool> editable);

// One hop to the main thread: its limit and the prefix of a failed wait.
struct Hop {
  std::chrono::milliseconds limit{3000};
  std::string_view timeout_prefix = "main thread: ";
};

// Runs the step on the main thread and waits at most the hop's limit. A
// step still queued when the wait gives up is dropped, never run late.
Status on_main(const host::AppHandle& app, std::function<Status()> step, Hop hop = {});

// The selection of the application in front; `from_clipboard` reads the
// clipboard as it stands instead.
Result<Selection> grab_selection(const host::AppHandle& app, bool from_clipboard);

// Puts plain text on the clipboard.
Status copy_text(std::string_view text);

}  // namespace selection
