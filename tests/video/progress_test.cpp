/*
 * Checks saved playback positions, course progress and the evolve queue at two levels. The record
 * tests turn structs into JSON text and back with encode and decode, and pin the exact text and
 * error messages. The command tests call named commands through a VideoCommands fixture, which
 * stores such texts in database tables under a path or folder key, and they often look into or
 * write to those tables directly, so the stored bytes are checked as well as the answer. Commands
 * answer a failure as a string starting with "error: ", and the order of calls within a test
 * matters because each builds on the rows left before.
 */
#include "video/progress.h"

#include <gtest/gtest.h>

#include <limits>

#include "video/evolve.h"
#include "video_support.h"

namespace {

using util::Json;
using progress::CourseItemProgress;
using progress::EvolveItem;
using progress::VideoProgress;

// 2^64 - 1 has no exact double, so it shows up a reader or writer that passes integers through
// floating point. It is also the order value whose successor wraps to 0.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Completion turns on the watched share: 90 of 100 counts and 89.9 of 100 does not. A position
// past the end still counts, while a zero, negative or NaN duration gives no usable ratio and must
// come out as not completed.
TEST(ProgressRecords, Completion) {
  struct Case {
    double position, duration;
    bool completed;
  };
  for (auto c : {Case{90, 100, true}, Case{89.9, 100, false}, Case{5, 0, false}, Case{5, -1, false},
                 Case{150, 100, true}, Case{0, std::numeric_limits<double>::quiet_NaN(), false}}) {
    auto p = VideoProgress::make(c.position, c.duration);
    EXPECT_EQ(p.completed, c.completed) << c.position << "/" << c.duration;
    // The clock can tick between make and this second reading, hence the slack of 2. Converting to
    // double first keeps a small negative difference from wrapping as an unsigned one would.
    EXPECT_NEAR(double(p.last_watched), double(progress::save_time()), 2);
  }
}

// Whole strings are compared, so a changed key order, spelling or number format fails here even if
// the JSON means the same.
TEST(ProgressRecords, WritersKeepKeyOrder) {
  // Doubles keep a fraction even when whole (100 becomes 100.0), while the integer last_watched is
  // written as a bare 7.
  EXPECT_EQ(progress::encode(VideoProgress{12.5, 100, false, 7}),
            R"({"position":12.5,"duration":100.0,"completed":false,"last_watched":7})");
  EXPECT_EQ(progress::encode(progress::CourseProgress{3, {{"/c/a.mp4", true, 0.1}}, 9}),
            R"({"current_index":3,"items":[{"video_path":"/c/a.mp4","completed":true,"position":0.1}],"last_watched":9})");
  // Queue items spell the key videoPath, whereas course items use video_path; the two must not be
  // unified, or stored values would stop decoding.
  EXPECT_EQ(progress::encode(EvolveItem{"/v/a.mp4", "error", "translate", "boom", 4}),
            R"({"videoPath":"/v/a.mp4","status":"error","step":"translate","error":"boom","order":4})");
  // The shortest text that reads back to the same double.
  auto p = progress::decode<VideoProgress>(progress::encode(VideoProgress{0.1 + 0.2, 1e300, true, kMax}));
  ASSERT_TRUE(p);
  // The sum is 0.30000000000000004, not 0.3, so exact equality fails if the writer rounds to fewer
  // digits than the value needs.
  EXPECT_EQ(p->position, 0.1 + 0.2);
  EXPECT_EQ(p->last_watched, kMax);
}

// An item may be an object with keys in any order and unknown keys ignored, or an array with the
// values in field order. Rows that succeed must all describe path "a", order 1 and no error,
// because the loop checks those fixed values.
TEST(ProgressRecords, ReaderTable) {
  struct Case {
    const char* text;
    const char* error;  // a fragment of the message, or nullptr for success
  };
  // Only the object form may leave out error. The array form has no names to tell which value is
  // absent, so it needs exactly five elements, with null in the fourth place for no error.
  const Case cases[] = {
      {R"({"videoPath":"a","status":"done","step":"","order":1})", nullptr},                  // error absent: none
      {R"({"order":1,"extra":[1,2],"step":"","status":"done","videoPath":"a","error":null})", nullptr},
      {R"(["a","done","",null,1])", nullptr},
      {R"({"videoPath":"a","status":"done","step":"","error":null})", "missing field `order`"},
      {R"({"videoPath":"a","status":"done","step":"","order":1,"order":2})", "duplicate key `order`"},
      {R"(["a","done","",null])", "invalid length 4, expected struct EvolveItem with 5 elements"},
      {R"(["a","done","",null,1,2])", "struct EvolveItem with 5 elements"},
      {R"({"videoPath":"a","status":"done","step":"","order":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"videoPath":"a","status":"done","step":"","order":1.5})", "expected u64"},
      {R"({"videoPath":"a","status":"done","step":"","error":3,"order":1})", "invalid type: integer `3`"},
      {R"({"videoPath":"a","status":"done","step":"","order":1} x)", "line 1"},
      {R"("text")", "expected struct EvolveItem"},
  };
  for (const auto& c : cases) {
    auto r = progress::decode<EvolveItem>(c.text);
    if (!c.error) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(r->video_path, "a");
      EXPECT_EQ(r->order, 1u);
      // An absent error and an explicit null both end up as an empty optional.
      EXPECT_FALSE(r->error);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.text << " gave: " << r.error();
      EXPECT_NE(r.error().find("line 1"), std::string::npos) << r.error();
    }
  }
  // Trailing white space is fine.
  EXPECT_TRUE(progress::decode<EvolveItem>("[\"a\",\"done\",\"\",null,1]  \n"));

