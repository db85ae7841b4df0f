#include "desktop/selection.h"

#include <atomic>
#include <memory>
#include <thread>

#include "desktop/input_translate.h"
#include "platform/clipboard.h"
#include "platform/x11.h"
#include "util/log.h"
#include "util/record.h"
#include "util/tasks.h"
#include "util/text.h"

namespace selection {

namespace {

using namespace std::chrono_literals;

bool blank(std::string_view s) { return util::trim(s).empty(); }

// How long after a grab the target's copy that lands late is still undone.
constexpr auto kLateCopyGuard = 2000ms;

}  // namespace

namespace {
constexpr util::Field<Selection> kSelectionFields[] = {
    util::write_only<&Selection::text>("text"),
    util::write_only<&Selection::editable>("editable"),
    util::write_only<&Selection::source>("source"),
};
}  // namespace

util::Json to_json(const Selection& s) { return util::write_record(s, kSelectionFields); }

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
  const auto front = input_translate::PREV_APP_PID.get();
  // X11 has no accessibility tree to ask, and whether the selection can be
  // replaced is unknown.
  const std::string editable = editable_str(std::nullopt);

  if (from_clipboard) {
    // A read that failed (past its size or its time, say) is no empty clipboard.
    auto t = TRY(util::run_blocking([] { return platform::clipboard::text(); }));
    return Selection{t ? *t : "", editable, "clipboard"};
  }
  // The primary selection is what is selected, but only when the
  // application in front holds it: another window's stays behind when it
  // loses the focus.
  auto focused = util::run_blocking([&]() -> std::optional<std::string> {
    if (!front) return std::nullopt;
    auto owner = platform::clipboard::primary_owner();
    if (!owner || !*owner) return std::nullopt;
    if (auto ours = platform::clipboard::owned_by(*owner, front->window); !ours || !*ours) return std::nullopt;
    auto t = platform::clipboard::primary_text();
    return t ? *t : std::nullopt;
  });
  if (focused && *focused && !blank(**focused)) return Selection{**focused, editable, "ax"};
  if (!front) return Selection{"", editable, "none"};  // no window to send the copy keys to

  auto lock = input_translate::exclusive_keys();
  if (!lock) return Err(input_translate::kKeysBusy);
  // An earlier grab's watch for its target's late copy ends here: the copy
  // our keys ask for now is this grab's.
  TRY_STATUS(util::run_blocking([] { return platform::clipboard::forget_late_copy(); }));
  auto snap = TRY(util::run_blocking([] { return platform::clipboard::take(); }));
  if (!snap.whole) {
    // A copy would replace what could not be saved.
    util::log("quick-translate", "the clipboard could not be saved ({}); nothing is copied over it", snap.why);
    return Selection{"", editable, "none"};
  }
  // Whatever follows our keys is undone, whoever made it: the keys may
  // have reached another window after all.
  auto restore = [&](platform::clipboard::LateCopy late) {
    auto st = util::run_blocking([&] { return platform::clipboard::restore(snap, late); });
    if (!st) util::log("quick-translate", "the clipboard could not be put back: {}", st.error());
  };
  const unsigned long target = front->window;
  if (auto st = on_main(app, [target] { return input_translate::simulate_copy(target); }); !st) {
    restore({});  // a keystroke that failed half-way may still have copied
    return std::unexpected(st.error());
  }

  bool changed = false;
  Result<std::optional<std::string>> copied = std::optional<std::string>{};
  for (int i = 0; i < 12 && !changed; ++i) {
    std::this_thread::sleep_for(40ms);
    auto n = platform::clipboard::change_count();
    if (n && *n != snap.change_count) {
      changed = true;
      copied = platform::clipboard::text();
    }
  }
  // Only a target that has not answered yet may still copy late.
  restore(changed ? platform::clipboard::LateCopy{} : platform::clipboard::LateCopy{kLateCopyGuard});
  if (!copied) return std::unexpected(copied.error());  // a copy too large or too slow to read is refused by name
  if (*copied && !blank(**copied)) return Selection{**copied, editable, "copy"};
  return Selection{"", editable, "none"};
}

Status copy_text(std::string_view text) { return platform::clipboard::set_text(text); }

}  // namespace selection
