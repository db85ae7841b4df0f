// The reminders store and its scheduler, each test in a process of its own
// (the store starts once per process).
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "assistant/reminders.h"
#include "phrasings.h"
#include "test_support.h"
#include "util/files.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {
// Drives the reminders store through its public calls and watches it through the app events it
// sends, the JSON file in a temporary data folder and a stub notification service on a private
// bus. The scheduler works on a thread of its own, so the tests wait on condition variables or on
// that thread's state instead of sleeping for a fixed time. Adding and cancelling are refused
// until start_for_app has run, while the file tests call load_file and save_file directly. The
// clock is shared by the whole process, so a test that replaces it puts the real one back.
int64_t unix_now() { return duration_cast<seconds>(reminders::clock_now().time_since_epoch()).count(); }

// Collects events in order of arrival. A name and its payload are pushed under one lock, so the
// same index in both vectors belongs to the same event.
struct Events {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> names;
  std::vector<util::Json> payloads;
  void add(std::string name, util::Json payload) {
    std::lock_guard lk(m);
    names.push_back(std::move(name));
    payloads.push_back(std::move(payload));
    cv.notify_all();
  }
  bool wait_for_count(size_t n, seconds limit) {
    std::unique_lock lk(m);
    // The condition is tested before the first wait, so events that came earlier count, and extra
    // ones do no harm. The result is false when the limit runs out first.
    return cv.wait_for(lk, limit, [&] { return names.size() >= n; });
  }
};

// SetUp prepares the environment but leaves start_for_app to each test, so a test can check the
// store before it starts or put a file in place for it to read. The zone is fixed because phrases
// such as "8h tối" are read as local time.
struct RemindersApp : ::testing::Test {
  TempDir t;
  host::AppHandle app;
  Events events;
  fs::path file() const { return t.path / "parlavo" / "reminders.json"; }
  void SetUp() override {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");  // notifications go to the log, never to a desktop
    ::setenv("XDG_DATA_HOME", t.path.c_str(), 1);
    ::setenv("TZ", "Asia/Ho_Chi_Minh", 1);
    // The lambda keeps a copy of the pointer to a string literal, so the name stays valid after
    // the loop has ended.
    for (const char* name : {"reminder-fired", "reminder-changed"})
      app.listen_any(name, [this, name](const std::string& payload) { events.add(name, util::Json::parse(payload)); });
  }
};
}  // namespace

// Both reminders are added once the scheduler is already in its long wait. If adding did not wake
// it, the events could take up to 60 s and miss the 6 s limit below.
TEST_F(RemindersApp, FiresWhileTheSchedulerSleepsInOrder) {
  reminders::start_for_app(app);
  ASSERT_TRUE(wait_until("the scheduler to sleep in its 60 s wait", [] { return thread_state("reminders") == 'S'; }));
  int64_t due = unix_now() + 2;
  auto a = reminders::add_at("  Gọi mẹ ", "2 giây nữa", due, "vi");
  ASSERT_TRUE(a) << a.error();
  auto b = reminders::add_at("Call home", "in 2 seconds", due, "en");
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(a->text, "Gọi mẹ");
  EXPECT_EQ(a->status, "pending");
  EXPECT_NE(a->id, b->id);

  // Two events for each reminder: the one that fired, then the change of the list.
  ASSERT_TRUE(events.wait_for_count(4, seconds(6)));
  EXPECT_EQ(events.names, (std::vector<std::string>{"reminder-fired", "reminder-changed", "reminder-fired",
                                                    "reminder-changed"}));
  EXPECT_EQ(events.payloads[0]["id"], a->id);
  EXPECT_EQ(events.payloads[0]["status"], "fired");
  EXPECT_EQ(events.payloads[0]["firedAt"], events.payloads[2]["firedAt"]);  // one pass
  EXPECT_GE(events.payloads[0]["firedAt"].get<int64_t>(), due);
  EXPECT_TRUE(events.payloads[1].is_null());
  EXPECT_EQ(events.payloads[2]["id"], b->id);

  // The title follows the language stored with the reminder, not one setting for the whole app.
  EXPECT_EQ(reminders::notice(*a).first, "Nhắc việc");
  EXPECT_EQ(reminders::notice(*b).first, "Reminder");
  EXPECT_EQ(reminders::notice(*a).second, "Gọi mẹ");

  // A restart reads the same list back.
  auto stored = reminders::load_file(file());
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].status, "fired");
  // The event carries the stored reminder plus "late". With that key erased the two dumps must
  // match, so listeners and the file agree on every other field, firedAt included.
  util::Json fired = events.payloads[2];
  EXPECT_EQ(fired["late"], false);
  fired.erase("late");
  EXPECT_EQ(util::dump_json(to_json(stored[1])), util::dump_json(fired));
}

