#include "host/events.h"

#include <gtest/gtest.h>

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
