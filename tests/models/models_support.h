// The model-management commands through a real dispatcher, with the data
// directory in a fresh temporary folder and a model hub on 127.0.0.1.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "core/dispatcher.h"
#include "core/state.h"
#include "dispatch_support.h"
#include "host/app_handle.h"
#include "http_support.h"
#include "models/commands.h"
#include "test_support.h"
#include "util/json.h"

namespace models_test {

namespace fs = std::filesystem;
using util::Json;

inline std::string bytes(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 13);
  return s;
}

// The least a file of the name's format starts with, so a stand-in counts
// as present: "GGUF", a safetensors header, a JSON object.
inline std::string stand_in(const fs::path& p) {
  auto ext = p.extension().string();
  if (ext == ".gguf") return "GGUF";
  if (ext == ".safetensors") return std::string("\x02\0\0\0\0\0\0\0{}", 10);
  if (ext == ".json") return "{}";
  return "x";
}

// n bytes of `bytes(n, seed)` under the first bytes the name's format must
// have, so a download of them counts as a model file.
inline std::string file_bytes(const fs::path& name, size_t n, char seed) {
  std::string head = stand_in(name) == "x" ? "" : stand_in(name);
  std::string s = bytes(n, seed);
  s.replace(0, std::min(head.size(), n), head.substr(0, n));
  return s;
}

inline void write_file(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << stand_in(p);
}