// Order matters here: the checks near the end count on exactly three adds having succeeded, and on
// the refused ones having left nothing in the list.
TEST_F(RemindersApp, CommandsAddCancelAndList) {
  EXPECT_EQ(reminders::add_at("x", "", unix_now() + 60, "en").error(), "Reminders aren't ready yet");
  EXPECT_EQ(reminders::cancel("r1").error(), "Reminders aren't ready yet");
  EXPECT_TRUE(reminders::list().empty());
  reminders::start_for_app(app);

  // With no language given the result is "en", though the text is Vietnamese. The request words
  // are cut and the first letter is raised, so "nhắc tôi gọi mẹ" becomes "Gọi mẹ".
  auto later = reminders::reminder_add("nhắc tôi gọi mẹ", "ngày mai lúc 9h", std::nullopt);
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(later->text, "Gọi mẹ");
  EXPECT_EQ(later->lang, "en");
  EXPECT_EQ(later->when_text, "ngày mai lúc 9h");
  // A blank `when` makes the text the source of the time. The request words, the time phrase and
  // the closing "nhé" are then all cut, leaving "Nộp báo cáo".
  auto from_text = reminders::reminder_add("Nhắc tôi nộp báo cáo lúc 8h tối nhé", "  ", "vi");
  ASSERT_TRUE(from_text) << from_text.error();
  EXPECT_EQ(from_text->text, "Nộp báo cáo");
  // A `when` made of digits is taken as unix seconds and must come back as the same due time.
  int64_t soon = unix_now() + 30;
  auto numeric = reminders::reminder_add("uống thuốc", std::to_string(soon), "vi");
  ASSERT_TRUE(numeric);
  EXPECT_EQ(numeric->due, soon);
  EXPECT_EQ(numeric->text, "Uống thuốc");

  EXPECT_EQ(reminders::reminder_add("x", std::to_string(unix_now() - 5), std::nullopt).error(),
            "That time has already passed.");
  // The message quotes what was searched for a time, with the outer spaces trimmed: the text when
  // `when` is blank, otherwise `when` itself.
  EXPECT_EQ(reminders::reminder_add("  gọi mẹ ", " ", std::nullopt).error(),
            "I couldn't tell when \"gọi mẹ\" is. Try “in 30 minutes” or “tomorrow at 9am”.");
  EXPECT_EQ(reminders::reminder_add("x", " abc ", std::nullopt).error(),
            "I couldn't tell when \"abc\" is. Try “in 30 minutes” or “tomorrow at 9am”.");
  // The time is readable here, but nothing is left of the text once the request words are cut.
  EXPECT_EQ(reminders::reminder_add("nhắc tôi", "in 5 minutes", std::nullopt).error(), "What should I remind you about?");
  // A time understood but already gone is said to be gone.
  auto ten = system_clock::time_point(seconds(1741748400));  // Wed 2025-03-12 10:00 in Saigon
  // With the clock held at 10:00 on 12 March, "hôm nay 9h" is one hour gone and "12/3 lúc 8h", day
  // before month, is two hours gone. Neither may roll over to the next day or year.
  reminders::set_clock([ten] { return ten; });
  for (auto [text, when] : {std::pair{"gọi mẹ", "hôm nay 9h"}, {"gọi mẹ hôm nay lúc 9h", ""}, {"x", "12/3 lúc 8h"}})
    EXPECT_EQ(reminders::reminder_add(text, when, std::nullopt).error(), "That time has already passed.") << text << when;
  EXPECT_EQ(reminders::reminder_add("gọi mẹ", "whenever", std::nullopt).error(),
            "I couldn't tell when \"whenever\" is. Try “in 30 minutes” or “tomorrow at 9am”.");
  reminders::set_clock(nullptr);

  ASSERT_TRUE(reminders::cancel(later->id));
  EXPECT_EQ(reminders::cancel("r-none").error(), "No such reminder");
  auto all = reminders::list();
  ASSERT_EQ(all.size(), 3u);
  // Pending first, the earlier due time first.
  bool numeric_first = numeric->due <= from_text->due;
  EXPECT_EQ(all[0].id, numeric_first ? numeric->id : from_text->id);
  EXPECT_EQ(all[1].id, numeric_first ? from_text->id : numeric->id);
  EXPECT_EQ(all[2].status, "cancelled");
  ASSERT_TRUE(reminders::cancel(later->id));  // a final status stays
  EXPECT_EQ(reminders::list()[2].status, "cancelled");
  // The two sides read the clock separately and may fall on either side of a full second, hence
  // the tolerance of 1. A failed parse becomes 0 and misses by far.
  EXPECT_NEAR(double(reminders::reminder_parse("10 phút nữa").value_or(0)), double(unix_now() + 600), 1.0);
  EXPECT_FALSE(reminders::reminder_parse("whenever"));
}

