/*
 * Binds the video commands' names to handlers on a dispatcher and adapts their arguments to the
 * functions that do the work. Handlers for the progress database copy its slot and move their
 * arguments into a closure that runs on one shared ordered queue, so a save followed by a get of
 * the same key finds the save. The folder scan and the sample copy are deferred outside that
 * queue. Of the streaming commands, some wait for a blocking task's result and the rest run right
 * in the handler, as transcription does.
 */
#include "video/commands.h"

#include "core/dispatcher.h"
#include "video/course_scan.h"
#include "video/evolve.h"
#include "video/fmp4_mux.h"
#include "video/progress.h"
#include "video/samples.h"
#include "video/streaming.h"
#include "video/transcribe.h"
#include "translate/local.h"
#include "host/paths.h"
#include "util/tasks.h"

namespace video {

namespace {

using dispatch::Ctx;
using util::Json;

// Keeps the order it is given, so a sorted queue arrives sorted; an empty queue gives an empty
// array, not null.
Json queue_json(const std::vector<progress::EvolveItem>& items) {
  Json a = Json::array();
  for (const auto& i : items) a.push_back(progress::to_json(i));
  return a;
}

// A stored record as JSON, null when the key has none.
template <class T>
Result<Json> get_record(const util::Slot<kv::Database>& slot, std::string_view table, const std::string& key) {
  return progress::with_db(slot, [&](kv::Database& db) -> Result<Json> {
    auto stored = TRY(progress::read_one(db, table, key));
    if (!stored) return Json(nullptr);
    // A record that is there but does not decode is an error, unlike a missing one: TRY leaves
    // with the decode's failure, so a damaged record is never mistaken for null.
    return progress::to_json(TRY(progress::decode<T>(*stored)));
  });
}

// The value comes already encoded, so the record's type is the caller's concern and one function
// serves both the video and the course table.
Status put_record(const util::Slot<kv::Database>& slot, std::string_view table, const std::string& key,
                  const std::string& value) {
  // The nested lambdas may capture by reference because with_db hands back the callback's result,
  // so they have finished before put_record returns.
  return progress::with_db(slot, [&](kv::Database& db) {
    return progress::write_txn(db, table, [&] { return db.put(table, key, value); });
  });
}

// The progress commands are at-once commands, but their database work runs
// off the main thread: another process holding the file's lock must not
// hold up every other command for the busy timeout. One queue keeps them in
// the order they came, as if they still ran there.
util::Strand& progress_queue() {
  // Built at first use, and only once even when threads race for it. Progress and evolve commands
  // share this one object, which keeps their order relative to each other as well.
  static util::Strand q(util::blocking_pool());
  return q;
}

// The work runs after the handler has returned, so the closure must own what it uses: callers move
// their arguments in and copy the database slot instead of capturing by reference.
template <class F>
Status off_main_in_order(Ctx& c, F work) {
  return dispatch::defer_in_order(c, progress_queue(), std::move(work));
}

// Video records are keyed by the file's path and course records by the folder's path. Each handler
// only packs a closure; a database error therefore comes from the closure, not from the handler's
// own lines.
void register_progress(dispatch::Dispatcher& d) {
  d.on("save_video_progress", [](Ctx& c, std::string path, double position, double duration) -> Status {
    // The slot is captured by copy and c not at all, since c is a reference to the handler's
    // context and may be gone when the closure runs.
    return off_main_in_order(c, [db = c.state.progress_db, path = std::move(path), position, duration] {
      return put_record(db, progress::kVideoTable, path, progress::encode(progress::VideoProgress::make(position, duration)));
    });
  });
  d.on("get_video_progress", [](Ctx& c, std::string path) -> Status {
    return off_main_in_order(c, [db = c.state.progress_db, path = std::move(path)] {
      return get_record<progress::VideoProgress>(db, progress::kVideoTable, path);
    });
  });
  d.on("clear_video_progress", [](Ctx& c, std::string path) -> Status {
    return off_main_in_order(c, [db = c.state.progress_db, path = std::move(path)] {
      // The parameter kv hides the namespace of the same name inside this lambda, so no kv:: type
      // can be named in its body.
      return progress::with_db(db, [&](kv::Database& kv) {
        return progress::write_txn(kv, progress::kVideoTable, [&] { return kv.remove(progress::kVideoTable, path); });
      });
    });
  });
  d.on("save_course_progress",
       [](Ctx& c, std::string folder, uint64_t current_index, std::vector<progress::CourseItemProgress> items) -> Status {
         // The save time is taken when the command is handled, not when the queue reaches it, so a
         // wait behind other work does not make the record look newer.
         progress::CourseProgress p{current_index, std::move(items), progress::save_time()};
         // Encoded while the capture is built, so the closure carries the finished text and not
         // the list of items.
         return off_main_in_order(c, [db = c.state.progress_db, folder = std::move(folder), text = progress::encode(p)] {
           return put_record(db, progress::kCourseTable, folder, text);
         });
       });
  d.on("get_course_progress", [](Ctx& c, std::string folder) -> Status {
    return off_main_in_order(c, [db = c.state.progress_db, folder = std::move(folder)] {
      return get_record<progress::CourseProgress>(db, progress::kCourseTable, folder);
    });
  });
}

// The evolve queue lives in the progress store: its commands wait in that
// store's queue like the progress commands.
void register_evolve(dispatch::Dispatcher& d) {
  // The commands that read, enqueue or reset answer the whole sorted queue; setting a status and
  // clearing completed items answer only success or an error, so a caller that wants the new queue
  // asks for it afterwards.
  d.on("evolve_get_queue", [](Ctx& c) {
    return off_main_in_order(c, [db = c.state.progress_db] {
      // The return type is spelled out because the lambda ends in a plain Json while TRY may leave
      // with an error.
      return progress::with_db(db, [](kv::Database& kv) -> Result<Json> {
        return queue_json(TRY(commands::evolve_queue_sorted(kv)));
      });
    });
  });
  d.on("evolve_enqueue", [](Ctx& c, std::vector<std::string> paths) {
    return off_main_in_order(c, [db = c.state.progress_db, paths = std::move(paths)] {
      return progress::with_db(db, [&](kv::Database& kv) -> Result<Json> {
        return queue_json(TRY(commands::evolve_enqueue(kv, paths)));
      });
    });
  });
  d.on("evolve_set_status",
       [](Ctx& c, std::string path, std::string status, std::string step, std::optional<std::string> error) {
         // An absent error stays an empty optional all the way to the stored item, which is how an
         // earlier error text is cleared.
         return off_main_in_order(c, [db = c.state.progress_db, path = std::move(path), status = std::move(status),
                                      step = std::move(step), error = std::move(error)] {
           return progress::with_db(db, [&](kv::Database& kv) {
             return commands::evolve_set_status(kv, path, status, step, error);
           });
         });
       });
  d.on("evolve_clear_completed", [](Ctx& c) {
    return off_main_in_order(c, [db = c.state.progress_db] {
      return progress::with_db(db, [](kv::Database& kv) { return commands::evolve_clear_completed(kv); });
    });
  });
  d.on("evolve_reset_queue", [](Ctx& c) {
    return off_main_in_order(c, [db = c.state.progress_db] {
      return progress::with_db(db, [](kv::Database& kv) -> Result<Json> {
        return queue_json(TRY(commands::evolve_reset_queue(kv)));
      });
    });
  });
}

void register_files(dispatch::Dispatcher& d) {
  // The walk and the first copies can take a while: off the main thread.
  d.on("scan_folder_for_course", [](Ctx& c, std::string folder_path) -> Status {
    // Handed to c.defer and not to the progress queue, so a long walk does not hold back the
    // progress commands waiting there.
    c.defer([folder_path = std::move(folder_path)]() -> Result<dispatch::Answer> {
      auto items = TRY(commands::scan_folder_for_course(folder_path));
      return dispatch::Answer::of_json(commands::to_json(items));
    });
    return Ok();
  });
  d.on("sample_path", [](Ctx& c, std::string name) -> Status {
    c.defer([app = c.app, name = std::move(name)]() -> Result<dispatch::Answer> {
      auto res = app.resource_dir();
      auto data = app.app_data_dir();
      // A failed directory lookup does not end the command here: it travels on as the error inside
      // source or target, and sample_path decides whether it needs that directory.
      Result<std::filesystem::path> source = res ? Result<std::filesystem::path>(*res / "samples") : res;
      Result<std::filesystem::path> target = data ? Result<std::filesystem::path>(*data / "samples") : data;
      return dispatch::Answer::of_json(Json(TRY(samples::sample_path(name, source, target))));
    });
    return Ok();
  });
}

// These handlers return their value directly instead of deferring. The ones using run_blocking
// move the file work elsewhere but still wait for its result.
void register_streaming(dispatch::Dispatcher& d) {
  d.on("prepare_fragmented_video", [](Ctx&, std::string path) -> Result<Json> {
    auto r = util::run_blocking(
        [path = std::move(path)]() -> Result<std::tuple<std::string, uint64_t, double>> {
          auto dir = host::temp_dir();
          if (!dir) return Err("create temp: {}", dir.error());
          return fmp4_mux::prepare_fragmented_video(path, *dir);
        },
        "Remux task: ");
    // The error is moved into a new Result because the task's value is a tuple and the command's
    // is a Json.
    if (!r) return std::unexpected(std::move(r.error()));
    // The names refer into the tuple held by r, without a copy. The answer is an array read by
    // position (path, size in bytes, duration in seconds), so the order is part of the contract.
    auto& [out, size, duration] = *r;
    return Json::array({out, size, duration});
  });
  d.on("get_fmp4_init_size", [](Ctx&, std::string path) -> Result<uint64_t> {
    return util::run_blocking([path = std::move(path)] { return streaming::get_fmp4_init_size(path); }, "");
  });
  d.on("find_fragment_offset", [](Ctx&, std::string path, uint64_t target) -> Result<uint64_t> {
    return util::run_blocking([path = std::move(path), target] { return streaming::find_fragment_offset(path, target); },
                              "");
  });
  d.on("read_video_chunk", [](Ctx&, std::string path, uint64_t offset, uint64_t length) -> Result<host::Bytes> {
    return host::Bytes{TRY(streaming::read_video_chunk(path, offset, length))};
  });
  d.on("get_file_size", [](Ctx&, std::string path) -> Result<uint64_t> { return streaming::get_file_size(path); });
  d.on("delete_temp_file", [](Ctx&, std::string path) -> Status {
    // The temp directory is looked up first; when that fails, the command ends with its error and
    // delete_temp_file is not called.
    return streaming::delete_temp_file(path, TRY(host::temp_dir()));
  });
}

void register_transcribe(dispatch::Dispatcher& d) {
  d.on("transcribe_video_qwen3_asr",
       [](Ctx& c, std::string video_path, std::optional<std::string> source_lang) -> Result<Json> {
         // This run's own cancel: cancel_translation raises it while the run
         // lives, but a cancel from before never reaches it, and starting it
         // leaves every other run's flag alone.
         commands::CancelTokens::Run run(commands::gguf_cancel_tokens());
         // Copied so that the progress callback holds its own handle. The result of emit is
         // dropped on purpose: a progress event that cannot be sent does not stop the
         // transcription.
         auto app = c.app;
         // run has to stay alive for the whole call, since its flag is what a cancel raises; being
         // a local declared first, it goes last.
         auto r = commands::transcribe_video(c.state, video_path, source_lang, run.shared_flag(),
                                             [app](const Json& payload) { (void)app.emit("transcribe_progress", payload); });
         if (!r) return std::unexpected(std::move(r.error()));
         return commands::to_json(*r);
       });
}

}  // namespace

// The groups bind distinct names, so their order here is free.
void register_commands(dispatch::Dispatcher& d) {
  register_progress(d);
  register_evolve(d);
  register_files(d);
  register_streaming(d);
  register_transcribe(d);
}

}  // namespace video
