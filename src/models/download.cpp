#include "models/download.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "core/downloads.h"
#include "models/folders.h"
#include "util/model_file.h"
#include "util/files.h"
#include "util/http.h"
#include "util/http_status.h"
#include "util/log.h"
#include "util/tasks.h"

namespace models::download {

namespace {

std::string errno_text(int e) { return std::strerror(e); }

uint64_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

std::string address(const Plan& plan, const Entry& e) {
  return plan.base.empty() ? e.remote : fmt::format("{}/{}", plan.base, e.remote);
}

// The announced length of a 2xx answer; none for an answer without one, a
// refusal (a mirror that answers HEAD 405 or 403 with a page of its own), or
// no answer at all (`answered` tells which).
std::optional<uint64_t> head_length(const std::string& url, bool& answered) {
  http::Request r;
  r.method = "HEAD";
  r.url = url;
  r.low_speed_bytes = downloads::kRateFloorBytes;
  r.low_speed_secs = downloads::kRateFloorSecs;
  auto res = http::fetch(r);
  answered = res.has_value();
  if (!res || res->status < 200 || res->status > 299) return std::nullopt;
  return res->content_length;
}

class Runner {
 public:
  Runner(const host::AppHandle& app, const Plan& plan) : app_(app), plan_(plan) {}

  Status run() {
    TRY_STATUS(make_first());
    survey();
    for (const auto& e : plan_.files) TRY_STATUS(one(e));
    return Ok();
  }

 private:
  // A message in the GGUF form ("{prefix}{text}") or bare.
  std::string msg(std::string_view prefixed, const std::string& text) const {
    return plan_.prefixed ? fmt::format("{}{}", prefixed, text) : text;
  }

  void emit(const std::string& file) const {
    util::Json p = util::Json::object();
    p["downloaded"] = downloaded_;
    p["total"] = total_;
    p["percent"] = percent(downloaded_, total_, plan_.capped);
    p["file"] = file;
    if (plan_.variant) p["variant"] = *plan_.variant;
    (void)app_.emit(plan_.event, p);
  }

  Status make_first() const {
    for (const auto& sub : plan_.make_first) {
      std::error_code ec;
      fs::create_directories(sub.empty() ? plan_.folder : plan_.folder / sub, ec);
      if (ec) return Err(msg("mkdir: ", ec.message()));
    }
    return Ok();
  }

  void survey() {
    if (plan_.total == TotalRule::Fixed) total_ = plan_.fixed_total;
    if (plan_.total != TotalRule::Survey && plan_.total != TotalRule::SurveyEach) return;
    uint64_t sum = 0;
    for (const auto& e : plan_.files) {
      bool answered = false;
      auto n = head_length(address(plan_, e), answered);
      if (n) announced_[e.local] = *n;
      if (plan_.total == TotalRule::SurveyEach) sum += n.value_or(e.approx_bytes);
      else sum += n.value_or(0);
    }
    total_ = plan_.total == TotalRule::Survey && sum < plan_.survey_floor ? plan_.fixed_total : sum;
  }

  Status make_parent(const fs::path& p, bool lenient) const {
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    if (ec && !lenient) return Err(msg("mkdir: ", ec.message()));
    return Ok();
  }

  Status one(const Entry& e) {
    fs::path final_path = plan_.folder / e.local;
    set_aside_if_damaged(final_path, e);
    if (present(final_path)) {
      if (plan_.present != PresentRule::Ignore) downloaded_ += size_or_zero(final_path);
      if (plan_.present == PresentRule::Report) emit(e.local);
      return Ok();
    }
    fs::path part = final_path;
    if (plan_.prefixed) part += ".part";
    else part = partial_path(final_path);

    switch (plan_.parent) {
      case ParentRule::Partial: TRY_STATUS(make_parent(part, false)); break;
      case ParentRule::PartialLenient: (void)make_parent(part, true); break;
      case ParentRule::Final: TRY_STATUS(make_parent(final_path, false)); break;
      default: break;
    }
    if (plan_.total == TotalRule::EachGet) downloaded_ = 0;

    bool skipped = false;
    TRY_STATUS(fetch(e, part, skipped));
    if (skipped) return Ok();

    if (e.member) return extract_member(part, *e.member, final_path, e.local);
    if (!plan_.prefixed) {
      std::error_code ec;
      fs::rename(part, final_path, ec);
      if (ec) return Err(ec.message());
      return Ok();
    }
    if (!present(part)) return Err("Part file missing after download: {}", part.string());
    return util::run_blocking([part, final_path]() -> Status {
      std::error_code ec;
      fs::rename(part, final_path, ec);
      if (ec) return Err("Rename {} → {}: {}", part.string(), final_path.string(), ec.message());
      return Ok();
    });
  }