// A refused write must leave the list in memory as it was. Otherwise the app would show a state
// that the file does not hold and that is gone after a restart.
TEST_F(RemindersApp, AFailedSaveChangesNothing) {
  reminders::start_for_app(app);
  auto kept = reminders::add_at("kept", "", unix_now() + 3600, "en");
  ASSERT_TRUE(kept);
  std::string before = util::read_file(file()).value();
  // A folder in the file's place: the write cannot happen; the file waits aside.
  fs::rename(file(), t.path / "parlavo" / "kept.json");
  // The rename above has to come first, since the folder can only be made once the name is free.
  fs::create_directories(file());
  auto lost = reminders::add_at("lost", "", unix_now() + 3600, "en");
  EXPECT_FALSE(lost);
  EXPECT_FALSE(reminders::cancel(kept->id));
  auto all = reminders::list();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].status, "pending");
  // remove takes away a folder only when it is empty, so this step also relies on the failed saves
  // having left nothing inside it.
  fs::remove(file());
  fs::rename(t.path / "parlavo" / "kept.json", file());
  EXPECT_EQ(util::read_file(file()).value(), before);
  // Once the file can be written again, the next save holds "kept" and "next"; the add that failed
  // does not come back.
  ASSERT_TRUE(reminders::add_at("next", "", unix_now() + 3600, "en"));
  EXPECT_EQ(reminders::load_file(file()).size(), 2u);
}

// Dropping happens as part of an add: "old" is already cancelled when the clock jumps 31 days, and
// adding "new" removes it. The pending reminder is older than "new" as well, but its status keeps
// it. The test shows only that 31 days is past the limit, not where the limit lies.
TEST_F(RemindersApp, OldDoneRemindersAreDroppedOnAdd) {
  reminders::start_for_app(app);
  auto old = reminders::add_at("old", "", unix_now() + 3600, "en");
  ASSERT_TRUE(old);
  ASSERT_TRUE(reminders::cancel(old->id));
  // Due after the jump below, so the scheduler, which sees the jumped clock
  // too, leaves it pending.
  auto pending = reminders::add_at("still pending", "", unix_now() + 32 * 86400, "en");
  // Taken once and captured, so the replaced clock stands still at 31 days ahead. unix_now reads
  // the same clock, which puts the due time of "new" 60 s after the jump and not in the past.
  auto real = system_clock::now();
  reminders::set_clock([real] { return real + hours(24 * 31); });
  ASSERT_TRUE(reminders::add_at("new", "", unix_now() + 60, "en"));
  reminders::set_clock(nullptr);
  std::vector<std::string> texts;
  for (auto& r : reminders::list()) texts.push_back(r.text);
  EXPECT_EQ(texts.size(), 2u);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "old"), 0);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "still pending"), 1);
}

