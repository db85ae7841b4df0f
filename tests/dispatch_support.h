// Sends commands through a real dispatcher, as the window bridge does.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>

#include "core/dispatcher.h"
#include "host/app_handle.h"
#include "host/invoke.h"
#include "util/json.h"

// The marker for a name no handler took.
inline constexpr const char* kNotHandled = "<not handled>";

inline host::InvokeRequest invoke_request(std::string name, util::Json payload) {
  host::InvokeRequest req;
  req.command = std::move(name);
  req.payload = std::move(payload);
  return req;
}

// Sends one request; its answer arrives on the future. None when no handler
// took the name (the responder is then never called).
inline std::optional<std::future<host::Answer>> dispatch_send(dispatch::Dispatcher& d, const host::AppHandle& app,
                                                              host::InvokeRequest req) {
  auto p = std::make_shared<std::promise<host::Answer>>();
  auto fut = p->get_future();
  host::Responder r = [p](host::Answer a) { p->set_value(std::move(a)); };
  if (!d.handle(std::move(req), r, app)) return std::nullopt;
  return fut;
}
inline std::optional<std::future<host::Answer>> dispatch_send(dispatch::Dispatcher& d, const host::AppHandle& app,
                                                              std::string name, util::Json payload) {
  return dispatch_send(d, app, invoke_request(std::move(name), std::move(payload)));
}

// Sends one request and waits for its answer; none when no handler took the name.
inline std::optional<host::Answer> dispatch_wait(dispatch::Dispatcher& d, const host::AppHandle& app,
                                                 host::InvokeRequest req) {
  auto fut = dispatch_send(d, app, std::move(req));
  if (!fut) return std::nullopt;
  return fut->get();
}
inline std::optional<host::Answer> dispatch_wait(dispatch::Dispatcher& d, const host::AppHandle& app, std::string name,
                                                 util::Json payload) {
  return dispatch_wait(d, app, invoke_request(std::move(name), std::move(payload)));
}

// For a name that must be handled: a test failure, and a kNotHandled error
// answer, when it was not.
inline host::Answer dispatch_answer(dispatch::Dispatcher& d, const host::AppHandle& app, const std::string& name,
                                    util::Json payload) {
  auto a = dispatch_wait(d, app, name, std::move(payload));
  if (a) return std::move(*a);
  ADD_FAILURE() << "no handler took " << name;
  return host::Answer::of_error(kNotHandled);
}

// An answer as one value for comparisons: its JSON, or its error text after "error: ".
inline util::Json json_or_error(const host::Answer& a) {
  if (a.kind == host::Answer::Kind::Error) return "error: " + a.error;
  return a.json;
}
