// The X11 clipboard (CLIPBOARD) and the primary selection: snapshots of
// every target with its bytes, restoring them by owning the clipboard and
// serving them (INCR for large data), plain-text writes, and a count of
// clipboard changes made by other clients (from XFixes).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace platform::clipboard {

// One target of the clipboard and what its owner answered for it.
struct Format {
  std::string target;        // e.g. "UTF8_STRING", "text/html", "image/png"
  std::string type;          // the property type the owner answered with
  int format = 8;            // 8, 16 or 32 bits per item
  std::string bytes;         // format-32 items as 32-bit little-endian words
};

struct Snapshot {
  std::vector<Format> formats;  // empty: the clipboard had no owner (or nothing readable)
  int64_t change_count = 0;     // changes by other clients when it was taken
};

// Reads every target of the clipboard. Targets that cannot be converted
// are left out.
Result<Snapshot> take();

// Puts the snapshot back: owns the clipboard and serves its formats, or
// leaves it without owner when it was empty. For `guard` afterwards, a
// copy that lands late (another client taking the clipboard) is undone
// by taking it back again.
Status restore(const Snapshot& s, std::chrono::milliseconds guard = std::chrono::milliseconds(0));

// Replaces the clipboard with plain text (NUL characters removed).
Status set_text(std::string_view text);

// The clipboard's text (UTF8_STRING, else STRING), none without text.
Result<std::optional<std::string>> text();

// The primary selection's text: what is selected in some application now.
Result<std::optional<std::string>> primary_text();

// Clipboard changes made by other clients since the service started.
Result<int64_t> change_count();

}  // namespace platform::clipboard
