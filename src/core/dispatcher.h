// The command dispatcher: matches a request's name against the command
// table, reads the arguments in declared order, runs the handler at once on
// the main thread or as a task, and answers exactly once.
//
// Subsystems attach typed handlers with on():
//   d.on("knowledge_lookup", [](dispatch::Ctx& c, std::string text, ...) -> Result<Json> {...});
// The argument keys come from the table; the handler's parameter types are
// checked against the table's types when it is attached.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "core/command_table.h"
#include "core/state.h"
#include "host/app_handle.h"
#include "host/invoke.h"
#include "util/json.h"
#include "util/result.h"
#include "util/tasks.h"

namespace dispatch {

// What a handler may take besides its arguments.
using Answer = host::Answer;

struct Ctx {
  host::AppHandle app;
  state::AppState& state;
  const host::InvokeRequest& request;  // headers and raw body
  // Set by defer(): the rest of the command, run on the blocking pool once
  // the handler returns; its answer is the command's.
  std::move_only_function<Result<Answer>()> deferred;
  // Set by defer_in_order(): the queue `deferred` waits in, instead of the pool.
  util::Strand* queue = nullptr;

  // For an at-once command with slow work: the handler does its ordered part
  // on the main thread and hands the rest here, so the main thread (and every
  // other at-once command) is not held up. The handler's own answer is then
  // used only when it is an error.
  void defer(std::move_only_function<Result<Answer>()> rest) { deferred = std::move(rest); }
};
using RawHandler = std::function<Result<Answer>(Ctx&)>;

// "invalid args `{key}` for command `{cmd}`: {inner}".
std::string invalid_args(std::string_view cmd, std::string_view key, std::string_view inner);

// The payload member for `key` as the handler sees it: the bytes-payload and
// missing-key messages (wrapped), or the member (null when missing and optional).
Result<const util::Json*> arg_member(std::string_view cmd, std::string_view key, bool optional,
                                     const host::InvokeRequest& req);

template <class T>
Result<T> read_arg(std::string_view cmd, std::string_view key, const host::InvokeRequest& req) {
  constexpr bool optional = util::is_optional<T>::value;
  auto m = arg_member(cmd, key, optional, req);
  if (!m) return std::unexpected(m.error());
  if (!*m) return T{};
  auto v = util::read_json<T>(**m);
  if (!v) return Err(invalid_args(cmd, key, v.error()));
  return v;
}

namespace detail {
template <class F>
struct fn_traits : fn_traits<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct fn_traits<R (C::*)(Ctx&, A...) const> {
  using ret = R;
  using args = std::tuple<std::decay_t<A>...>;
};
template <class C, class R, class... A>
struct fn_traits<R (C::*)(Ctx&, A...)> : fn_traits<R (C::*)(Ctx&, A...) const> {};
template <class R, class... A>
struct fn_traits<R (*)(Ctx&, A...)> {
  using ret = R;
  using args = std::tuple<std::decay_t<A>...>;
};

template <class T>
concept HasToJson = requires(const T& t) {
  { to_json(t) } -> std::convertible_to<util::Json>;
};

// A handler's result as the answer: JSON, bytes, or null for no result.
template <class R>
Result<Answer> to_answer(R&& r) {
  using V = std::decay_t<R>;
  if constexpr (std::is_same_v<V, Status>) {
    if (!r) return std::unexpected(r.error());
    return Answer::of_json(nullptr);
  } else {
    if (!r) return std::unexpected(r.error());
    using T = typename V::value_type;
    if constexpr (std::is_same_v<T, host::Bytes>) return Answer::of_bytes(std::move(r->data));
    else if constexpr (std::is_same_v<T, Answer>) return std::move(*r);
    else if constexpr (std::is_constructible_v<util::Json, T> && !HasToJson<T>) return Answer::of_json(util::Json(std::move(*r)));
    else return Answer::of_json(to_json(*r));
  }
}
}  // namespace detail

class Dispatcher {
 public:
  // Every command of the table, each answering "{name}: not available in
  // this build" until its owner attaches a handler.
  Dispatcher();

  // Attaches the handler of a command; throws std::logic_error when the name
  // is unknown or the parameter types differ from the table (a build fault).
  template <class F>
  void on(std::string_view name, F fn);

  // Attaches a handler that reads its own arguments (the argument list in
  // the table still documents them).
  void on_raw(std::string_view name, RawHandler fn);

  // The framework's entry: false when no command has this exact name.
  bool handle(host::InvokeRequest req, host::Responder& responder, const host::AppHandle& app);

  const CommandDecl* find(std::string_view name) const;
  bool attached(std::string_view name) const;

 private:
  struct Entry {
    const CommandDecl* decl;
    RawHandler handler;
    bool attached = false;
  };
  Entry& entry(std::string_view name);
  std::vector<Entry> entries_;
  std::unordered_map<std::string_view, size_t> index_;
};

template <class F>
void Dispatcher::on(std::string_view name, F fn) {
  using Traits = detail::fn_traits<F>;
  using Args = typename Traits::args;
  Entry& e = entry(name);
  const auto& decl_args = e.decl->args;
  constexpr size_t n = std::tuple_size_v<Args>;
  if (decl_args.size() != n)
    throw std::logic_error(fmt::format("{}: handler takes {} arguments, the table declares {}", name, n, decl_args.size()));
  [&]<size_t... I>(std::index_sequence<I...>) {
    (([&] {
       std::string t = util::json_type_name<std::tuple_element_t<I, Args>>();
       if (t != decl_args[I].type)
         throw std::logic_error(fmt::format("{}: argument `{}` is {} in the handler, {} in the table", name,
                                            decl_args[I].key, t, decl_args[I].type));
     }()),
     ...);
  }(std::make_index_sequence<n>{});

  const CommandDecl* decl = e.decl;
  e.handler = [fn = std::move(fn), decl](Ctx& ctx) -> Result<Answer> {
    return [&]<size_t... I>(std::index_sequence<I...>) -> Result<Answer> {
      Args args;
      std::string error;
      // Arguments are read in declared order; the first failure ends it.
      bool ok = (([&] {
                  auto v = read_arg<std::tuple_element_t<I, Args>>(decl->name, decl->args[I].key, ctx.request);
                  if (!v) {
                    error = std::move(v.error());
                    return false;
                  }
                  std::get<I>(args) = std::move(*v);
                  return true;
                }()) &&
                 ...);
      if (!ok) return std::unexpected(std::move(error));
      return detail::to_answer(fn(ctx, std::move(std::get<I>(args))...));
    }(std::make_index_sequence<n>{});
  };
  e.attached = true;
}

// For an at-once command whose work may be slow (a store, a database): the
// work joins the store's queue as the handler returns, on the main thread,
// and runs once every earlier command of that queue has run, so such
// commands keep the order they came in, the main thread is not held up, and
// a command waiting its turn holds no thread. `work` answers like a handler
// (Result<T> or Status).
template <class F>
Status defer_in_order(Ctx& c, util::Strand& queue, F work) {
  c.queue = &queue;
  c.defer([work = std::move(work)]() mutable -> Result<Answer> { return detail::to_answer(work()); });
  return Ok();
}

// Validates a JSON value against a type of the table's grammar, with the
// same messages the typed readers give. Used for commands not attached yet.
Status check_type(std::string_view type, const util::Json& v);

}  // namespace dispatch