  // The array form is accepted on input only: encoding the decoded item gives the object form with
  // its keys.
  auto item = progress::decode<CourseItemProgress>(R"(["/c/a.mp4",true,2.5])");
  ASSERT_TRUE(item);
  EXPECT_EQ(progress::encode(*item), R"({"video_path":"/c/a.mp4","completed":true,"position":2.5})");
  EXPECT_NE(progress::decode<CourseItemProgress>(R"(["/c/a.mp4",true])").error().find(
                "struct CourseItemProgress with 3 elements"),
            std::string::npos);
  EXPECT_NE(progress::decode<VideoProgress>(R"([1,2,true])").error().find("struct VideoProgress with 4 elements"),
            std::string::npos);
  // The message names the struct that failed inside the list, CourseItemProgress, rather than the
  // CourseProgress around it.
  EXPECT_NE(progress::decode<progress::CourseProgress>(R"({"current_index":1,"items":[["p",false]],"last_watched":0})")
                .error()
                .find("struct CourseItemProgress with 3 elements"),
            std::string::npos);
}

// Stored values as this version writes them read back and are written
// again byte for byte.
TEST(ProgressRecords, TodaysStoredValuesReadBackTheSame) {
  const std::string video = R"({"position":61.25,"duration":3600.0,"completed":true,"last_watched":1765700000})";
  // The accented letter must stay as raw UTF-8 and 0.0 must keep its fraction; an escape sequence
  // or a plain 0 would break the byte comparison below.
  const std::string course =
      R"({"current_index":1,"items":[{"video_path":"/c/bài 1.mp4","completed":true,"position":0.0},)"
      R"({"video_path":"/c/b.mp4","completed":false,"position":12.5}],"last_watched":5})";
  // A missing error is stored as an explicit null, so the writer may not drop the key.
  const std::string evolve = R"({"videoPath":"/v/a.mp4","status":"queued","step":"","error":null,"order":3})";
  auto v = progress::decode<VideoProgress>(video);
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->position, 61.25);
  EXPECT_EQ(v->last_watched, 1765700000u);
  EXPECT_EQ(progress::encode(*v), video);
  auto c = progress::decode<progress::CourseProgress>(course);
  ASSERT_TRUE(c) << c.error();
  ASSERT_EQ(c->items.size(), 2u);
  EXPECT_EQ(c->items[0].video_path, "/c/bài 1.mp4");
  EXPECT_EQ(c->items[1].position, 12.5);
  EXPECT_EQ(progress::encode(*c), course);
  auto e = progress::decode<EvolveItem>(evolve);
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->status, "queued");
  EXPECT_EQ(e->order, 3u);
  EXPECT_EQ(progress::encode(*e), evolve);
}