// The cases are a due time of the wrong type, a cut-off array, an object in place of the array and
// a repeated key. One bad entry is enough to refuse the whole file. It is moved aside with its
// bytes unchanged, so a later save cannot overwrite what the user had.
TEST(RemindersFile, UnreadableFilesAreSetAside) {
  const char* cases[] = {R"([{"id":"r1","due":"soon"}])", R"([{"id":"r1"},)", R"({"id":"r1"})",
                         R"([{"id":"r1","id":"r2"}])"};
  for (const char* text : cases) {
    TempDir t;
    fs::path f = t.path / "reminders.json";
    std::ofstream(f) << text;
    EXPECT_TRUE(reminders::load_file(f).empty()) << text;
    EXPECT_FALSE(fs::exists(f)) << text;
    size_t aside = 0;
    for (auto& e : fs::directory_iterator(t.path)) {
      // The bool adds 0 or 1. The content check below covers each entry of the folder, so a stray
      // file with other bytes fails too.
      aside += e.path().filename().string().starts_with("reminders.json.bad-");
      EXPECT_EQ(util::read_file(e.path()).value(), text);
    }
    EXPECT_EQ(aside, 1u) << text;
  }
  TempDir t;
  // Missing fields and an unknown key are accepted, unlike a field of the wrong type. The absent
  // status loads as an empty string, which is not "pending".
  std::ofstream(t.path / "reminders.json") << R"([{"id":"r1","text":"a","extra":1}])";
  auto list = reminders::load_file(t.path / "reminders.json");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].status, "");  // never fires
  EXPECT_FALSE(list[0].fired_at);
  // An empty list is written as a valid JSON array, not as an empty file.
  ASSERT_TRUE(reminders::save_file(t.path / "reminders.json", {}));
  EXPECT_EQ(util::read_file(t.path / "reminders.json").value(), "[]");
}

// A reminder that came due while the app was closed is held until a window subscribes, and then
// fires marked as late. Firing it earlier would use it up with nobody there to see it.
TEST_F(RemindersApp, OverdueAtStartUpWaitsForAWindowAndFiresLate) {
  fs::create_directories(file().parent_path());
  int64_t now = unix_now();
  util::Json list = util::Json::array();
  list.push_back({{"id", "rlate"}, {"text", "Tưới cây"}, {"whenText", "9h"}, {"due", now - 3600}, {"created", now - 4000},
                  {"status", "pending"}, {"firedAt", nullptr}, {"lang", "vi"}});
  list.push_back({{"id", "rnext"}, {"text", "Later"}, {"whenText", "in an hour"}, {"due", now + 3600},
                  {"created", now - 4000}, {"status", "pending"}, {"firedAt", nullptr}, {"lang", "en"}});
  // The file must be complete before the store starts, since that is when the list is read.
  ASSERT_TRUE(util::write_atomic(file(), list.dump(), 0600));
  reminders::start_for_app(app);
  // Once the scheduler sleeps it has looked at the overdue reminder and held it.
  ASSERT_TRUE(wait_until("the scheduler to sleep", [] { return thread_state("reminders") == 'S'; }));
  {
    // The listener may be adding from another thread, so even a check that expects nothing takes
    // the lock.
    std::lock_guard lk(events.m);
    EXPECT_TRUE(events.names.empty()) << "fired before any window listened";
  }
  // Subscribing releases the held reminder. The event has to follow within 5 s, so it cannot be
  // left to the end of a full 60 s sleep.
  auto window = app.events().subscribe("pet");
  ASSERT_TRUE(events.wait_for_count(2, seconds(5)));
  EXPECT_EQ(events.names[0], "reminder-fired");
  EXPECT_EQ(events.payloads[0]["id"], "rlate");
  EXPECT_EQ(events.payloads[0]["late"], true);
  EXPECT_GE(events.payloads[0]["firedAt"].get<int64_t>(), now);
  auto all = reminders::list();
  ASSERT_EQ(all.size(), 2u);
  // "rnext" was second in the file but comes first here, because pending reminders are listed
  // ahead of fired ones.
  EXPECT_EQ(all[0].id, "rnext");
  EXPECT_EQ(all[0].status, "pending");
}

