/*
 * Carries a quick translation from its start to the paste. trigger records the window in front and
 * passes the text to the pet or the popup, and finish later sends the result or the error there.
 * Pasting and undoing take the key lock, give the focus back to the recorded window, check that it
 * is in front and send the keys on the main thread. replace_selection puts a clipboard snapshot
 * and restore around those steps, while copy_selected_text ignores the record and works on the
 * window in front.
 */
#include "desktop/input_translate.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "desktop/pet.h"
#include "desktop/selection.h"
#include "platform/clipboard.h"
#include "platform/focus.h"
#include "platform/monitors.h"
#include "util/log.h"
#include "util/tasks.h"

namespace input_translate {

util::Locked<std::optional<PrevApp>> PREV_APP_PID;

namespace {

using namespace std::chrono_literals;
using selection::Hop;

constexpr double kPopupWidth = 440;

std::optional<PrevApp> frontmost_app() {
  auto f = platform::focus::frontmost();
  // A failed query and a desktop with no active window give the same empty answer, so callers can
  // only treat both as no application.
  if (!f || !*f) return std::nullopt;
  return PrevApp{(*f)->window, (*f)->pid};
}

util::Json opt_json(const std::optional<std::string>& s) { return s ? util::Json(*s) : util::Json(nullptr); }

// A paste or undo goes to the recorded window or nowhere.
Status check_target(const std::optional<PrevApp>& rec) {
  if (!rec) return Err("No application to paste into was recorded");
  auto alive = platform::focus::alive(rec->window);
  // When the platform cannot tell whether the window still exists, its error is passed on and no
  // key is sent.
  if (!alive) return std::unexpected(alive.error());
  if (!*alive) return Err("The application to paste into has closed");
  auto now = frontmost_app();
  // The window is compared and not the process, so a second window of the same program does not
  // count as the target.
  if (!now || now->window != rec->window) return Err("The application to paste into is no longer in front");
  return Ok();
}

// The focus back to the recorded window, then the keystroke on the main
// thread, to that window only.
Status keys_to_recorded(const host::AppHandle& app, std::function<Status(unsigned long)> keys, Hop hop) {
  // Held until the return, over the focus wait and the keystroke. The mutex is not recursive:
  // replace_selection holds it too, and must therefore do these steps itself instead of calling
  // this function.
  auto lock = exclusive_keys();
  if (!lock) return Err(kKeysBusy);
  TRY_STATUS(util::run_blocking([] { return activate_and_wait(); }, "activate join: "));
  auto rec = PREV_APP_PID.get();
  const unsigned long window = rec ? rec->window : 0;
  // The keys and the window are captured by value, so the task needs nothing from this frame
  // should the hop run out of time first.
  return selection::on_main(app, [keys = std::move(keys), window] { return keys(window); }, hop);
}

// A grab of another's clipboard takes a snapshot (5 s at most), keys and a
// restore: a second one waits for it that long and more.
constexpr auto kKeysWait = std::chrono::seconds(15);

}  // namespace

void record_frontmost_pid() { PREV_APP_PID.set(frontmost_app()); }

void record_frontmost_other_pid() {
  auto a = frontmost_app();
  // Many X programs (Tk, ...) name no process: their window is recorded all the same.
  if (a && a->pid && (*a->pid < 1 || *a->pid == ::getpid())) a.reset();
  // The empty value is stored too. It clears an older record, so a later paste is refused by
  // check_target instead of going to a window from an earlier translation.
  PREV_APP_PID.set(a);
}

bool has_recorded_app() { return PREV_APP_PID.get().has_value(); }

void reactivate_recorded() {
  if (auto rec = PREV_APP_PID.get()) (void)platform::focus::activate(rec->window);
}

std::unique_lock<std::timed_mutex> exclusive_keys() {
  // One mutex for the whole process, made on the first call.
  static std::timed_mutex m;
  // Built unlocked, so that the timed try alone decides. After a timeout the returned lock owns
  // nothing and tests false, which each caller must check before it sends keys.
  std::unique_lock lk(m, std::defer_lock);
  (void)lk.try_lock_for(kKeysWait);
  return lk;
}

Status simulate_copy(unsigned long window) { return cmd_key('c', window); }
Status simulate_keys(unsigned long window) { return cmd_key('v', window); }

// Picks the chord by the kind of window. For 'c', an ordinary window gets Control+C, a terminal
// with ShiftKeys gets Control+Shift+C, and another terminal gets nothing and still answers Ok. For
// 'v' that last case is an error, because the caller expects text to arrive. 'z' and other keys
// are refused for terminals of both kinds.
Status cmd_key(char key, unsigned long window) {
  using platform::focus::TerminalKeys;
  if (!window) {
    auto front = frontmost_app();
    if (!front) return platform::focus::control_chord(key);  // no window to reach, and none to miss
    window = front->window;
  }
  auto term = platform::focus::terminal_keys(window);
  // No answer from terminal_keys is taken as an ordinary window, which gets the plain chord.
  if (!term) return platform::focus::control_chord(key, false, window);
  // A terminal reads Control+C as an interrupt and Control+Z as a stop.
  if (key == 'c' || key == 'v') {
    if (*term == TerminalKeys::ShiftKeys) return platform::focus::control_chord(key, true, window);
    if (key == 'c') return Ok();  // nothing to copy with: nothing is copied
    return Err("This terminal takes no paste key: nothing was pasted");
  }
  if (key == 'z') return Err("A terminal has no undo: no keys were sent (Control+Z would stop its program)");
  return Err("No Control+{} is sent to a terminal", key);
}

Status activate_and_wait() {
  auto rec = PREV_APP_PID.get();
  if (rec) (void)platform::focus::activate(rec->window);
  // A focus change is not immediate, so the check comes after this wait. The result of activate is
  // ignored because check_target looks at what is really in front.
  std::this_thread::sleep_for(250ms);
  return check_target(rec);
}

// 220 is half the popup's width of 440, which centres it under the pointer, 24 points lower. A
// pointer at (500, 300) gives (280, 324); at x = 100 the left edge stops at 0 instead of -120.
Point popup_near_pointer(int x, int y) { return {static_cast<double>(std::max(x - 220, 0)), static_cast<double>(y + 24)}; }

Point popup_centered(uint32_t width, uint32_t height, double scale) {
  // Signed 64-bit values let a monitor narrower than the popup give a negative x instead of
  // wrapping round. For 3840 by 2160 at scale 2, w is 880 and the corner is (1480, 540).
  auto w = static_cast<int64_t>(scale * kPopupWidth);
  return {static_cast<double>((static_cast<int64_t>(width) - w) / 2), static_cast<double>(height / 4)};
}

void trigger(const host::AppHandle& app, const std::string& text) {
  // Must come before the popup is shown: once another window has the focus, the user's own can no
  // longer be recorded as the one in front.
  record_frontmost_pid();
  bool to_pet = pet::handles_quick_translate(app);
  if (std::getenv("PET_DEBUG")) util::log_raw(fmt::format("[pet] trigger_input_translate pet={}", to_pet));
  if (to_pet) {
    (void)app.emit_to("pet", "pet-quick", {{"state", "loading"}, {"original", text}});
    return;
  }
  const std::string popup = "translate-popup";
  if (!app.windows().exists(popup)) return;
  auto ptr = util::run_blocking([] { return platform::focus::pointer(); });
  // The pointer decides the place when it can be read, else the primary monitor does. With
  // neither, the popup is shown where it last was.
  if (ptr) {
    auto p = popup_near_pointer(ptr->first, ptr->second);
    (void)app.windows().set_position(popup, p.x, p.y);
  } else if (auto m = platform::monitors::primary(); m && *m) {
    auto p = popup_centered((*m)->width, (*m)->height, (*m)->scale);
    (void)app.windows().set_position(popup, p.x, p.y);
  }
  (void)app.windows().set_all_workspaces(popup, true);
  (void)app.windows().show(popup);
  (void)app.emit("translate-popup-loading", {{"original", text}});
}

void finish(const host::AppHandle& app, const Finish& f) {
  std::string mode = f.mode.value_or("shown"), editable = f.editable.value_or("unknown");
  if (pet::handles_quick_translate(app)) {
    util::Json p = util::Json::object();
    // The pet gets an error state whenever there is no translation, with an empty text if no error
    // was given either. The popup below is sent nothing in that case.
    if (!f.translated) {
      p["state"] = "error";
      p["original"] = f.original;
      p["error"] = f.error.value_or("");
    } else {
      p["state"] = "ready";
      p["original"] = f.original;
      p["translated"] = *f.translated;
      p["sourceLang"] = opt_json(f.source_lang);
      p["targetLang"] = opt_json(f.target_lang);
      p["mode"] = mode;
      p["editable"] = editable;
    }
    (void)app.emit_to("pet", "pet-quick", p);
    return;
  }
  if (!app.windows().exists("translate-popup")) return;
  if (f.translated) {
    util::Json p = util::Json::object();
    p["original"] = f.original;
    p["translated"] = *f.translated;
    p["mode"] = mode;
    p["editable"] = editable;
    (void)app.emit("translate-popup-result", p);
  } else if (f.error) {
    util::log_raw("[quick-translate] error: " + util::escape_control(*f.error));
    (void)app.emit("translate-popup-error", {{"error", *f.error}});
  }
}

Result<std::string> copy_selected_text(const host::AppHandle& app) {
  // The application in front at this moment, not the recorded one.
  auto reactivate_and_copy = []() -> Status {
    auto now = frontmost_app();
    if (now) (void)platform::focus::activate(now->window);
    std::this_thread::sleep_for(150ms);
    // Window 0 makes cmd_key look for the front window itself.
    return simulate_copy(now ? now->window : 0);
  };
  TRY_STATUS(selection::on_main(app, reactivate_and_copy, Hop{2000ms, "copy timeout: "}));
  // The copy is carried out by the other application in its own time, so the clipboard is read
  // only after a pause.
  std::this_thread::sleep_for(200ms);
  auto t = platform::clipboard::text();
  if (!t) return Err("clipboard: {}", t.error());
  if (!*t) return Err("clipboard: The clipboard holds no text");
  return **t;
}

Status apply_clipboard_translation(const host::AppHandle& app, const std::string& translation) {
  // The translation stays on the clipboard afterwards, also when the paste is refused, so it can
  // still be pasted by hand. replace_selection, in contrast, puts the old content back.
  TRY_STATUS(platform::clipboard::set_text(translation));
  return keys_to_recorded(app, [](unsigned long w) { return simulate_keys(w); }, Hop{5000ms, "keys timeout: "});
}

Status simulate_paste_shortcut(const host::AppHandle& app) {
  return keys_to_recorded(app, [](unsigned long w) { return simulate_keys(w); }, Hop{2000ms, "paste timeout: "});
}

Status replace_selection(const host::AppHandle& app, const std::string& text) {
  auto lock = exclusive_keys();
  if (!lock) return Err(kKeysBusy);
  TRY_STATUS(util::run_blocking([] { return platform::clipboard::forget_late_copy(); }));
  auto snap = TRY(util::run_blocking([] { return platform::clipboard::take(); }));
  // Checked before set_text overwrites the clipboard, because restore can give back no more than
  // the snapshot holds.
  if (!snap.whole) return Err("The clipboard could not be saved ({}); nothing was pasted", snap.why);
  // Every way out puts the user's clipboard back, over whatever followed
  // our keys (the paste may have reached another window after all).
  auto restore = [&]() -> Status {
    return util::run_blocking([&] { return platform::clipboard::restore(snap); });
  };
  if (auto st = util::run_blocking([&] { return platform::clipboard::set_text(text); }); !st) {
    (void)restore();
    return st;
  }
  // From here on the clipboard holds the translation, so a refused target must restore it too. The
  // caller gets the refusal, and the outcome of that restore is dropped.
  if (auto st = util::run_blocking([] { return activate_and_wait(); }); !st) {
    (void)restore();
    return st;
  }
  auto rec = PREV_APP_PID.get();
  const unsigned long target = rec ? rec->window : 0;
  // The status is kept and not returned at once, so that the restore below also runs after a
  // failed paste.
  Status pasted = selection::on_main(app, [target] { return simulate_keys(target); });
  std::this_thread::sleep_for(350ms);  // the target reads the clipboard before it changes again
  // A restore error goes out ahead of the paste's own result, so an error from this function does
  // not prove that nothing was pasted.
  TRY_STATUS(restore());
  return pasted;
}

Status undo_replace(const host::AppHandle& app) {
  return keys_to_recorded(app, [](unsigned long w) { return cmd_key('z', w); }, Hop{});
}

}  // namespace input_translate
