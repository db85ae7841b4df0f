#include "host/events.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "util/json.h"

using namespace std::chrono_literals;

TEST(Events, NamesAndWindowTargets) {
  EXPECT_TRUE(host::valid_event_name("mesh-status"));
  EXPECT_TRUE(host::valid_event_name("a/b:c_d"));
  EXPECT_FALSE(host::valid_event_name(""));
  EXPECT_FALSE(host::valid_event_name("bad name"));

  host::EventBus bus;
  auto main = bus.subscribe(std::string("main"));
  auto pet = bus.subscribe(std::string("pet"));
  auto all = bus.subscribe(std::nullopt);
  std::string heard;
  bus.listen("quick-action", [&](const std::string& p) { heard = p; });

  ASSERT_TRUE(bus.publish({"quick-action", R"({"action":"ocr"})", std::string("main")}));
  ASSERT_TRUE(bus.publish({"ui-language", R"("vi")", std::nullopt}));
  EXPECT_FALSE(bus.publish({"no spaces", "null", std::nullopt}));

  EXPECT_EQ(heard, R"({"action":"ocr"})");
  EXPECT_EQ(main->next(10ms)->name, "quick-action");
  EXPECT_EQ(main->next(10ms)->name, "ui-language");
  EXPECT_EQ(pet->next(10ms)->name, "ui-language");
  EXPECT_FALSE(pet->next(10ms));
  EXPECT_EQ(all->next(10ms)->name, "quick-action");
}

// A window that does not read keeps at most the byte budget: its oldest
// events go, it is told how many before the next one it gets, and every
// reader shares one formatted copy of an event.
TEST(Events, ReadersThatFallBehindLoseTheOldestAndAreTold) {
  host::EventBus bus;
  auto slow = bus.subscribe(std::string("main"));
  auto other = bus.subscribe(std::nullopt);
  const std::string pad(100000, 'x');
  const int n = 100;  // 10 MB, past the 4 MiB budget
  for (int i = 0; i < n; ++i)
    ASSERT_TRUE(bus.publish({"seq", fmt::format(R"({{"i":{},"pad":"{}"}})", i, pad), std::nullopt}));

  auto a = slow->take();
  auto b = other->take();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->event.name, "events-dropped");
  auto dropped = util::parse_json(a->event.payload);
  ASSERT_TRUE(dropped);
  const int lost = (*dropped)["count"].get<int>();
  EXPECT_GT(lost, 50);
  EXPECT_EQ(a->wire, fmt::format("event: events-dropped\ndata: {{\"count\":{}}}\n\n", lost));
  int next = lost;
  size_t bytes = 0;
  const host::StreamedEvent* first_kept = nullptr;
  while (auto e = slow->take()) {
    if (!first_kept) first_kept = e.get();
    EXPECT_EQ(e->wire, fmt::format("event: seq\ndata: {{\"i\":{},\"pad\":\"{}\"}}\n\n", next, pad));
    ++next;
    bytes += e->wire.size() + e->event.payload.size();
  }
  EXPECT_EQ(next, n);
  EXPECT_LE(bytes, host::kMaxQueuedBytes);
  // The other reader's copy of the same event is the same bytes.
  auto same = other->take();
  while (same && same.get() != first_kept) same = other->take();
  EXPECT_TRUE(same);

  // One event larger than the whole budget still goes, alone.
  const std::string huge(host::kMaxQueuedBytes + 1, 'y');
  ASSERT_TRUE(bus.publish({"big", "\"" + huge + "\"", std::nullopt}));
  auto big = slow->take();
  ASSERT_TRUE(big);
  EXPECT_EQ(big->event.name, "big");
  EXPECT_FALSE(slow->take());
}
