// The one table of every command the front end can call: name, how it runs,
// its arguments in the order they are read, and the form of its answer.
// Handlers are attached separately (dispatcher.h); this table is what they
// are checked against.
#pragma once

#include <span>
#include <string_view>
#include <vector>

namespace dispatch {

enum class Kind { AtOnce, Task };
enum class AnswerForm { Json, Bytes };

// One argument: its camelCase key and its type in a small grammar:
//   string bool u32 u64 i64 f32 f64 json
//   list<T>  pair<A,B>  record:<Name>   and a trailing "?" for optional.
// A record is a JSON object read by the reader of the named type.
struct ArgDecl {
  std::string_view key;
  std::string_view type;
};

struct CommandDecl {
  std::string_view name;      // snake_case, unique
  Kind kind;                  // at once on the main thread, or a task
  AnswerForm answer;          // JSON value, or raw bytes
  std::vector<ArgDecl> args;  // in declared order
  std::string_view owner;     // the folder that implements it, e.g. "app", "knowledge"
};

// All commands, grouped by owner.
std::span<const CommandDecl> command_table();

}  // namespace dispatch