// A path without a record answers null, and so does a successful save or clear; a failure would be
// a string and fail these comparisons.
TEST(ProgressCommands, VideoSaveGetClear) {
  VideoCommands c;
  EXPECT_EQ(c.call("get_video_progress", {{"path", "/v/a.mp4"}}), nullptr);
  EXPECT_EQ(c.call("save_video_progress", {{"path", "/v/a.mp4"}, {"position", 4}, {"duration", 100}}), nullptr);
  // The second save replaces the first under the same key. With 90 of 100 the record turns
  // completed, which 4 of 100 was not.
  EXPECT_EQ(c.call("save_video_progress", {{"path", "/v/a.mp4"}, {"position", 90}, {"duration", 100}}), nullptr);
  Json got = c.call("get_video_progress", {{"path", "/v/a.mp4"}});
  ASSERT_TRUE(got.is_object()) << got;
  EXPECT_EQ(got["completed"], true);
  EXPECT_EQ(got["position"], 90.0);
  std::vector<std::string> keys;
  for (auto& [k, v] : got.items()) keys.push_back(k);
  // The answer keeps the field order of the stored text, so the keys are collected in iteration
  // order and compared as a list.
  EXPECT_EQ(keys, (std::vector<std::string>{"position", "duration", "completed", "last_watched"}));
  // Another spelling of the same file is another record.
  EXPECT_EQ(c.call("get_video_progress", {{"path", "/v/./a.mp4"}}), nullptr);
  auto rows = c.db().scan("video_progress");
  ASSERT_TRUE(rows);
  // Two saves of one path leave one row, and looking up the other spelling adds none.
  EXPECT_EQ(rows->size(), 1u);

  // Clearing a path that has no record succeeds.
  EXPECT_EQ(c.call("clear_video_progress", {{"path", "/v/none.mp4"}}), nullptr);
  EXPECT_EQ(c.call("clear_video_progress", {{"path", "/v/a.mp4"}}), nullptr);
  EXPECT_EQ(c.call("get_video_progress", {{"path", "/v/a.mp4"}}), nullptr);
}

TEST(ProgressCommands, CorruptStoredValue) {
  VideoCommands c;
  // Written straight to the table because the save command could not produce it. The text is valid
  // JSON but lacks completed and last_watched; the error names the first one missing in field
  // order.
  ASSERT_TRUE(c.db().put("video_progress", "/v/bad.mp4", R"({"position":1,"duration":2})"));
  Json got = c.call("get_video_progress", {{"path", "/v/bad.mp4"}});
  EXPECT_TRUE(got.is_string() && got.get<std::string>().starts_with("error: missing field `completed`")) << got;
  // The entry stays; a save replaces it without reading it.
  EXPECT_TRUE(c.db().get("video_progress", "/v/bad.mp4").value());
  EXPECT_EQ(c.call("save_video_progress", {{"path", "/v/bad.mp4"}, {"position", 1}, {"duration", 0}}), nullptr);
  // The replacement was saved with duration 0, so it reads back normally and as not completed.
  EXPECT_EQ(c.call("get_video_progress", {{"path", "/v/bad.mp4"}})["completed"], false);
}

// Items arrive as JSON from the caller and pass through the same reader as stored values, so both
// the object and the array form are accepted here too.
TEST(ProgressCommands, CourseProgress) {
  VideoCommands c;
  // The first item has an unknown key and an integer position. It comes back without the key and
  // with 0.0, which shows that the parsed record is stored and not the caller's JSON.
  Json items = Json::array({{{"video_path", "/c/1.mp4"}, {"completed", false}, {"position", 0}, {"extra", 1}},
                            Json::array({"/c/2.mp4", true, 3.5})});
  // Index 7 lies beyond the two items and is still stored as given; the index is not checked
  // against the list.
  EXPECT_EQ(c.call("save_course_progress", {{"folder", "/c"}, {"currentIndex", 7}, {"items", items}}), nullptr);
  Json got = c.call("get_course_progress", {{"folder", "/c"}});
  EXPECT_EQ(got["current_index"], 7);
  EXPECT_EQ(util::dump_json(got["items"]),
            R"([{"video_path":"/c/1.mp4","completed":false,"position":0.0},{"video_path":"/c/2.mp4","completed":true,"position":3.5}])");

  // A malformed item is refused and nothing is stored.
  Json bad = Json::array({{{"video_path", "/c/1.mp4"}, {"completed", false}}});
  Json err = c.call("save_course_progress", {{"folder", "/d"}, {"currentIndex", 0}, {"items", bad}});
  // Argument errors carry the argument and command name in front of the reader's own message.
  EXPECT_EQ(err, "error: invalid args `items` for command `save_course_progress`: missing field `position`");
  EXPECT_EQ(c.call("get_course_progress", {{"folder", "/d"}}), nullptr);
}

