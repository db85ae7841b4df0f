// Writes docs/commands.md, the list of commands, from the command table:
//   parlavo-commands-doc > docs/commands.md
// A test checks that the file in the repository is what this writes.
#include <cstdio>
#include <string>

#include "core/command_table.h"

// Builds the whole page in one string before writing it, walking the table once in its own order,
// so the order of rows and sections is the table's.
int main() {
  using dispatch::Kind;
  std::string out =
      "# Commands\n\n"
      "Every command the running application answers, by the part of the program that owns it. Send one with\n"
      "`build/src/parlavo call <command> '<arguments as a JSON object>'`, e.g.\n"
      "`build/src/parlavo call knowledge_lookup '{\"text\":\"hi\",\"sourceLang\":\"en\",\"targetLang\":\"vi\","
      "\"domain\":\"general\"}'`.\n"
      "A command that runs *at once* answers within moments; a *task* (downloads, model work) may run long.\n"
      "Types: `string`, `bool`, integers `u32` `u64` `i32` `i64`, numbers `f32` `f64`, `json` (any value),\n"
      "`list<T>`, `pair<A,B>` (a two-element array), `record:<Name>` (an object), and `?` for optional.\n\n"
      "This file is generated from `src/core/command_table.cpp` by `build/src/core/parlavo-commands-doc > "
      "docs/commands.md`; a test fails when the two differ.\n";
  // Starts empty, so the first command with a named owner opens a section.
  std::string_view owner;
  for (const auto& c : dispatch::command_table()) {
    // Compares only with the previous row: commands of one owner must sit together in the table,
    // or that owner gets a second heading.
    if (c.owner != owner) {
      owner = c.owner;
      out += "\n## " + std::string(owner) + "\n\n| command | runs | arguments | answer |\n|---|---|---|---|\n";
    }
    std::string args;
    for (const auto& a : c.args) {
      if (!args.empty()) args += ", ";
      args += "`" + std::string(a.key) + "`: `" + std::string(a.type) + "`";
    }
    // A command without arguments would otherwise leave its cell blank.
    if (args.empty()) args = "none";
    out += "| `" + std::string(c.name) + "` | " + (c.kind == Kind::Task ? "task" : "at once") + " | " + args + " | " +
           (c.answer == dispatch::AnswerForm::Bytes ? "raw bytes" : "JSON") + " |\n";
  }
  // Writes exactly the bytes built, with no newline added, since the page is compared with the
  // copy in the repository.
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
