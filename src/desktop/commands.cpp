/*
 * Binds command names to the desktop functions that do the work. Four helpers each register one
 * group on the same dispatcher, and register_commands calls them in turn. The handlers mostly
 * unpack their arguments and pass them on, with the app handle where the function needs it.
 * Captures, text recognition and setup checks go through util::run_blocking, while revealing a
 * path is deferred and answers later.
 */
#include "desktop/commands.h"

#include "core/dispatcher.h"
#include "desktop/input_translate.h"
#include "desktop/ocr.h"
#include "desktop/pet.h"
#include "desktop/selection.h"
#include "desktop/setup_check.h"
#include "util/tasks.h"

namespace desktop {

namespace {

using OptStr = std::optional<std::string>;

void register_quick_translate(dispatch::Dispatcher& d) {
  d.on("grab_selection", [](dispatch::Ctx& c, std::optional<bool> from_clipboard) -> Result<selection::Selection> {
    // A caller that leaves out from_clipboard gets false.
    return selection::grab_selection(c.app, from_clipboard.value_or(false));
  });
  d.on("copy_text", [](dispatch::Ctx&, std::string text) -> Status { return selection::copy_text(text); });
  d.on("trigger_input_translate", [](dispatch::Ctx& c, std::string text) -> Status {
    // trigger returns nothing, so the answer is Ok even when it found no popup to show.
    input_translate::trigger(c.app, text);
    return Ok();
  });
  d.on("finish_input_translate", [](dispatch::Ctx& c, std::string original, OptStr translated, OptStr error,
                                    OptStr source_lang, OptStr target_lang, OptStr mode, OptStr editable) -> Status {
    // The members are filled by position, so this order must follow the one in Finish: original,
    // translated, error, source_lang, target_lang, mode, editable. Two swapped optionals would
    // still compile, since they share one type.
    input_translate::finish(c.app, {std::move(original), std::move(translated), std::move(error),
                                    std::move(source_lang), std::move(target_lang), std::move(mode),
                                    std::move(editable)});
    return Ok();
  });
  d.on("copy_selected_text",
       [](dispatch::Ctx& c) -> Result<std::string> { return input_translate::copy_selected_text(c.app); });
  d.on("apply_clipboard_translation", [](dispatch::Ctx& c, std::string translation) -> Status {
    return input_translate::apply_clipboard_translation(c.app, translation);
  });
  d.on("simulate_paste_shortcut",
       [](dispatch::Ctx& c) -> Status { return input_translate::simulate_paste_shortcut(c.app); });
  d.on("replace_selection", [](dispatch::Ctx& c, std::string text) -> Status {
    return input_translate::replace_selection(c.app, text);
  });
  d.on("undo_replace", [](dispatch::Ctx& c) -> Status { return input_translate::undo_replace(c.app); });
}

void register_screen_text(dispatch::Dispatcher& d) {
  d.on("capture_screen_region", [](dispatch::Ctx&) -> Result<util::Json> {
    auto p = TRY(util::run_blocking([] { return ocr::capture_region(); }));
    // A capture that gave no file is an ok answer holding null, which lets the caller tell it from
    // a command that failed.
    return p ? util::Json(*p) : util::Json(nullptr);
  });
  d.on("ocr_image", [](dispatch::Ctx&, std::string path) -> Result<util::Json> {
    // Capturing path by reference holds because the result is awaited here, while the argument
    // still lives. The deferred work of reveal_path copies its path instead.
    auto lines = TRY(util::run_blocking([&] { return ocr::recognize(path); }));
    util::Json out = util::Json::array();
    for (auto& l : lines) out.push_back(ocr::to_json(l));
    return out;
  });
  d.on("reveal_path", [](dispatch::Ctx& c, std::string path) -> Status {
    // The file manager is asked over D-Bus: off the main thread.
    c.defer([path]() -> Result<dispatch::Answer> {
      // A path that does not exist becomes the error of the deferred answer; the Ok returned below
      // says only that the work was handed over.
      TRY_STATUS(ocr::reveal_path(path));
      return dispatch::Answer::of_json(nullptr);
    });
    return Ok();
  });
}

void register_setup(dispatch::Dispatcher& d, setup_check::SystemSource system) {
  d.on("setup_status", [system](dispatch::Ctx&) -> Result<setup_check::SetupStatus> {
    // The source is called inside the blocking task, together with the checks. An empty source,
    // the default in the header, is never called: a default System stands in for its answer.
    return util::run_blocking([&] { return setup_check::collect(system ? system() : setup_check::System{}); });
  });
  d.on("setup_open_settings",
       [](dispatch::Ctx&, std::string target) -> Status { return setup_check::setup_open_settings(target); });
  d.on("open_accessibility_settings", [](dispatch::Ctx&) -> Status {
    setup_check::open_accessibility_settings();
    return Ok();
  });
  d.on("setup_test_system_audio", [](dispatch::Ctx& c) -> Result<setup_check::AudioTest> {
    // Two captures of the same output would fight; a voice session does not block the test.
    if (c.state.live_session.get()) return Err("live-running");
    return util::run_blocking([] { return setup_check::probe_system_audio(); });
  });
}

void register_pet(dispatch::Dispatcher& d) {
  d.on("pet_show", [](dispatch::Ctx& c, bool show, double scale, std::optional<double> cx,
                      std::optional<double> by) -> Result<util::Json> { return pet::show(c.app, show, scale, cx, by); });
  d.on("pet_move", [](dispatch::Ctx& c, double cx, double by) -> Result<pet::Placement> {
    return pet::move(c.app, cx, by);
  });
  d.on("pet_set_hit", [](dispatch::Ctx&, std::vector<std::vector<double>> rects, bool interactive) -> Status {
    pet::set_hit(rects, interactive);
    return Ok();
  });
  d.on("pet_focus", [](dispatch::Ctx& c) -> Status { return pet::focus(c.app); });
  d.on("pet_unfocus", [](dispatch::Ctx& c, bool restore) -> Status {
    pet::unfocus(c.app, restore);
    return Ok();
  });
  d.on("pet_drag_start", [](dispatch::Ctx& c) -> Result<bool> { return pet::drag_start(c.app); });
  d.on("pet_drag_stop", [](dispatch::Ctx&) -> Status { return Ok(); });  // the drag ends with the button
  d.on("pet_configure", [](dispatch::Ctx&, bool keyboard, bool quick_bubbles) -> Status {
    // Both switches are written together, so a caller that wants to change one must send the
    // current value of the other as well.
    pet::KEYBOARD = keyboard;
    pet::QUICK_BUBBLES = quick_bubbles;
    return Ok();
  });
  d.on("pet_key_permission", [](dispatch::Ctx&) -> Result<bool> { return pet::key_permission(); });
  // Linux asks no one for key access: there is no pane to open.
  d.on("pet_request_key_permission", [](dispatch::Ctx&) -> Status { return Ok(); });
  d.on("set_double_copy", [](dispatch::Ctx& c, bool enabled) -> Result<bool> {
    // The flag is set before the listener is started, so a listener that looks at it straight away
    // finds the new value. Turning the setting off only clears the flag; no listener is stopped
    // here.
    pet::DOUBLE_COPY = enabled;
    if (enabled) pet::start_key_listener(c.app);
    // The answer is the key permission and not the new setting, so switching off can still answer
    // true.
    return pet::key_permission();
  });
}

}  // namespace

void register_commands(dispatch::Dispatcher& d, setup_check::SystemSource system) {
  register_quick_translate(d);
  register_screen_text(d);
  // The source is moved because nothing after this call needs it; the setup_status handler then
  // keeps a copy of its own.
  register_setup(d, std::move(system));
  register_pet(d);
}

}  // namespace desktop
