/*
 * Decides once every ten minutes whether to invite the user to practise, and shows the
 * notification. The worker thread sends the decision, the marker write and the text through the
 * store queue as one task, then shows the result outside it. The interface language arrives by
 * event and is shared with the worker under a mutex. A file named "notified" holds the last date
 * handled, so the daily limit survives a restart.
 */
#include "practice/notify.h"

#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "practice/attempts.h"
#include "practice/progress.h"
#include "practice/settings.h"
#include "practice/usage.h"
#include "util/files.h"
#include "util/log.h"
#include "util/tasks.h"
#include "util/text.h"

namespace practice {

namespace {

// Guards UI_LANG, which the event listener writes and the notifier's task reads.
std::mutex ui_lang_m;
std::string UI_LANG;

// Falls back to the UTC hour when the local time can't be worked out.
int local_hour(int64_t now) {
  time_t t = static_cast<time_t>(now);
  struct tm tm {};
  if (localtime_r(&t, &tm)) return tm.tm_hour;
  return static_cast<int>((now / 3600) % 24);
}

// A missing file reads as empty text, which equals no date, so the first run counts as not yet
// notified.
std::string read_marker(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return {};
  std::stringstream ss;
  ss << f.rdbuf();
  return util::trimmed(ss.str());
}

}  // namespace

bool should_notify(const fs::path& dir, int64_t now) {
  const std::string today = local_date(now);
  if (!load_settings(dir).notify) return false;
  int hour = local_hour(now);
  // Hour 11 still passes, so the window runs from 08:00 to 11:59 local time.
  if (hour < 8 || hour > 11) return false;
  if (read_marker(dir / "notified") == today) return false;
  auto attempts = read_jsonl(attempts_path(dir));
  // Skipped attempts count here as well: one record dated today is enough to keep quiet.
  return std::none_of(attempts.begin(), attempts.end(), [&](const Attempt& a) { return a.date == today; });
}

std::pair<std::string, std::string> notification_text(const fs::path& dir, const std::string& lang, int64_t now) {
  // Looks back 172800 s, two days. The test keeps a small now from wrapping round in the unsigned
  // type.
  const uint64_t since = now > 172800 ? static_cast<uint64_t>(now - 172800) : 0;
  // Without history the set is built from the built-in material only, so
  // the text must not promise yesterday's sentences.
  const bool recent = load_settings(dir).use_history && !read_usage(dir, since).empty();
  if (lang == "en")
    return {"Today\u2019s practice is ready",
            recent ? "About 12 minutes of listening and speaking, made from what you heard and said yesterday."
                   : "About 12 minutes of English listening and speaking."};
  return {"Bài tập hôm nay đã sẵn sàng",
          recent ? "Khoảng 12 phút luyện nghe nói, soạn từ những câu bạn đã nghe và nói hôm qua."
                 : "Khoảng 12 phút luyện nghe nói tiếng Anh."};
}

std::string ui_lang() {
  std::lock_guard lk(ui_lang_m);
  return UI_LANG;
}

void start_for_app(const host::AppHandle& app) {
  app.listen_any("ui-language", [](const std::string& payload) {
    // The payload carries its surrounding double quotes, which must go before the comparison with
    // "en".
    std::string_view s = payload;
    while (s.starts_with('"')) s.remove_prefix(1);
    while (s.ends_with('"')) s.remove_suffix(1);
    std::lock_guard lk(ui_lang_m);
    UI_LANG = s;
  });
  // The module's one notifier, stopped and joined at exit.
  static util::Worker notifier;
  (void)notifier.start("practice-notify", [app](std::stop_token stop) {
    // The wait comes first, so the first check falls 600 s after the start.
    while (util::sleep_for(stop, std::chrono::seconds(600))) {
      auto dir = dir_for(app);
      if (!dir) continue;
      const int64_t now = std::max<int64_t>(util::unix_now(), 0);
      // The marker is written before the notification is shown, so one that fails to show is
      // logged and not tried again that day.
      auto text = util::run_in(store_queue(), [&]() -> std::optional<std::pair<std::string, std::string>> {
        if (!should_notify(*dir, now)) return std::nullopt;
        (void)write_atomic(*dir / "notified", local_date(now));
        return notification_text(*dir, ui_lang(), now);
      });
      // The outer optional is empty when the task failed, the inner one when nothing is due.
      if (!text || !*text) continue;
      auto& [title, body] = **text;
      if (auto shown = host::notify(title, body); !shown)
        util::log_line("practice", fmt::format("notification: {}", shown.error()));
    }
  });
}

}  // namespace practice