namespace {
// A private session bus (dbus-daemon on a socket of the test's own) with a
// notification service that records what it is asked to show.
struct NotificationBus {
  PrivateBus bus;
  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* conn = nullptr;
  guint object = 0;
  std::thread th;
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> shown;  // (app, summary, body)

  std::string address() const { return bus.address(); }

  // Connects, registers the object and takes the name, and starts the thread only if all of that
  // worked. The name is already owned when this returns true, so a call made right afterwards
  // finds the service.
  bool start() {
    if (!bus.started()) return false;
    ctx = g_main_context_new();
    loop = g_main_loop_new(ctx, false);
    // GDBus delivers calls to the context that is the thread's default when the object is
    // registered. Pushing ctx here sends them to the loop on `th` and keeps them off the main
    // context, which these tests do not run.
    g_main_context_push_thread_default(ctx);
    GError* err = nullptr;
    conn = g_dbus_connection_new_for_address_sync(
        address().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    // ok can be false with err still null, when the bus answers but does not make this connection
    // the owner of the name.
    bool ok = conn && serve(&err);
    g_main_context_pop_thread_default(ctx);
    if (err) {
      ADD_FAILURE() << err->message;
      g_error_free(err);
    }
    // The default context is set per thread, so the new thread pushes ctx for itself after the
    // starting thread has popped it.
    if (ok) th = std::thread([this] {
      g_main_context_push_thread_default(ctx);
      g_main_loop_run(loop);
      g_main_context_pop_thread_default(ctx);
    });
    return ok;
  }

  // The object is registered before the name is requested; the other way round, a client could
  // reach the name and find no object behind it.
  bool serve(GError** err) {
    static const char* xml =
        "<node><interface name='org.freedesktop.Notifications'>"
        "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
        "<arg type='u' direction='out'/></method>"
        "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
        "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
        "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
        "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
        "</interface></node>";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, err);
    if (!info) return false;
    // GDBus takes plain C function pointers, so the lambda captures nothing and gets the
    // NotificationBus as user data, which is the `this` given at registration.
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
           GDBusMethodInvocation* call, gpointer self) {
          auto* bus = static_cast<NotificationBus*>(self);
          std::string name = method;
          if (name == "Notify") {
            const char *app, *icon, *summary, *body;
            guint32 replaces;
            // "&s" borrows the string from params without a copy. The pointers are good only
            // during this call, and the push_back below copies them into strings.
            g_variant_get_child(params, 0, "&s", &app);
            g_variant_get_child(params, 1, "u", &replaces);
            g_variant_get_child(params, 2, "&s", &icon);
            g_variant_get_child(params, 3, "&s", &summary);
            g_variant_get_child(params, 4, "&s", &body);
            {
              // This runs on the service thread while a test may be reading `shown`. The entry is
              // stored before the reply is sent, so a caller that has its answer can count on it
              // being there.
              std::lock_guard lk(bus->m);
              bus->shown.push_back({app, summary, body});
            }
            bus->cv.notify_all();
            g_dbus_method_invocation_return_value(call, g_variant_new("(u)", 1u));
          } else if (name == "GetCapabilities") {
            // The reply must be a tuple matching the out arguments in the XML: the trailing comma
            // makes a tuple of one, and @as fixes the type of the array.
            g_dbus_method_invocation_return_value(call, g_variant_new_parsed("(@as ['body'],)"));
          } else if (name == "GetServerInformation") {
            g_dbus_method_invocation_return_value(call, g_variant_new("(ssss)", "test", "parlavo", "1", "1.2"));
          } else {
            // A null value is sent as an empty tuple, which fits CloseNotification because it
            // declares no out arguments.
            g_dbus_method_invocation_return_value(call, nullptr);
          }
        },
        nullptr, nullptr, {}};
    object = g_dbus_connection_register_object(conn, "/org/freedesktop/Notifications", info->interfaces[0], &vtable,
                                               this, nullptr, err);
    // The registration keeps its own reference to the interface description, so the parsed node
    // can be released whether or not it succeeded.
    g_dbus_node_info_unref(info);
    if (!object) return false;
    GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, err);
    if (!r) return false;
    guint32 reply = 0;
    g_variant_get(r, "(u)", &reply);
    g_variant_unref(r);
    return reply == 1;  // the primary owner
  }

  // Stops answering: later notifications find no service.
  void stop_service() {
    // The loop is stopped and its thread joined before the connection closes, so no handler is
    // running on it by then. The joinable and null checks allow a second call, which happens when
    // a test stops the service and the destructor does so again.
    if (th.joinable()) {
      g_main_loop_quit(loop);
      th.join();
    }
    if (conn) {
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
      conn = nullptr;
    }
  }

  bool wait_shown(size_t n) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, seconds(5), [&] { return shown.size() >= n; });
  }

  ~NotificationBus() {
    // Has to come first: the thread uses loop and ctx until it is joined.
    stop_service();
    if (loop) g_main_loop_unref(loop);
    if (ctx) g_main_context_unref(ctx);
  }
};
}  // namespace