TEST(ProgressCommands, EmptyHandleAndPoisonedLock) {
  VideoCommands c;
  (void)c.st->progress_db.lock()->take();
  // Taking the database out of its slot leaves the slot empty but usable, so each command must
  // report that state as an error. Only get_video_progress is given a path here.
  for (const char* name : {"get_video_progress", "evolve_get_queue", "evolve_clear_completed"}) {
    Json args = std::string(name) == "get_video_progress" ? Json{{"path", "/v"}} : Json::object();
    EXPECT_EQ(c.call(name, args), "error: progress_db not initialized") << name;
  }
  EXPECT_EQ(c.call("evolve_enqueue", {{"paths", {"a"}}}), "error: progress_db not initialized");

  // This slot is both empty and poisoned. The poison is what gets reported, so it is checked
  // before the missing database.
  util::Slot<kv::Database> slot;
  slot.lock()->poison();
  auto r = progress::with_db(slot, [](kv::Database&) -> Status { return Ok(); });
  EXPECT_EQ(r.error(), "poisoned lock: another task failed inside");
}

// Covers two kinds of trouble: a transaction whose body fails after its first put, and a database
// that has no tables yet.
TEST(ProgressCommands, FailedWriteLeavesTheStoreAsItWas) {
  VideoCommands c;
  ASSERT_TRUE(c.call("evolve_enqueue", {{"paths", {"a", "b"}}}).is_array());
  // A write that fails part-way (the second put) rolls back the first.
  auto s = progress::write_txn(c.db(), "evolve_queue", [&]() -> Status {
    // This put succeeds inside the transaction; the error returned after it is what makes
    // write_txn undo it.
    TRY_STATUS(c.db().put("evolve_queue", "a", "changed"));
    return Err("disk full");
  });
  // The body's error reaches the caller unchanged.
  EXPECT_EQ(s.error(), "disk full");
  EXPECT_NE(*c.db().get("evolve_queue", "a").value(), "changed");
  // Without its table (a start-up whose table creation failed), a read is the
  // database's error and the first write makes the table.
  auto bare = kv::Database::open(c.dir.path / "bare.sqlite");
  ASSERT_TRUE(bare);
  // From here on the fixture's commands run against the new, table-less database instead of the
  // one holding the queue.
  c.st->progress_db.lock()->put(std::make_shared<kv::Database>(std::move(*bare)));
  Json err = c.call("get_video_progress", {{"path", "/v"}});
  EXPECT_EQ(err, "error: no such table: video_progress");
  EXPECT_EQ(c.call("save_video_progress", {{"path", "/v"}, {"position", 1}, {"duration", 2}}), nullptr);
  EXPECT_EQ(c.call("get_video_progress", {{"path", "/v"}})["duration"], 2.0);
}

// Reduces a queue to [path, order] pairs in the order answered, so one string comparison checks
// both the sorting and the numbers.
Json orders(const Json& queue) {
  Json out = Json::array();
  for (auto& i : queue) out.push_back(Json::array({i["videoPath"], i["order"]}));
  return out;
}

TEST(EvolveQueue, EnqueueOrders) {
  VideoCommands c;
  // A repeated path keeps its last turn: a takes 0, b takes 1, then a is given 2. That leaves b at
  // 1 ahead of a at 2, and no item at 0.
  Json q = c.call("evolve_enqueue", {{"paths", {"a", "b", "a"}}});
  EXPECT_EQ(util::dump_json(orders(q)), R"([["b",1],["a",2]])");
  EXPECT_EQ(util::dump_json(q[0]), R"({"videoPath":"b","status":"pending","step":"","error":null,"order":1})");
  // Numbering goes on from the largest order in the queue, so 2 is followed by 3.
  q = c.call("evolve_enqueue", {{"paths", {"c"}}});
  EXPECT_EQ(util::dump_json(orders(q)), R"([["b",1],["a",2],["c",3]])");

  // An item at the largest order wraps to 0 and does not push new ones past it.
  EXPECT_EQ(c.call("evolve_set_status", {{"path", "z"}, {"status", "done"}, {"step", ""}, {"error", nullptr}}), nullptr);
  q = c.call("evolve_enqueue", {{"paths", {"d"}}});
  // Setting a status for the unknown path z created an item at the largest order. The next order
  // behaves as the largest of order + 1 over all items: c offers 4 and z wraps to 0, so d gets 4.
  EXPECT_EQ(util::dump_json(orders(q)), (R"([["b",1],["a",2],["c",3],["d",4],["z",)" + std::to_string(kMax) + "]]"));
}

