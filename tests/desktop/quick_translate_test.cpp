// Selection access, quick translate, replace and undo against a real X
// server (a private Xvfb) and the editor fixture.
#include <gtest/gtest.h>

#include "x11_support.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <random>

#include "desk_support.h"
#include "desktop/input_translate.h"
#include "desktop/pet.h"
#include "platform/clipboard.h"
#include "platform/focus.h"
#include "util/files.h"

namespace {

using util::Json;

const auto* const kXvfb = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

// No owner, and no late-copy guard left over from an earlier test.
void clear_clipboard() { ASSERT_TRUE(platform::clipboard::restore(platform::clipboard::Snapshot{})); }

// The clipboard's bytes for one target, read by xclip (a client of its own).
std::string clip_bytes(const std::string& target) {
  return run_output("xclip -selection clipboard -t '" + target + "' -o 2>/dev/null");
}

// The clipboard as the editor offers it: plain text, HTML and binary bytes.
struct ClipFiles {
  TempDir dir;
  std::map<std::string, std::string> formats{
      {"UTF8_STRING", "before"},
      {"text/html", "<b>before</b>"},
      {"image/png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)},
  };
  void offer(Editor& e) {
    clear_clipboard();
    int i = 0;
    for (auto& [t, bytes] : formats) {
      auto p = dir.path / std::to_string(i++);
      ASSERT_TRUE(util::write_atomic(p, bytes));
      e.cmd("clip " + t + " " + p.string());
    }
    e.cmd("clip-own");
  }
  bool is_back() {
    std::string targets = clip_bytes("TARGETS");
    for (auto& [t, bytes] : formats)
      if (targets.find(t) == std::string::npos || clip_bytes(t) != bytes) return false;
    return true;
  }
  void expect_back() {
    std::string targets = clip_bytes("TARGETS");
    for (auto& [t, bytes] : formats) {
      EXPECT_NE(targets.find(t), std::string::npos) << t << " missing from " << targets;
      EXPECT_EQ(clip_bytes(t), bytes) << t;
    }
  }
};

TEST(Selection, PrimarySelectionIsReadUntrimmed) {
  Desk k;
  Editor e(" Hello world ");
  e.cmd("select 0 13");
  EXPECT_EQ(k.call("grab_selection", {{"fromClipboard", false}}),
            (Json{{"text", " Hello world "}, {"editable", "unknown"}, {"source", "ax"}}));
}

TEST(Selection, CopyPathRestoresEveryFormatByteForByte) {
  Desk k;
  Editor e("Hello world");
  e.cmd("primary off");
  ClipFiles clip;
  clip.offer(e);
  e.cmd("select 6 5");
  EXPECT_EQ(k.call("grab_selection", {{"fromClipboard", false}}),
            (Json{{"text", "world"}, {"editable", "unknown"}, {"source", "copy"}}));
  clip.expect_back();
}

TEST(Selection, LargeClipboardGoesBothWaysByIncr) {
  Desk k;
  Editor e("Hello world");
  e.cmd("primary off");
  clear_clipboard();
  TempDir dir;
  std::string blob(3 << 20, '\0');
  std::mt19937 rng(7);
  for (auto& c : blob) c = static_cast<char>(rng());
  ASSERT_TRUE(util::write_atomic(dir.path / "blob", blob));
  // xclip serves (and later reads) data of this size in INCR chunks.
  ASSERT_TRUE(xclip_in("xclip -selection clipboard -t application/x-blob -i " + (dir.path / "blob").string()));
  e.cmd("select 0 5");
  EXPECT_EQ(k.call("grab_selection", {{"fromClipboard", false}})["source"], "copy");
  EXPECT_TRUE(clip_bytes("application/x-blob") == blob);
}

TEST(Selection, EmptyClipboardIsEmptyAgain) {
  Desk k;
  Editor e("Hello world");
  e.cmd("primary off");
  clear_clipboard();
  e.cmd("select 0 5");
  EXPECT_EQ(k.call("grab_selection", {{"fromClipboard", false}})["text"], "Hello");
  EXPECT_FALSE(clipboard_owned());
}

TEST(Selection, NothingCopiedAnswersNoneAndKeepsTheClipboard) {
  Desk k;
  Editor e("Hello world");
  e.cmd("primary off");
  ClipFiles clip;
  clip.offer(e);
  e.cmd("select 0 0");
  EXPECT_EQ(k.call("grab_selection", {{"fromClipboard", false}}),
            (Json{{"text", ""}, {"editable", "unknown"}, {"source", "none"}}));
  clip.expect_back();
}

TEST(Selection, LateCopyIsTakenBack) {
  Desk k;
  Editor e("Hello world");
  e.cmd("primary off");
  ClipFiles clip;
  clip.offer(e);
  e.cmd("select 0 5");
  e.cmd("copy-delay 900");  // lands after the 480 ms of polling
  EXPECT_EQ(k.call("grab_selection", {{"fromClipboard", false}})["source"], "none");
  ASSERT_TRUE(wait_until("the editor's late copy", [&] { return e.copies() == 1; }));
  EXPECT_TRUE(wait_until("the saved clipboard to be put back over the late copy", [&] { return clip.is_back(); }));
  clip.expect_back();
}

TEST(Selection, FromClipboardReadsTheClipboardNotTheSelection) {
  Desk k;
  Editor e("Hello world");
  ClipFiles clip;
  clip.offer(e);
  e.cmd("select 0 5");
  EXPECT_EQ(k.call("grab_selection", {{"fromClipboard", true}}),
            (Json{{"text", "before"}, {"editable", "unknown"}, {"source", "clipboard"}}));
}

TEST(Selection, CopyTextDropsNulCharacters) {
  Desk k;
  EXPECT_EQ(k.call("copy_text", {{"text", std::string("a\0b", 3)}}), nullptr);
  EXPECT_EQ(clip_bytes("UTF8_STRING"), "ab");
}

TEST(Replace, ReplacesTheSelectionRestoresTheClipboardAndUndoes) {
  Desk k;
  Editor e("Hello world");
  ClipFiles clip;
  clip.offer(e);
  e.cmd("select 0 5");
  ASSERT_EQ(k.call("trigger_input_translate", {{"text", "Hello"}}), nullptr);  // records the editor
  EXPECT_EQ(k.call("replace_selection", {{"text", "Xin chào"}}), nullptr);
  EXPECT_TRUE(e.text_becomes("Xin chào world")) << e.text();
  clip.expect_back();
  EXPECT_EQ(k.call("undo_replace"), nullptr);
  EXPECT_TRUE(e.text_becomes("Hello world")) << e.text();
}

TEST(Replace, RefusesWhenTheRecordedWindowIsNotInFrontOrGone) {
  Desk k;
  Editor e("Hello world");
  ClipFiles clip;
  clip.offer(e);
  e.cmd("select 0 5");
  input_translate::PREV_APP_PID.set(std::nullopt);
  EXPECT_EQ(k.call("replace_selection", {{"text", "X"}}), "error: No application to paste into was recorded");

  input_translate::record_frontmost_pid();
  e.cmd("deactivate");  // another window comes to the front and does not give way
  EXPECT_EQ(k.call("replace_selection", {{"text", "X"}}),
            "error: The application to paste into is no longer in front");
  EXPECT_EQ(k.call("undo_replace"), "error: The application to paste into is no longer in front");
  EXPECT_EQ(e.text(), "Hello world");
  clip.expect_back();

  e.cmd("activate");
  input_translate::record_frontmost_pid();
  e.quit();
  EXPECT_EQ(k.call("simulate_paste_shortcut"), "error: The application to paste into has closed");
}

TEST(QuickTranslate, PopupPlacement) {
  struct Near {
    int x, y;
    double px, py;
  };
  for (auto c : {Near{100, 300, 0, 324}, Near{220, 0, 0, 24}, Near{900, 500, 680, 524}}) {
    auto p = input_translate::popup_near_pointer(c.x, c.y);
    EXPECT_EQ(p.x, c.px) << c.x;
    EXPECT_EQ(p.y, c.py) << c.y;
  }
  struct Centred {
    uint32_t w, h;
    double scale, px, py;
  };
  for (auto c : {Centred{2880, 1800, 2, 1000, 450}, Centred{1920, 1080, 1.5, 630, 270}, Centred{1281, 803, 1, 420, 200}}) {
    auto p = input_translate::popup_centered(c.w, c.h, c.scale);
    EXPECT_EQ(p.x, c.px) << c.w;
    EXPECT_EQ(p.y, c.py) << c.h;
  }
}

// Events of one window within a short wait, as (name, payload) JSON.
std::vector<Json> drain(host::Subscription& s) {
  std::vector<Json> out;
  while (auto e = s.next(std::chrono::milliseconds(100))) out.push_back(Json{e->name, util::parse_json(e->payload).value()});
  return out;
}

TEST(QuickTranslate, PopupEventsAndPlacementBesideThePointer) {
  Desk k;
  k.app.windows().create({"translate-popup", 440, 90, std::nullopt, std::nullopt, false});
  auto popup = k.app.events().subscribe("translate-popup");
  move_pointer(500, 300);
  EXPECT_EQ(k.call("trigger_input_translate", {{"text", ""}}), nullptr);
  auto w = *k.app.windows().get("translate-popup");
  EXPECT_TRUE(w.visible);
  EXPECT_TRUE(w.all_workspaces);
  EXPECT_EQ(std::pair(w.x, w.y), std::pair(280.0, 324.0));

  k.call("finish_input_translate", {{"original", "a"}, {"translated", "b"}, {"error", "ignored"}});
  k.call("finish_input_translate", {{"original", "a"}});
  k.call("finish_input_translate", {{"original", ""}, {"error", "Select some text first"}});
  EXPECT_EQ(drain(*popup),
            (std::vector<Json>{
                {"translate-popup-loading", {{"original", ""}}},
                {"translate-popup-result", {{"original", "a"}, {"translated", "b"}, {"mode", "shown"}, {"editable", "unknown"}}},
                {"translate-popup-error", {{"error", "Select some text first"}}},
            }));
}

TEST(QuickTranslate, ThePetTakesQuickResultsWhenVisible) {
  Desk k;
  k.app.windows().create({"translate-popup", 440, 90, std::nullopt, std::nullopt, false});
  k.app.windows().create({"pet", 460, 530, std::nullopt, std::nullopt, true});
  auto pet_events = k.app.events().subscribe("pet");
  auto popup_events = k.app.events().subscribe("translate-popup");
  k.call("trigger_input_translate", {{"text", "hi"}});
  k.call("finish_input_translate",
         {{"original", "hi"}, {"translated", "xin chào"}, {"targetLang", "Vietnamese"}, {"mode", "replaced"}});
  k.call("finish_input_translate", {{"original", "hi"}});
  EXPECT_FALSE(k.app.windows().get("translate-popup")->visible);
  EXPECT_TRUE(drain(*popup_events).empty());
  EXPECT_EQ(drain(*pet_events),
            (std::vector<Json>{
                {"pet-quick", {{"state", "loading"}, {"original", "hi"}}},
                {"pet-quick",
                 {{"state", "ready"}, {"original", "hi"}, {"translated", "xin chào"}, {"sourceLang", nullptr},
                  {"targetLang", "Vietnamese"}, {"mode", "replaced"}, {"editable", "unknown"}}},
                {"pet-quick", {{"state", "error"}, {"original", "hi"}, {"error", ""}}},
            }));

  pet::QUICK_BUBBLES = false;  // bubbles off: back to the popup
  k.call("trigger_input_translate", {{"text", "hi"}});
  EXPECT_TRUE(k.app.windows().get("translate-popup")->visible);
  pet::QUICK_BUBBLES = true;
}

}  // namespace

namespace {

// An owner that answers only after 1.5 s: its clipboard cannot be saved in
// time, so nothing may be written over it.
TEST(Selection, ASlowClipboardOwnerKeepsItsClipboard) {
  Desk k;
  Editor e("Hello world");
  e.cmd("primary off");
  ClipFiles clip;
  clip.offer(e);
  e.cmd("select 0 5");
  e.cmd("serve-delay 1500");
  EXPECT_EQ(k.call("grab_selection", {{"fromClipboard", false}}),
            (Json{{"text", ""}, {"editable", "unknown"}, {"source", "none"}}));
  ASSERT_EQ(k.call("trigger_input_translate", {{"text", "Hello"}}), nullptr);
  EXPECT_EQ(k.call("replace_selection", {{"text", "Xin chào"}}),
            "error: The clipboard could not be saved (its owner did not answer in time); nothing was pasted");
  EXPECT_EQ(e.text(), "Hello world");
  e.cmd("serve-delay 0");
  clip.expect_back();
}

// An owner that answers every request 3 s late: none of its late answers
// may pass for the answer to a later request (a late text answer taken for
// the clipboard's list of targets would make it look empty, and the
// restore would clear it).
TEST(Selection, ALateOwnerKeepsItsClipboardThroughGrabAndReplace) {
  Desk k;
  Editor e("Hello world");
  e.cmd("primary off");
  ClipFiles clip;
  clip.offer(e);
  e.cmd("select 0 5");
  e.cmd("serve-delay 3000");
  // A read that ran out of time is no empty clipboard.
  EXPECT_EQ(k.call("grab_selection", {{"fromClipboard", true}}), "error: The selection's owner did not answer in time");
  ASSERT_EQ(k.call("trigger_input_translate", {{"text", "Hello"}}), nullptr);
  EXPECT_EQ(k.call("replace_selection", {{"text", "Xin chào"}}),
            "error: The clipboard could not be saved (its owner did not answer in time); nothing was pasted");
  EXPECT_EQ(k.call("grab_selection", {{"fromClipboard", false}}),
            (Json{{"text", ""}, {"editable", "unknown"}, {"source", "none"}}));
  EXPECT_EQ(e.text(), "Hello world");
  e.cmd("serve-delay 0");
  clip.expect_back();
}

// A grab tells the target's copy by the change count: a change another
// client has made is counted by the time change_count answers.
TEST(Selection, AClipboardChangeIsCountedOnceMade) {
  clear_clipboard();
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  Window w[2] = {XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0),
                 XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0)};
  Atom clip = XInternAtom(d, "CLIPBOARD", False);
  for (int i = 0; i < 20; ++i) {
    auto before = platform::clipboard::change_count();
    ASSERT_TRUE(before) << before.error();
    XSetSelectionOwner(d, clip, w[i % 2], CurrentTime);
    XSync(d, False);
    auto after = platform::clipboard::change_count();
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(*after, *before + 1) << "change " << i;
  }
  XCloseDisplay(d);
  clear_clipboard();
}

