// Embeds between notes of a notes vault ("![[Note#Heading]]"): the notes of a
// vault listed, targets resolved like the notes application does, and a
// note's embeds replaced by the text they point to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace vault {

namespace fs = std::filesystem;

struct NoteFile {
  fs::path path;     // full path
  std::string rel;   // relative to the vault folder, '/' separated
  uint64_t mtime = 0;
  uint64_t size = 0;
};

// A folder of the vault that could not be listed, and why: "The vault's
// folder {} can't be read: {}".
struct Unlisted {
  fs::path dir;
  std::string error;
};

// The Markdown notes of a vault folder, sorted by path, hidden entries and
// node_modules skipped, at most 20000 notes and 12 levels deep. The root
// that can't be listed is an error; so is a sub-folder, unless `unlisted`
// is given: then it is passed over, recorded there, and the rest listed.
Result<std::vector<NoteFile>> walk(const fs::path& root, std::vector<Unlisted>* unlisted = nullptr);

// A note's bytes after a byte order mark, within kMaxNoteBytes and the time
// cap of docs::read_bytes; past a cap it is passed over, never read whole.
Result<std::string> read_note(const fs::path& path);

// The vault a note belongs to: the nearest ancestor holding `.obsidian`,
// else the connected vault's folder when the note lies inside it.
std::optional<fs::path> vault_root(const fs::path& note);

// The note a link target names, seen from the note that holds the link.
std::optional<fs::path> resolve(const fs::path& root, const fs::path& from, std::string_view target);

// The text with its embeds expanded, three levels deep, cycles cut; each
// target once (repeats are left as typed), at most 4 MiB added in all.
std::string expand_embeds(const fs::path& note, std::string_view text);

// The notes a note embeds, directly or through other embeds (three levels),
// without the note itself.
std::vector<fs::path> embeds_of(const fs::path& note, std::string_view text);

}  // namespace vault
