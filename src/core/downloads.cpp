#include "core/downloads.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "util/files.h"
#include "util/http.h"
#include "util/http_status.h"
#include "util/json.h"
#include "util/log.h"
#include "util/model_file.h"

namespace downloads {

namespace fs = std::filesystem;

std::string too_large(std::string_view file, uint64_t cap) {
  return fmt::format("{}: the hub sent more than {} MiB, more than such a file holds; the download was stopped", file,
                     cap >> 20);
}

namespace {

constexpr std::string_view kPublicHub = "https://huggingface.co";

// The temporary name: the extension replaced by "part" (tokenizer.json ->
// tokenizer.part), unless that meets another file of the same call (a.onnx
// and a.onnx_data, or x.bin and x.part): then the whole name plus ".part".
fs::path part_path(const fs::path& dest, const std::vector<std::string>& files, size_t i) {
  auto by_rule = [&](size_t k) { return (dest / files[k]).replace_extension("part"); };
  fs::path p = by_rule(i);
  for (size_t k = 0; k < files.size(); ++k) {
    if (p == dest / files[k] || (k != i && p == by_rule(k))) {
      fs::path whole = dest / files[i];
      whole += ".part";
      return whole;
    }
  }
  return p;
}

Status fetch_one(const host::AppHandle& app, std::string_view base_url, const std::string& name,
                 const fs::path& target, const fs::path& part, const std::string& event) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return Err(ec.message());

  util::StreamedFile out;
  std::optional<std::string> failure;  // ours, as opposed to the client's
  bool drop_part = false;  // the failure leaves a partial file worth nothing (too large, disk full)
  long refused = 0;  // the status of a refused request
  const uint64_t cap = model_file::size_cap(name);
  RateWatch watch;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  uint64_t total = 0, downloaded = 0;
  bool length_known = false;
  std::optional<uint64_t> last_percent;  // none: the first chunk always reports

  auto progress = [&](uint64_t tot) {
    uint64_t percent = tot ? downloaded * 100 / tot : 0;
    if (last_percent == percent) return;
    last_percent = percent;
    util::Json p = util::Json::object();
    p["file"] = name;
    p["downloaded"] = downloaded;
    p["total"] = tot;
    p["percent"] = percent;
    (void)app.emit(event, p);
  };

  auto open_part = [&]() -> bool {
    if (auto s = out.open(part); !s) {
      failure = s.error();
      return false;
    }
    return true;
  };

  http::Request req;
  req.url = fmt::format("{}/{}", base_url, name);
  req.low_speed_bytes = kRateFloorBytes;
  req.low_speed_secs = kRateFloorSecs;
  req.cancel = stop;
  req.on_progress = [&](uint64_t received, uint64_t) {
    if (failure || watch.keeps_up(received)) return;
    failure = watch.why(name);
    stop->store(true);
  };
  req.on_response = [&](const http::Response& r) {
    if (r.status < 200 || r.status > 299) {
      refused = r.status;  // answered below; no ".part" is made
      return false;
    }
    // A compressed body's length says nothing about the bytes we write.
    auto enc = r.header("content-encoding");
    length_known = r.content_length && (!enc || *enc == "identity");
    total = length_known ? *r.content_length : 0;
    return open_part();
  };
  req.on_body = [&](std::string_view chunk) {
    if (downloaded + chunk.size() > cap) {
      failure = too_large(name, cap);
      drop_part = true;
      return false;
    }
    if (auto s = out.write_all(chunk); !s) {
      failure = s.error();
      drop_part = true;
      return false;
    }
    downloaded += chunk.size();
    progress(total);
    return true;
  };

