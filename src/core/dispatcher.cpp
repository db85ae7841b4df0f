/*
 * Checks JSON arguments against the types of the command table and routes each request to its
 * command's handler. The constructor gives every table entry a stub that checks the arguments and
 * then answers with an error, until a real handler replaces it. A request is looked up by name and
 * moved, with its responder, into a job that runs on the task pool, on the main loop or in place.
 * Jobs hold a plain pointer into entries_ and no lock guards it, so the dispatcher must outlive
 * them and handlers belong in place before requests arrive.
 */
#include "core/dispatcher.h"

#include "util/log.h"
#include "util/tasks.h"
#include "util/text.h"

namespace dispatch {

std::string invalid_args(std::string_view cmd, std::string_view key, std::string_view inner) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, cmd, inner);
}

// A pointer returned here points into the request's payload and is good only while the request
// lives.
Result<const util::Json*> arg_member(std::string_view cmd, std::string_view key, bool optional,
                                     const host::InvokeRequest& req) {
  if (std::holds_alternative<host::Bytes>(req.payload))
    return Err(invalid_args(cmd, key,
                            fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", cmd, key)));
  const auto& p = std::get<util::Json>(req.payload);
  const util::Json* member = nullptr;
  if (p.is_object())
    if (auto it = p.find(key); it != p.end()) member = &*it;
  if (!member) {
    if (optional) return nullptr;
    return Err(invalid_args(cmd, key, fmt::format("command {} missing required key {}", cmd, key)));
  }
  // A member repeated within this argument (or the argument itself twice)
  // would otherwise be read silently as its last value.
  if (auto d = host::check_duplicates(req, key); !d) return Err(invalid_args(cmd, key, d.error()));
  // An explicit null counts as missing for an optional argument. For a required one it is passed
  // on, and the type's reader decides.
  if (optional && member->is_null()) return nullptr;
  return member;
}

namespace {

// Keeps only the error of a read, so the typed readers serve as validators and their messages stay
// the same.
template <class T>
Status drop(const Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return Ok();
}

// Splits "a,b" at the top-level comma of "pair<a,b>".
std::pair<std::string_view, std::string_view> split_pair(std::string_view inner) {
  // Counts open angle brackets to skip commas of nested types: "pair<u32,bool>,string" splits into
  // "pair<u32,bool>" and "string". Both views point into the caller's text.
  int depth = 0;
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '<') ++depth;
    else if (inner[i] == '>') --depth;
    else if (inner[i] == ',' && depth == 0) return {inner.substr(0, i), inner.substr(i + 1)};
  }
  // Without a top-level comma the second type is empty, which check_type refuses as unknown.
  return {inner, {}};
}
UTIL_NO_VIEW_OF_TEMPORARY(split_pair);

Status check_int(std::string_view t, const util::Json& v) {
  if (t == "u32") return drop(util::read_json<uint32_t>(v));
  if (t == "u64") return drop(util::read_json<uint64_t>(v));
  if (t == "i32") return drop(util::read_json<int32_t>(v));
  // Whatever is left is read as i64; the caller passes only the four integer names.
  return drop(util::read_json<int64_t>(v));
}

}  // namespace

// Recurses through the type's text. The trailing "?" is handled first, so "list<u32>?" allows a
// null list while "list<u32?>" allows null elements.
Status check_type(std::string_view type, const util::Json& v) {
  if (type.ends_with("?")) {
    if (v.is_null()) return Ok();
    return check_type(type.substr(0, type.size() - 1), v);
  }
  if (type == "json") return Ok();
  if (type == "string") return drop(util::read_json<std::string>(v));
  if (type == "bool") return drop(util::read_json<bool>(v));
  if (type == "u32" || type == "u64" || type == "i32" || type == "i64") return check_int(type, v);
  if (type == "f32" || type == "f64") {
    // Any JSON number passes, whole or not, with no range check for f32.
    if (!v.is_number()) return Err(util::invalid_type(v, type));
    return Ok();
  }
  if (type.starts_with("list<")) {
    if (!v.is_array()) return Err(util::invalid_type(v, "a sequence"));
    // Drops the five characters of "list<" and the closing ">": "list<u32>" has nine, leaving
    // three, "u32".
    auto inner = type.substr(5, type.size() - 6);
    for (const auto& e : v) TRY_STATUS(check_type(inner, e));
    return Ok();
  }
  if (type.starts_with("pair<")) {
    if (!v.is_array()) return Err(util::invalid_type(v, "a tuple of size 2"));
    // Must come before the elements are indexed below.
    if (v.size() != 2) return Err("invalid length {}, expected a tuple of size 2", v.size());
    auto [a, b] = split_pair(type.substr(5, type.size() - 6));
    TRY_STATUS(check_type(a, v[0]));
    return check_type(b, v[1]);
  }
  if (type.starts_with("record:")) {
    auto name = type.substr(7);
    // Only the last part of a qualified name goes into the message. The record's fields are not
    // checked, just that the value is an object.
    if (auto c = name.rfind("::"); c != std::string_view::npos) name = name.substr(c + 2);
    if (!v.is_object()) return Err(util::invalid_type(v, fmt::format("struct {}", name)));
    return Ok();
  }
  return Err("unknown argument type {}", type);
}

