// A DeepL API on loopback: /v2/translate and /v2/usage, and a version-3
// glossary account that lists, creates and deletes, recording every request.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http_support.h"
#include "util/json.h"

// The constructor registers the routes, binds a port and starts the listening thread, so the
// server is reachable once built. The route patterns accept any leading path, so /v2 and /v3
// requests meet the same handlers.
struct FakeDeepl {
  struct Hit {
    std::string method, target, auth, body;
    std::string line() const { return method + " " + target; }
  };
  struct Glossary {
    std::string name, id;
    bool ready = true;
  };
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  httplib::Server svr;
  int port = 0;
  std::thread th;
  // Guards the record and the account between the server's thread and the test; each route handler
  // holds it for its whole run.
  std::mutex m;
  std::vector<Hit> hits;
  std::vector<Glossary> account;  // the glossaries on the DeepL side
  int next_id = 1;
  // Any value other than 200 here or in create_status makes that route refuse with this status.
  int list_status = 200;
  int create_status = 200;
  bool create_ready = true;
  // The outer spaces let a test see whether the caller trims.
  std::string translation = "  Bản dịch  ";
  // Replaces the default /translate answer when set.
  Handler translate;
  Handler usage = [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"character_count":1200,"character_limit":500000})", "application/json");
  };

  FakeDeepl() {
    svr.Post(R"(.*/translate)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(m);
      record(req);
      // The request is already recorded, but the glossary check below is skipped. The handler runs
      // with `m` locked, so it must not call taken() on this same server.
      if (translate) return translate(req, res);
      auto body = util::Json::parse(req.body);
      if (body.contains("glossary_id")) {
        bool known = false;
        // A glossary counts only while it is in the account, so an id that has been deleted gets
        // the 404.
        for (auto& g : account) known |= body["glossary_id"] == g.id;
        if (!known) {
          res.status = 404;
          res.set_content(R"({"message":"Glossary not found"})", "application/json");
          return;
        }
      }
      res.set_content(util::Json{{"translations", {{{"detected_source_language", "EN"}, {"text", translation}}}}}.dump(),
                      "application/json");
    });
    svr.Get(R"(.*/usage)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(m);
      record(req);
      usage(req, res);
    });
    svr.Get(R"(.*/glossaries)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(m);
      record(req);
      res.status = list_status;
      if (list_status != 200) return res.set_content(R"({"message":"no"})", "application/json");
      util::Json list = util::Json::array();
      for (auto& g : account) list.push_back({{"glossary_id", g.id}, {"name", g.name}, {"ready", g.ready}});
      res.set_content(util::Json{{"glossaries", list}}.dump(), "application/json");
    });
    svr.Post(R"(.*/glossaries)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(m);
      record(req);
      res.status = create_status;
      // A refusal leaves the account as it was and uses up no id.
      if (create_status != 200) return res.set_content("refused by the fake", "text/plain");
      auto body = util::Json::parse(req.body);
      // Ids run g1, g2 and so on; the counter never goes back, so a deleted id is not reused.
      Glossary g{body["name"], "g" + std::to_string(next_id++), create_ready};
      account.push_back(g);
      res.set_content(util::Json{{"glossary_id", g.id}, {"name", g.name}, {"ready", g.ready}}.dump(),
                      "application/json");
    });
    svr.Delete(R"(.*/glossaries/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(m);
      record(req);
      std::string id = req.matches[1];
      // An unknown id removes nothing and still answers 204.
      std::erase_if(account, [&](const Glossary& g) { return g.id == id; });
      res.status = 204;
    });
    // Binding comes before the thread starts, so `port` is set by the time url() can be called.
    port = svr.bind_to_any_port("127.0.0.1");
    th = listen_in_background(svr);
  }
  ~FakeDeepl() {
    // stop() ends the listening loop so that join() can return; a thread still joinable at its
    // destruction would end the process.
    svr.stop();
    th.join();
  }

  std::string url(std::string_view path = "/v2") const { return "http://127.0.0.1:" + std::to_string(port) + std::string(path); }

  // The requests since the last call.
  std::vector<Hit> taken() {
    std::lock_guard lk(m);
    return std::exchange(hits, {});
  }
  // Takes the requests too, so a later taken() will not see them again.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (auto& h : taken()) out.push_back(h.line());
    return out;
  }

 private:
  // The caller must hold `m`.
  void record(const httplib::Request& req) {
    hits.push_back({req.method, req.target, req.get_header_value("Authorization"), req.body});
  }
};

// Points every DeepL request of the test at `base`.
struct DeeplBaseEnv {
  explicit DeeplBaseEnv(const std::string& base) { ::setenv("PARLAVO_DEEPL_BASE", base.c_str(), 1); }
  // Unsets the variable whatever it held before, so nested objects do not restore the outer base.
  ~DeeplBaseEnv() { ::unsetenv("PARLAVO_DEEPL_BASE"); }
};