  auto res = http::fetch(req);
  if (failure) {
    if (drop_part) fs::remove(part, ec);
    return Err(*failure);
  }
  if (refused) return Err("HTTP {} for {}", http::status_text(refused), name);
  if (!res) return Err("{}: {}", name, res.error());
  if (res->status < 200 || res->status > 299) return Err("HTTP {} for {}", http::status_text(res->status), name);
  if (!out.is_open()) {
    // An empty body: the file is created all the same.
    if (!open_part()) return Err(*failure);
    length_known = res->content_length.has_value();
    total = res->content_length.value_or(0);
  }
  if (length_known && downloaded != total)
    return Err("{}: received {} of {} bytes", name, downloaded, total);
  if (!length_known && downloaded > 0) {
    // Without a length the only report so far said 0 %; the end is 100 %.
    progress(downloaded);
  }
  TRY_STATUS(out.finish());
  // A page a proxy or captive portal served with status 200 never takes
  // the file's name, where it would count as present for good. (An empty
  // body still makes an empty file, which no presence check counts.)
  if (auto ok = downloaded == 0 ? Status() : model_file::check(part, name); !ok) {
    fs::remove(part, ec);
    return std::unexpected(std::move(ok.error()));
  }
  fs::rename(part, target, ec);
  if (ec) return Err(ec.message());
  return Ok();
}

}  // namespace

std::chrono::milliseconds rate_window() {
  if (const char* v = std::getenv("PARLAVO_DOWNLOAD_RATE_WINDOW_SECS"); v && *v) {
    char* end = nullptr;
    double secs = std::strtod(v, &end);
    if (end && *end == '\0' && secs > 0 && secs <= 86400) return std::chrono::milliseconds(static_cast<int64_t>(secs * 1000));
  }
  return kRateWindow;
}

bool RateWatch::keeps_up(uint64_t received) {
  auto now = std::chrono::steady_clock::now();
  if (!start_) {
    start_ = now;
    start_bytes_ = received;
    return true;
  }
  auto span = std::chrono::duration_cast<std::chrono::milliseconds>(now - *start_);
  if (span < window_) return true;
  uint64_t got = received - start_bytes_;
  // In 128 bits: the floor's share of a long window.
  if (static_cast<unsigned __int128>(got) * 1000 < static_cast<unsigned __int128>(kWindowFloorBytesPerSec) * span.count()) {
    slow_bytes_ = got;
    slow_span_ = span;
    return false;
  }
  start_ = now;
  start_bytes_ = received;
  return true;
}

std::string RateWatch::why(std::string_view file) const {
  uint64_t ms = std::max<int64_t>(slow_span_.count(), 1);
  return fmt::format("{}: too slow: {} B/s over {:g} s, under the floor of {} B/s; try again later", file,
                     slow_bytes_ * 1000 / ms, static_cast<double>(window_.count()) / 1000, kWindowFloorBytesPerSec);
}

Result<std::unique_lock<std::mutex>> lock_folder(const fs::path& folder) {
  std::unique_lock lk(util::folder_lock(folder), std::try_to_lock);
  if (!lk) return Err("{}: a download of this model is already running; wait for it to end", folder.string());
  return lk;
}

std::string hub_base() {
  if (const char* v = std::getenv("PARLAVO_HUB_BASE"); v && *v) {
    std::string s = v;
    while (!s.empty() && s.back() == '/') s.pop_back();
    if (!s.empty()) return s;
  }
  return std::string(kPublicHub);
}

std::string repo_files_url(std::string_view repo) { return fmt::format("{}/{}/resolve/main", hub_base(), repo); }

Status fetch_files(const host::AppHandle& app, std::string_view base_url, const std::vector<std::string>& files,
                   const fs::path& dest, const std::string& event) {
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return Err(ec.message());
  auto lk = lock_folder(dest);
  if (!lk) return std::unexpected(std::move(lk.error()));
  for (size_t i = 0; i < files.size(); ++i) {
    fs::path target = dest / files[i];
    // A file an earlier run kept that is no model (a page saved under its
    // name) goes aside and is fetched again; any other present file counts
    // as complete.
    if (fs::is_regular_file(target, ec) && !model_file::check(target)) {
      auto moved = util::move_aside(target);
      if (!moved) return Err("{}: {}", files[i], moved.error());
      util::log("download", "{} was not a usable file; moved it to {}", files[i], moved->string());
    }
    if (fs::exists(target, ec)) continue;
    TRY_STATUS(fetch_one(app, base_url, files[i], target, part_path(dest, files, i), event));
  }
  return Ok();
}

}  // namespace downloads