  Status refused(long status, const Entry& e, bool& skipped) const {
    // Optional configuration files: a repository may lack them.
    if (plan_.skip_missing_config && e.local.ends_with("config.json")) {
      skipped = true;
      return Ok();
    }
    return Err("HTTP {} for {}", http::status_text(status), e.local);
  }

  Status open_part(util::StreamedFile& out, const fs::path& part, const Entry& e) const {
    if (plan_.parent == ParentRule::PartialAfterOk) (void)make_parent(part, true);
    if (auto s = out.open(part); !s) return Err(plan_.prefixed ? fmt::format("Create {}: {}", e.local, s.error()) : s.error());
    return Ok();
  }

  Status fetch(const Entry& e, const fs::path& part, bool& skipped) {
    util::StreamedFile out;
    std::optional<std::string> failure;  // ours, as opposed to the client's
    bool drop_part = false;  // the failure leaves a partial file worth nothing (too large, disk full)
    long refused_status = 0;
    bool answered = false;
    std::optional<uint64_t> expected;  // the body's length, when it is the bytes we write
    bool encoded = false;              // the body came compressed: lengths are not comparable
    uint64_t got = 0;

    auto on_answer = [&](long status, std::optional<uint64_t> length, bool identity) -> bool {
      answered = true;
      if (status < 200 || status > 299) {
        refused_status = status;  // answered below; no partial file is made
        return false;
      }
      if (identity) expected = length;
      encoded = !identity;
      if (plan_.total == TotalRule::EachGet) total_ = length.value_or(0);
      if (auto s = open_part(out, part, e); !s) {
        failure = s.error();
        return false;
      }
      return true;
    };

    http::Request req;
    req.url = address(plan_, e);
    req.low_speed_bytes = downloads::kRateFloorBytes;
    req.low_speed_secs = downloads::kRateFloorSecs;
    downloads::RateWatch watch;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    req.cancel = stop;
    req.on_progress = [&](uint64_t received, uint64_t) {
      if (failure || watch.keeps_up(received)) return;
      failure = watch.why(e.local);
      stop->store(true);
    };
    const uint64_t cap = model_file::size_cap(e.local);
    req.on_response = [&](const http::Response& r) {
      auto enc = r.header("content-encoding");
      return on_answer(r.status, r.content_length, !enc || *enc == "identity");
    };
    req.on_body = [&](std::string_view chunk) {
      if (got + chunk.size() > cap) {
        failure = downloads::too_large(e.local, cap);
        drop_part = true;
        return false;
      }
      if (auto s = out.write_all(chunk); !s) {
        failure = plan_.prefixed ? fmt::format("Write {}: {}", e.local, s.error()) : s.error();
        drop_part = true;
        return false;
      }
      got += chunk.size();
      downloaded_ += chunk.size();
      emit(e.local);
      return true;
    };

    util::log(plan_.tag, "fetching {}", e.local);
    auto res = http::fetch(req);
    if (failure) {
      std::error_code ec;
      if (drop_part) fs::remove(part, ec);
      return Err(*failure);
    }
    if (refused_status) return refused(refused_status, e, skipped);
    if (!res) {
      if (answered) return Err(msg("Stream: ", res.error()));
      if (plan_.bare_get_error) return Err(res.error());
      return Err("GET {}: {}", e.local, res.error());
    }
    if (!answered) {
      // An empty body: the status and length arrive with the end.
      if (!on_answer(res->status, res->content_length, true)) {
        if (failure) return Err(*failure);
        return refused(refused_status, e, skipped);
      }
    }
    // The client stops at a short body already; this also covers a peer
    // that closes early without the client noticing.
    if (expected && got != *expected)
      return Err(msg("Stream: ", fmt::format("received {} of {} bytes of {}", got, *expected, e.local)));
    if (auto s = out.finish(); !s) return Err(plan_.prefixed ? fmt::format("Write {}: {}", e.local, s.error()) : s.error());
    return check_fetched(e, part, encoded ? std::nullopt : std::optional<uint64_t>(got));
  }