TEST(EvolveQueue, OnlyTheLargestOrderWraps) {
  VideoCommands c;
  ASSERT_TRUE(c.db().put("evolve_queue", "m", progress::encode(EvolveItem{"m", "done", "", std::nullopt, kMax})));
  // Here m is the only item and its order + 1 wraps to 0, so n gets 0 and sorts ahead of it.
  Json q = c.call("evolve_enqueue", {{"paths", {"n"}}});
  EXPECT_EQ(util::dump_json(orders(q)), R"([["n",0],["m",18446744073709551615]])");
}

TEST(EvolveQueue, StatusClearReset) {
  VideoCommands c;
  // Gives the orders d 0, e 1, D 2, p 3, s 4 and x 5, which the checks below rely on. Paths
  // differing only in case are separate items.
  c.call("evolve_enqueue", {{"paths", {"d", "e", "D", "p", "s", "x"}}});
  auto set = [&](const char* path, const char* status, const char* step, Json error) {
    return c.call("evolve_set_status", {{"path", path}, {"status", status}, {"step", step}, {"error", error}});
  };
  EXPECT_EQ(set("d", "done", "", nullptr), nullptr);
  EXPECT_EQ(set("e", "error", "translate", "Server said no"), nullptr);
  // Capitalised on purpose: statuses are compared exactly, so "Done" is not a finished status when
  // the queue is cleared.
  EXPECT_EQ(set("D", "Done", "", nullptr), nullptr);
  EXPECT_EQ(set("p", "processing", "transcribe", nullptr), nullptr);
  EXPECT_EQ(set("s", "skipped", "", nullptr), nullptr);
  Json q = c.call("evolve_get_queue");
  EXPECT_EQ(q[1]["error"], "Server said no");
  EXPECT_EQ(q[1]["order"], 1);

  // Re-queueing keeps orders and resets what is not plainly pending.
  q = c.call("evolve_enqueue", {{"paths", {"e", "x"}}});
  // The failed item loses its step and error but keeps order 1, so it does not move to the end of
  // the queue.
  EXPECT_EQ(util::dump_json(q[1]), R"({"videoPath":"e","status":"pending","step":"","error":null,"order":1})");

  // Puts e back into a finished state, so that the clearing below has a failed item to remove.
  EXPECT_EQ(set("e", "error", "translate", "again"), nullptr);
  ASSERT_TRUE(c.db().put("evolve_queue", "junk", "not an item"));
  EXPECT_EQ(c.call("evolve_clear_completed"), nullptr);
  q = c.call("evolve_get_queue");
  // Clearing removes done, error and skipped, so d, e and s go. "Done", processing and pending
  // stay with their orders, and the undecodable row is left out of the listing.
  EXPECT_EQ(util::dump_json(orders(q)), R"([["D",2],["p",3],["x",5]])");
  EXPECT_TRUE(c.db().get("evolve_queue", "junk").value());

  // Reset applies whatever the status was, so D with "Done" and p with processing both return to
  // pending.
  q = c.call("evolve_reset_queue");
  for (auto& i : q) {
    EXPECT_EQ(i["status"], "pending");
    EXPECT_EQ(i["step"], "");
  }
  // Rows that cannot be decoded are passed over by clear and reset alike, and their bytes stay
  // untouched.
  EXPECT_EQ(*c.db().get("evolve_queue", "junk").value(), "not an item");
  // Enqueueing the undecodable entry's path replaces it.
  q = c.call("evolve_enqueue", {{"paths", {"junk"}}});
  EXPECT_EQ(q.back()["videoPath"], "junk");
  // The junk row had no readable order to keep, so it is numbered as new: the largest order is 5,
  // and 6 follows.
  EXPECT_EQ(q.back()["order"], 6);
}

// With equal orders the path decides, compared by byte value: B (0x42) comes before a (0x61) and b
// (0x62). A comparison that ignores case would put a first.
TEST(EvolveQueue, EqualOrdersByPathBytes) {
  VideoCommands c;
  for (const char* p : {"b", "B", "a"})
    ASSERT_TRUE(c.db().put("evolve_queue", p, progress::encode(EvolveItem{p, "pending", "", std::nullopt, 3})));
  EXPECT_EQ(util::dump_json(orders(c.call("evolve_get_queue"))), R"([["B",3],["a",3],["b",3]])");
}

}  // namespace
