#include "desktop/selection.h"

#include <atomic>
#include <memory>
#include <thread>

#include "desktop/input_translate.h"
#include "platform/clipboard.h"
#include "platform/x11.h"
#include "util/log.h"
#include "util/tasks.h"
#include "util/text.h"

namespace selection {

namespace {

using namespace std::chrono_literals;

bool blank(std::string_view s) { return util::trim(s).empty(); }

// How long after a grab a copy that lands late is still undone.
constexpr auto kLateCopyGuard = 2000ms;

}  // namespace

util::Json to_json(const Selection& s) {
  util::Json j = util::Json::object();
  j["text"] = s.text;
  j["editable"] = s.editable;
  j["source"] = s.source;
  return j;
}

std::string editable_str(std::optional<bool> editable) {
  if (!editable) return "unknown";
  return *editable ? "yes" : "no";
}

Status on_main(const host::AppHandle& app, std::function<Status()> step, Hop hop) {
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  auto r = app.main_loop().call(
      [step = std::move(step), abandoned]() -> Status {
        if (abandoned->load()) return Ok();  // nobody waits any more: no late keystroke
        return step();
      },
      hop.limit);
  if (!r) {
    abandoned->store(true);
    return Err("{}timed out waiting on channel", hop.timeout_prefix);
  }
  return *r;
}

Result<Selection> grab_selection(const host::AppHandle& app, bool from_clipboard) {
  // Without X11 (a Wayland session without it) a clear error, not an empty answer.
  TRY_STATUS(util::run_blocking([] { return platform::x11::check(); }));
  input_translate::record_frontmost_other_pid();

  // X11 has no accessibility tree to ask: the primary selection is what is
  // selected, and whether it can be replaced is unknown.
  auto primary = util::run_blocking([] { return platform::clipboard::primary_text(); });
  const std::string editable = editable_str(std::nullopt);
  std::optional<std::string> focused = primary ? *primary : std::nullopt;

  if (from_clipboard) {
    auto t = util::run_blocking([] { return platform::clipboard::text(); });
    return Selection{t && *t ? **t : "", editable, "clipboard"};
  }
  if (focused && !blank(*focused)) return Selection{*focused, editable, "ax"};

  auto snap = TRY(util::run_blocking([] { return platform::clipboard::take(); }));
  auto restore = [&] {
    auto st = util::run_blocking([&] { return platform::clipboard::restore(snap, kLateCopyGuard); });
    if (!st) util::log("quick-translate", "the clipboard could not be put back: {}", st.error());
  };
  if (auto st = on_main(app, [] { return input_translate::simulate_copy(); }); !st) {
    restore();  // a keystroke that failed half-way may still have copied
    return std::unexpected(st.error());
  }

  std::optional<std::string> copied;
  for (int i = 0; i < 12; ++i) {
    std::this_thread::sleep_for(40ms);
    auto n = platform::clipboard::change_count();
    if (n && *n != snap.change_count) {
      if (auto t = platform::clipboard::text(); t && *t) copied = std::move(**t);
      break;
    }
  }
  restore();
  if (copied && !blank(*copied)) return Selection{*copied, editable, "copy"};
  return Selection{"", editable, "none"};
}

Status copy_text(std::string_view text) { return platform::clipboard::set_text(text); }

}  // namespace selection