inline void write_file(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

inline std::string contents(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return "<missing>";
  return {std::istreambuf_iterator<char>(f), {}};
}

// Every file name under dir, relative, sorted.
inline std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// A live-captions session as the loads see it: the slot is occupied.
namespace {
int live_marker;
}
inline std::shared_ptr<live::LiveSession> running_live_session() {
  return std::shared_ptr<live::LiveSession>(std::shared_ptr<int>(), reinterpret_cast<live::LiveSession*>(&live_marker));
}

// A fresh data directory and fresh slots for every test; one AppState per
// process (it owns the llama.cpp backend).
class ModelsTest : public ::testing::Test {
 protected:
  TempDir home;
  host::AppHandle app;
  dispatch::Dispatcher d;
  state::AppState& st = shared_state();

  static state::AppState& shared_state() {
    static auto s = std::make_shared<state::AppState>();
    return *s;
  }

  ModelsTest() {
    ::setenv("XDG_DATA_HOME", home.path.c_str(), 1);
    st.model = {};
    st.model_status.set({});
    st.validation = {};
    st.asr = {};
    st.qwen3_asr_variant.set(std::nullopt);
    st.hunyuan_variant.set(std::nullopt);
    st.live_session.set(nullptr);
    st.supertonic = {};
    st.ctc_aligner = {};
    st.kokoro = {};
    st.gemma = {};
    st.hunyuan = {};
    app.manage(std::shared_ptr<state::AppState>(std::shared_ptr<state::AppState>(), &st));
    models::register_commands(d);
  }

  fs::path data() const { return home.path / "parlavo"; }

  host::Answer call(const std::string& name, const std::string& json = "{}") {
    return dispatch_answer(d, app, name, *util::parse_json(json));
  }
};

// What a call answered, in one text for comparisons: the JSON or "error: {}".
inline std::string said(const host::Answer& a) {
  if (a.kind == host::Answer::Kind::Error) return "error: " + a.error;
  return util::dump_json(a.json);
}

// A model hub (and package file store) on 127.0.0.1. Files are found by the
// path after "/resolve/main/", or by the last path segment elsewhere, so
// any repository serves them.
struct Hub {
  httplib::Server svr;
  int port = 0;
  std::thread th;
  std::mutex m;
  std::map<std::string, std::string> files;
  std::map<std::string, int> gets, heads;
  std::set<std::string> cut;  // sent halfway, then the connection drops
  std::set<std::string> cut_at_start;  // the headers only, then the connection drops
  bool no_length = false;     // bodies chunked; HEAD announces no length
  int head_status = 0;        // HEAD refused with this status and a page of its own (a mirror without HEAD)
  std::set<std::string> endless;  // chunked, the file then blanks, up to kEndlessBytes
  std::set<std::string> held;     // GET answers with its headers, then waits at `release`
  Gate arrived, release;          // a held GET has its headers out; the test lets it go on
  static constexpr size_t kEndlessBytes = size_t(300) << 20;  // past every cap of a text file

  static std::string key_of(const std::string& path) {
    auto at = path.find("/resolve/main/");
    if (at != std::string::npos) return path.substr(at + 14);
    return path.substr(path.rfind('/') + 1);
  }

  Hub() {
    svr.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::string key = key_of(req.path);
      std::string body;
      bool is_cut, at_start, chunked, is_endless, is_held;
      {
        std::lock_guard lk(m);
        ++(req.method == "HEAD" ? heads : gets)[key];
        if (req.method == "HEAD" && head_status) {
          res.status = head_status;
          res.set_content("<html><body>HEAD is not allowed here</body></html>", "text/html");
          return;
        }
        auto it = files.find(key);
        if (it == files.end()) {
          res.status = 404;
          res.set_content("Entry not found", "text/plain");
          return;
        }
        body = it->second;
        is_cut = cut.count(key) > 0;
        at_start = cut_at_start.count(key) > 0;
        chunked = no_length;
        is_endless = endless.count(key) > 0;
        is_held = held.count(key) > 0 && req.method != "HEAD";
      }
      if (is_endless) {
        res.set_chunked_content_provider("application/octet-stream", [body](size_t off, httplib::DataSink& sink) {
          if (off >= kEndlessBytes) {
            sink.done();
            return true;
          }
          static const std::string blanks(1 << 16, ' ');
          if (off < body.size()) sink.write(body.data() + off, body.size() - off);
          else sink.write(blanks.data(), blanks.size());
          return true;
        });
        return;
      }
      if (is_held) {
        Gate arrived_ = arrived, release_ = release;
        res.set_content_provider(body.size(), "application/octet-stream",
                                 [body, arrived_, release_](size_t off, size_t, httplib::DataSink& sink) {
                                   // The headers are out before a provider's first call.
                                   if (off == 0) {
                                     arrived_.open();
                                     release_.wait();
                                   }
                                   sink.write(body.data() + off, std::min<size_t>(4096, body.size() - off));
                                   return true;
                                 });
        return;
      }
      if (chunked) {
        res.set_chunked_content_provider("application/octet-stream", [body](size_t off, httplib::DataSink& sink) {
          if (off >= body.size()) {
            sink.done();
            return true;
          }
          sink.write(body.data() + off, std::min<size_t>(4096, body.size() - off));
          return true;
        });
        return;
      }
      res.set_content_provider(body.size(), "application/octet-stream",
                               [body, is_cut, at_start](size_t off, size_t, httplib::DataSink& sink) {
                                 if (at_start) return false;
                                 if (is_cut && off >= body.size() / 2) return false;  // hang up
                                 size_t n = std::min<size_t>(4096, body.size() - off);
                                 if (is_cut) n = std::min(n, body.size() / 2 - off);
                                 sink.write(body.data() + off, n);
                                 return true;
                               });
    });
    port = svr.bind_to_any_port("127.0.0.1");
    th = listen_in_background(svr);
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    ::setenv("PARLAVO_HUB_BASE", base.c_str(), 1);
    ::setenv("PARLAVO_PACKAGE_FILES_BASE", base.c_str(), 1);
  }
  ~Hub() {
    svr.stop();
    th.join();
  }
  void put(const std::string& key, std::string body) {
    std::lock_guard lk(m);
    files[key] = std::move(body);
  }
  int gets_of(const std::string& key) {
    std::lock_guard lk(m);
    return gets[key];
  }
  int total_gets() {
    std::lock_guard lk(m);
    int n = 0;
    for (auto& [k, v] : gets) n += v;
    return n;
  }
};

// Every event of one name, parsed, in arrival order.
struct Events {
  std::mutex m;
  std::vector<Json> all;
  host::AppHandle app;
  uint64_t id;
  Events(const host::AppHandle& a, const std::string& name) : app(a) {
    id = app.listen_any(name, [this](const std::string& payload) {
      std::lock_guard lk(m);
      all.push_back(*util::parse_json(payload));
    });
  }
  ~Events() { app.events().unlisten(id); }
  std::vector<Json> of(const std::string& file) {
    std::lock_guard lk(m);
    std::vector<Json> out;
    for (auto& e : all)
      if (e["file"] == file) out.push_back(e);
    return out;
  }
  size_t size() {
    std::lock_guard lk(m);
    return all.size();
  }
};

}  // namespace models_test
