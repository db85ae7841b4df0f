// The platform layer's own X connections under the private Xvfb: a job
// given up on, and the time stamp a selection request is made with.
#include <gtest/gtest.h>

#include "x11_support.h"

#include <X11/Xatom.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/x11.h"

namespace {

using namespace std::chrono_literals;
namespace x11 = platform::x11;

// A job still queued when its caller stops waiting is dropped: a clear of
// the clipboard given up on never lands later over a newer copy.
TEST(X11Worker, AJobGivenUpOnNeverRunsLate) {
  auto w = x11::Worker::start("test-worker");
  ASSERT_TRUE(w) << w.error();
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> busy{false}, late{false};
  std::thread holder([&] {
    (void)(*w)->call<bool>(
        [&](x11::Conn&) -> Result<bool> {
          busy = true;
          released.wait();
          return true;
        },
        60s);
  });
  ASSERT_TRUE(wait_until("the worker to run the first job", [&] { return busy.load(); }));
  auto r = (*w)->call<bool>(
      [&](x11::Conn&) -> Result<bool> {
        late = true;
        return true;
      },
      50ms);
  EXPECT_FALSE(r);
  release.set_value();
  holder.join();
  auto after = (*w)->call<bool>([](x11::Conn&) -> Result<bool> { return true; }, 20s);  // the queue has moved on
  ASSERT_TRUE(after) << after.error();
  EXPECT_FALSE(late);
}

// A request that gave up before its time stamp came leaves that stamp
// queued; the next request must not use it. A time older than the owner's
// own is refused by the server, and a refusal reads as "no such data".
TEST(Selection, ARequestIsMadeWithItsOwnServerTime) {
  auto c = x11::open();
  ASSERT_TRUE(c) << c.error();
  Display* d = (*c)->get();
  x11::Window requestor = (*c)->requestor();
  XSync(d, False);
  // The stamp an earlier request would have got late: the same change to
  // the same window, made here by another client.
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  XChangeProperty(other, requestor, XInternAtom(other, "PARLAVO_TIME", False), XA_STRING, 8, PropModeAppend,
                  nullptr, 0);
  XSync(other, False);
  XCloseDisplay(other);
  XSync(d, False);  // it is in the queue now

  // An owner since after that stamp: the editor claims the clipboard at the
  // server's time of the claim, a millisecond on at least.
  std::this_thread::sleep_for(5ms);
  Editor e("Hello world");
  e.cmd("clip-own");
  auto r = x11::convert_selection(**c, (*c)->atom("CLIPBOARD"), (*c)->atom("TARGETS"), 5s, std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r) << "the request was refused";
}

}  // namespace