// Putting the user's clipboard back after a grab never writes over a copy
// another application made meanwhile.
TEST(Selection, ARestoreLeavesAnotherApplicationsNewerCopy) {
  Editor e("Hello world");
  ClipFiles clip;
  clip.offer(e);
  auto snap = platform::clipboard::take();
  ASSERT_TRUE(snap && snap->whole);
  auto front = platform::focus::frontmost();
  ASSERT_TRUE(front && *front);
  ASSERT_TRUE(xclip_in("printf other | xclip -selection clipboard -i"));
  ASSERT_TRUE(platform::clipboard::restore(*snap, {}, (*front)->window));
  EXPECT_EQ(clip_bytes("UTF8_STRING"), "other");
  ASSERT_TRUE(platform::clipboard::restore(*snap));  // without a target: put back over anyone
  clip.expect_back();
}

// After a grab that copied nothing, the next copy is undone whoever made
// it (our keys may have reached another window); a copy the target makes
// after it already answered stays.
TEST(Selection, ACopyFollowingAGrabIsUndoneWhoeverMadeIt) {
  Desk k;
  Editor e("Hello world");
  e.cmd("primary off");
  ClipFiles clip;
  clip.offer(e);
  e.cmd("select 0 0");
  EXPECT_EQ(k.call("grab_selection", {{"fromClipboard", false}})["source"], "none");
  // xclip in the foreground, so its end is seen: it ends once it loses the
  // clipboard, which the guard takes back at once (too soon for xclip_in to
  // see xclip own it). A guard that let the copy be would leave xclip
  // serving "other".
  const char* argv[] = {"sh", "-c", "printf other | exec xclip -quiet -selection clipboard -i >/dev/null 2>&1", nullptr};
  pid_t xclip = -1;
  ASSERT_EQ(posix_spawnp(&xclip, "sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  const bool lost = wait_until("xclip to lose the clipboard", [&] { return ::waitpid(xclip, nullptr, WNOHANG) == xclip; });
  if (!lost) {
    ::kill(xclip, SIGTERM);
    ::waitpid(xclip, nullptr, 0);
  }
  EXPECT_TRUE(lost);
  EXPECT_TRUE(wait_until("the saved clipboard to be put back over another's copy", [&] { return clip.is_back(); }));

  clip.offer(e);
  e.cmd("select 0 5");
  EXPECT_EQ(k.call("grab_selection", {{"fromClipboard", false}})["text"], "Hello");
  clip.expect_back();
  e.cmd("select 6 5");
  e.cmd("copy-delay 0");
  input_translate::record_frontmost_pid();
  size_t copied = e.copies();
  ASSERT_TRUE(input_translate::simulate_copy());  // the user copies in the editor a moment later
  ASSERT_TRUE(wait_until("the editor's copy", [&] { return e.copies() == copied + 1; }));
  ASSERT_TRUE(platform::clipboard::change_count());  // the service has seen the change (and kept away from it)
  EXPECT_EQ(clip_bytes("UTF8_STRING"), "world");
}

// xclip serves an image for any target it is asked for, text included.
TEST(Selection, AnImageAloneIsNoText) {
  Desk k;
  TempDir dir;
  auto png = (dir.path / "dot.png").string();
  ASSERT_EQ(std::system(("/usr/bin/convert -size 40x40 xc:red " + png).c_str()), 0);
  clear_clipboard();
  ASSERT_TRUE(xclip_in("xclip -selection clipboard -t image/png -i " + png));
  EXPECT_EQ(k.call("grab_selection", {{"fromClipboard", true}}),
            (Json{{"text", ""}, {"editable", "unknown"}, {"source", "clipboard"}}));
  EXPECT_EQ(k.call("copy_selected_text"), "error: clipboard: The clipboard holds no text");
}

// A window of a terminal's class gets its own copy keys, never Control+C,
// and no Control+Z.
TEST(Terminal, CopiesWithControlShiftCAndIsNeverSentControlZ) {
  Desk k;
  Editor e("Hello world");
  e.cmd("class gnome-terminal-server Gnome-terminal");
  e.cmd("primary off");
  clear_clipboard();
  e.cmd("select 0 5");
  EXPECT_EQ(k.call("grab_selection", {{"fromClipboard", false}}),
            (Json{{"text", "Hello"}, {"editable", "unknown"}, {"source", "copy"}}));
  ASSERT_EQ(k.call("trigger_input_translate", {{"text", "Hello"}}), nullptr);
  EXPECT_EQ(k.call("replace_selection", {{"text", "Xin chào"}}), nullptr);
  EXPECT_TRUE(e.text_becomes("Xin chào world")) << e.text();
  EXPECT_EQ(k.call("undo_replace"), "error: A terminal has no undo: no keys were sent (Control+Z would stop its program)");
  e.cmd("sync");  // every key sent before the answer has reached the editor
  EXPECT_EQ(e.keys(), "ctrl+shift+c\nctrl+shift+v\n");
  EXPECT_EQ(e.text(), "Xin chào world");
}

}  // namespace
