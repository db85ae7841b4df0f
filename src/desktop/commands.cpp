#include "desktop/commands.h"

#include "core/dispatcher.h"
#include "desktop/input_translate.h"
#include "desktop/selection.h"

namespace desktop {

namespace {

using OptStr = std::optional<std::string>;

void register_quick_translate(dispatch::Dispatcher& d) {
  d.on("grab_selection", [](dispatch::Ctx& c, bool from_clipboard) -> Result<selection::Selection> {
    return selection::grab_selection(c.app, from_clipboard);
  });
  d.on("copy_text", [](dispatch::Ctx&, std::string text) -> Status { return selection::copy_text(text); });
  d.on("trigger_input_translate", [](dispatch::Ctx& c, std::string text) -> Status {
    input_translate::trigger(c.app, text);
    return Ok();
  });
  d.on("finish_input_translate", [](dispatch::Ctx& c, std::string original, OptStr translated, OptStr error,
                                    OptStr source_lang, OptStr target_lang, OptStr mode, OptStr editable) -> Status {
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

}  // namespace

void register_commands(dispatch::Dispatcher& d) {
  register_quick_translate(d);
}

}  // namespace desktop