Dispatcher::Dispatcher() {
  auto table = command_table();
  entries_.reserve(table.size());
  for (const auto& decl : table) {
    // The stub and the entry keep this pointer, and index_ keeps a view of the name, so the table
    // must outlive the dispatcher.
    const CommandDecl* d = &decl;
    RawHandler stub = [d](Ctx& ctx) -> Result<Answer> {
      for (const auto& a : d->args) {
        bool optional = a.type.ends_with("?");
        auto m = arg_member(d->name, a.key, optional, ctx.request);
        if (!m) return std::unexpected(m.error());
        // A null pointer is an optional argument left out, with nothing to check.
        if (*m)
          if (auto s = check_type(a.type, **m); !s) return Err(invalid_args(d->name, a.key, s.error()));
      }
      return Err("{}: not available in this build", d->name);
    };
    // Taken before the push, the size is the position the new entry will get.
    index_.emplace(decl.name, entries_.size());
    entries_.push_back({d, std::move(stub), false});
  }
}

Dispatcher::Entry& Dispatcher::entry(std::string_view name) {
  auto it = index_.find(name);
  if (it == index_.end()) throw std::logic_error(fmt::format("no command named {}", name));
  return entries_[it->second];
}

void Dispatcher::on_raw(std::string_view name, RawHandler fn) {
  Entry& e = entry(name);
  e.handler = std::move(fn);
  e.attached = true;
}

const CommandDecl* Dispatcher::find(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : entries_[it->second].decl;
}

bool Dispatcher::attached(std::string_view name) const {
  auto it = index_.find(name);
  return it != index_.end() && entries_[it->second].attached;
}

// On false the responder has not been touched, so the caller can still answer. True means only
// that the command was taken on; its answer may come later from another thread.
bool Dispatcher::handle(host::InvokeRequest req, host::Responder& responder, const host::AppHandle& app) {
  auto it = index_.find(req.command);
  if (it == index_.end()) return false;
  const Entry* e = &entries_[it->second];
  bool task = e->decl->kind == Kind::Task;

  auto run = [e, task, app, req = std::move(req), responder = std::move(responder)]() mutable {
    Result<Answer> out = Err("");
    std::move_only_function<Result<Answer>()> rest;
    // These outlive the try block, where ctx ends. The request ends with this job, so deferred
    // work must own all it uses.
    util::Strand* queue = nullptr;
    try {
      Ctx ctx{app, app.state<state::AppState>(), req};
      out = e->handler(ctx);
      // A handler that fails after deferring loses its deferred work, and its error is the answer.
      if (out) {
        rest = std::move(ctx.deferred);
        queue = ctx.queue;
      }
    } catch (const std::exception& ex) {
      // Nothing may escape a handler; a failure is an answer like any other.
      out = Err("Task: {}", ex.what());
    } catch (...) {
      out = Err("Task: unknown failure");
    }
    if (rest) {
      auto later_job = [rest = std::move(rest), responder = std::move(responder)]() mutable {
        Result<Answer> later = Err("");
        try {
          later = rest();
        } catch (const std::exception& ex) {
          later = Err("Task: {}", ex.what());
        } catch (...) {
          later = Err("Task: unknown failure");
        }
        if (!later) responder(Answer::of_error(std::move(later.error())));
        else responder(std::move(*later));
      };
      // Posted here, in the order the handlers ran: a queue's order is the
      // order its commands came in.
      if (queue) queue->post(std::move(later_job));
      else util::blocking_pool().post(std::move(later_job));
      // The responder now belongs to the later job; going on would answer a second time.
      return;
    }
    if (!out) responder(Answer::of_error(std::move(out.error())));
    else responder(std::move(*out));
  };

  // An at-once command is posted only when the main loop runs and the caller is on another thread.
  // Otherwise it runs here, before handle returns.
  if (task) util::async_pool().post(std::move(run));
  else if (app.main_loop().running() && !app.main_loop().on_main_thread()) app.main_loop().post(std::move(run));
  else run();
  return true;
}

}  // namespace dispatch