  // What arrived must be what the survey announced and look like its
  // format; otherwise it never takes the model's name.
  Status check_fetched(const Entry& e, const fs::path& part, std::optional<uint64_t> got) const {
    if (e.member) return Ok();  // an archive; its member is checked by the ZIP reader
    std::string problem;
    if (auto it = announced_.find(e.local); got && it != announced_.end() && it->second != *got)
      problem = fmt::format("{}: the hub announced {} bytes but sent {}; download it again", e.local, it->second, *got);
    else if (auto ok = model_file::check(part, e.local); !ok)
      problem = std::move(ok.error());
    if (problem.empty()) return Ok();
    std::error_code ec;
    fs::remove(part, ec);
    return Err(std::move(problem));
  }

  // A file a run before this check let through (a page saved as the model)
  // goes aside, so this run fetches it again.
  void set_aside_if_damaged(const fs::path& final_path, const Entry& e) const {
    std::error_code ec;  // a folder in a file's place counts as present, as it always has
    if (e.member || !fs::is_regular_file(final_path, ec) || model_file::check(final_path)) return;
    if (auto moved = util::move_aside(final_path))
      util::log(plan_.tag, "{} was not a usable file; moved it to {}", e.local, moved->string());
  }

  const host::AppHandle& app_;
  const Plan& plan_;
  uint64_t downloaded_ = 0;
  uint64_t total_ = 0;
  std::map<std::string, uint64_t> announced_;  // the survey's length per local name
};

struct ZipArchive {
  zip_t* za = nullptr;
  ~ZipArchive() {
    if (za) zip_discard(za);
  }
};

struct ZipMember {
  zip_file_t* zf = nullptr;
  ~ZipMember() {
    if (zf) zip_fclose(zf);
  }
};

}  // namespace

fs::path partial_path(const fs::path& final_path) {
  fs::path p = final_path;
  if (p.has_extension()) return p.replace_extension("part");
  p += ".part";
  return p;
}

uint64_t percent(uint64_t downloaded, uint64_t total, bool capped) {
  if (total == 0) return 0;
  // In 128 bits: several gigabytes times 100 still fits in 64, but a wrong
  // total must not wrap.
  auto p = static_cast<uint64_t>(static_cast<unsigned __int128>(downloaded) * 100 / total);
  return capped && p > 100 ? 100 : p;
}

Status run(const host::AppHandle& app, const Plan& plan) {
  auto lk = downloads::lock_folder(plan.folder);
  if (!lk) {
    util::log(plan.tag, "refused: {}", lk.error());
    return std::unexpected(std::move(lk.error()));
  }
  auto s = Runner(app, plan).run();
  if (!s) util::log(plan.tag, "failed: {}", s.error());
  return s;
}

Status extract_member(const fs::path& archive, const std::string& member, const fs::path& target,
                      const std::string& local) {
  int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(errno_text(errno));
  ZipArchive a;
  int zerr = 0;
  a.za = zip_fdopen(fd, ZIP_RDONLY, &zerr);  // owns fd from here on success
  if (!a.za) {
    ::close(fd);
    zip_error_t ze;
    zip_error_init_with_code(&ze, zerr);
    std::string text = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return Err("bad zip for {}: {}", local, text);
  }
  zip_int64_t index = zip_name_locate(a.za, member.c_str(), 0);  // exact name, case and folders
  ZipMember m;
  if (index >= 0) m.zf = zip_fopen_index(a.za, static_cast<zip_uint64_t>(index), 0);
  if (!m.zf) return Err("{} not found in {}: {}", member, local, zip_strerror(a.za));

  // Copied under a temporary name: a torn copy at the final name would count as present.
  fs::path tmp = target;
  tmp += ".tmp";
  auto fail = [&](std::string text) -> Status {
    std::error_code ec;
    fs::remove(tmp, ec);
    return Err(std::move(text));
  };
  {
    util::StreamedFile out;
    if (auto s = out.open(tmp); !s) return fail(s.error());
    std::vector<char> buf(1 << 16);
    for (;;) {
      zip_int64_t n = zip_fread(m.zf, buf.data(), buf.size());  // checks the member's CRC at its end
      if (n < 0) return fail(zip_file_strerror(m.zf));
      if (n == 0) break;
      if (auto s = out.write_all({buf.data(), static_cast<size_t>(n)}); !s) return fail(s.error());
    }
    if (auto s = out.finish(); !s) return fail(s.error());
  }
  std::error_code ec;
  fs::rename(tmp, target, ec);
  if (ec) return fail(ec.message());
  zip_fclose(m.zf);
  m.zf = nullptr;
  zip_discard(a.za);
  a.za = nullptr;
  fs::remove(archive, ec);  // a leftover archive is harmless
  return Ok();
}

}  // namespace models::download