TEST_F(RemindersApp, NotificationOnTheSessionBusThenWithoutAService) {
  NotificationBus bus;
  // The fixture removed the bus address, so the private bus must be up and its address set before
  // the store starts and sends a notification.
  ASSERT_TRUE(bus.start());
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  reminders::start_for_app(app);
  ASSERT_TRUE(reminders::add_at("Gọi mẹ", "1 giây nữa", unix_now() + 1, "vi"));
  ASSERT_TRUE(bus.wait_shown(1));
  {
    std::lock_guard lk(bus.m);
    EXPECT_EQ(bus.shown[0], (std::vector<std::string>{"Parlavo", "Nhắc việc", "Gọi mẹ"}));
  }
  // Both events of the first reminder are awaited before the service stops, so indexes 2 and 3
  // below belong to the second one.
  ASSERT_TRUE(events.wait_for_count(2, seconds(5)));
  EXPECT_EQ(events.names[0], "reminder-fired");

  // No one answers for notifications now: the events still come.
  bus.stop_service();
  ASSERT_TRUE(reminders::add_at("Call home", "in a second", unix_now() + 1, "en"));
  ASSERT_TRUE(events.wait_for_count(4, seconds(30)));
  EXPECT_EQ(events.names[2], "reminder-fired");
  EXPECT_EQ(events.payloads[2]["text"], "Call home");
  std::lock_guard lk(bus.m);
  // Still one entry: the second reminder fired without reaching the stub.
  EXPECT_EQ(bus.shown.size(), 1u);
}

