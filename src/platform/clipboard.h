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
  bool whole = true;            // false: what the owner holds could not all be read
  std::string why;              // when not whole: why, e.g. "its owner did not answer in time"
};

// Reads every target of the clipboard, within the caps of one selection
// read in all. Targets the owner refuses are left out; an owner that does
// not list its targets, a target not answered in time or a clipboard past
// the caps leaves the snapshot not whole.
Result<Snapshot> take();

// A copy that may still follow our copy keys after we stopped waiting for
// it: the first clipboard change within `within` is undone, whoever made it
// (the keys may have reached another window than the one meant).
struct LateCopy {
  std::chrono::milliseconds within{0};
};

// Puts the snapshot back: owns the clipboard and serves its formats, or
// leaves it without owner when it was empty. A snapshot that is not whole
// is never written over the clipboard. With `changed_by`, only a clipboard
// that is ours, has no owner or is owned by that window's client (the
// application our keys went to) is written over: another application's
// newer copy stays.
Status restore(const Snapshot& s, LateCopy late = {}, unsigned long changed_by = 0);

// Ends the watch of an earlier restore's LateCopy, before keys of our own
// make a copy that must not be taken for that late one.
Status forget_late_copy();

// Replaces the clipboard with plain text (NUL characters removed).
Status set_text(std::string_view text);

// The clipboard's text (UTF8_STRING, else STRING, answered as such), none
// without text.
Result<std::optional<std::string>> text();

// The primary selection's text: what is selected in some application now.
Result<std::optional<std::string>> primary_text();

// The window that owns the primary selection, 0 for none.
Result<unsigned long> primary_owner();

// Whether the owner window belongs to the application of `front` (the
// same client, which may own selections through a hidden window).
Result<bool> owned_by(unsigned long owner, unsigned long front);

// Clipboard changes made by other clients since the service started.
Result<int64_t> change_count();

}  // namespace platform::clipboard