// The table of everyday phrasings, each given as the whole request with no
// `when`: the time read from the text is one a person accepts, and a
// refusal is one of the two refusals. Each is cancelled at once, so the
// scheduler has nothing to fire as the clock jumps between references.
TEST_F(RemindersApp, PhrasingsTableThroughTheRequest) {
  reminders::start_for_app(app);
  const auto table = phrasings::load();
  // Comparing with an empty vector makes a failure print the malformed rows themselves, not just
  // their number.
  EXPECT_EQ(table.malformed, std::vector<std::string>{});
  const auto& rows = table.rows;
  ASSERT_GT(rows.size(), 900u) << "the table of phrasings did not load";
  for (const auto& r : rows) {
    // The clock must be set to the row's reference before the add, because the phrase is read
    // relative to it.
    phrasings::freeze(r);
    auto added = reminders::reminder_add(r.phrase, "", std::nullopt);
    // Stays empty when the request is refused, and the row then judges that refusal just as it
    // would judge a time.
    std::optional<int64_t> due;
    if (added) {
      due = added->due;
      ASSERT_TRUE(reminders::cancel(added->id));  // nothing left to fire once the clock is real again
    } else
      EXPECT_TRUE(added.error() == "That time has already passed." || added.error().starts_with("I couldn't tell when"))
          << r.phrase << ": " << added.error();
    EXPECT_TRUE(r.accepts(phrasings::reading(due, r.zone)))
        << r.zone << ' ' << r.reference << " \"" << r.phrase << "\": " << phrasings::reading(due, r.zone);
  }
  // At 02:20 in the second pass of the repeated autumn hour, 02:22 is two
  // minutes ahead, not an hour gone.
  ::setenv("TZ", "Europe/Berlin", 1);
  const auto second_pass = system_clock::time_point(seconds(1761441600));  // 2025-10-26 02:20 +01:00
  reminders::set_clock([second_pass] { return second_pass; });
  auto a = reminders::reminder_add("gọi mẹ", "lúc 2h22", std::nullopt);
  ASSERT_TRUE(a) << a.error();
  // 120 s after the frozen clock. Read as the first pass, 02:22 would be an hour earlier, at
  // 1761438120, and would be refused as already passed.
  EXPECT_EQ(a->due, 1761441720);
  ASSERT_TRUE(reminders::cancel(a->id));
  reminders::set_clock(nullptr);
  ::setenv("TZ", "Asia/Ho_Chi_Minh", 1);
}

// A file as this version writes it reads back whole and is written again
// byte for byte.
TEST(RemindersFile, TodaysFileReadsBackAndIsWrittenTheSame) {
  // The two entries cover firedAt as null and as a number, an empty whenText, a negative due time
  // and escaped quotes next to non-ASCII letters.
  const std::string kFile = R"([
  {
    "id": "r18c0a1",
    "text": "call Lan",
    "whenText": "in 5 minutes",
    "due": 1760000300,
    "created": 1760000000,
    "status": "pending",
    "firedAt": null,
    "lang": "en"
  },
  {
    "id": "r18c0a2",
    "text": "gọi mẹ \"now\"",
    "whenText": "",
    "due": -5,
    "created": 1760000001,
    "status": "fired",
    "firedAt": 1760000400,
    "lang": "vi"
  }
])";
  TempDir t;
  fs::path f = t.path / "reminders.json";
  std::ofstream(f) << kFile;
  auto list = reminders::load_file(f);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].when_text, "in 5 minutes");
  EXPECT_EQ(list[0].due, 1760000300);
  EXPECT_FALSE(list[0].fired_at);
  // The same letters as in the file, spelled as code points, so this also checks that loading
  // keeps the precomposed forms and undoes the escaped quotes.
  EXPECT_EQ(list[1].text, "g\u1ecdi m\u1eb9 \"now\"");
  EXPECT_EQ(list[1].due, -5);
  EXPECT_EQ(list[1].fired_at, 1760000400);
  EXPECT_EQ(list[1].lang, "vi");
  ASSERT_TRUE(reminders::save_file(f, list));
  // Key order, the two-space indent, unescaped UTF-8 and the missing final newline all count here;
  // a change to any of them in save_file fails this comparison.
  EXPECT_EQ(util::read_file(f).value(), kFile);
}
