/*
 * Ties the knowledge command names to the functions that read and edit the store, and moves their
 * work off the calling thread. Each handler takes its decoded arguments, moves them into a closure
 * and puts that on one shared queue. Reads go through the same queue as edits, so a lookup sees
 * the edits sent before it. The functions in `cmd` do the same work directly, and some of the
 * handlers call them.
 */
#include "knowledge/commands.h"

#include "core/dispatcher.h"
#include "knowledge/edits.h"
#include "knowledge/records.h"

namespace knowledge {

namespace cmd {
Lookup knowledge_lookup(const std::string& text, const std::string& source_lang, const std::string& target_lang,
                        const std::string& domain) {
  return lookup(text, source_lang, target_lang, domain);
}
Result<uint64_t> knowledge_import_terms(const std::string& text, const std::string& source_lang,
                                        const std::string& target_lang, const std::string& domain) {
  return import_terms(text, source_lang, target_lang, domain);
}
Result<TmEntry> knowledge_record_correction(const std::string& source, const std::string& machine,
                                            const std::string& corrected, const std::string& source_lang,
                                            const std::string& target_lang, const std::string& domain) {
  return record_correction(source, machine, corrected, source_lang, target_lang, domain);
}
}  // namespace cmd

namespace {

// Every knowledge command is answered at once by the table, but its work
// runs on the blocking pool, one at a time in the order the commands came:
// a store of half a million records takes seconds to copy, write or index,
// and the main thread must not wait for that. Commands waiting their turn
// are entries of the queue, not threads.
util::Strand& queue() {
  // Built on first use and shared by all handlers; a second strand would lose the order between
  // commands.
  static util::Strand q(util::blocking_pool());
  return q;
}

// `work` may run after the handler has returned, so it must own everything it uses. That is why
// the handlers move their arguments into the closure and capture nothing by reference.
template <class F>
Status in_order(dispatch::Ctx& c, F work) {
  return dispatch::defer_in_order(c, queue(), std::move(work));
}

}  // namespace

void register_commands(dispatch::Dispatcher& d) {
  using dispatch::Ctx;
  using util::Json;
  // The lambda's parameter types say what the command takes. Several neighbours here are plain
  // strings, so swapping two of them, such as `sl` and `tl`, would still compile.
  d.on("knowledge_delete", [](Ctx& c, std::string kind, std::string id) {
    return in_order(c, [kind = std::move(kind), id = std::move(id)] { return delete_record(kind, id); });
  });
  d.on("knowledge_import_terms", [](Ctx& c, std::string text, std::string sl, std::string tl, std::string domain) {
    return in_order(c, [text = std::move(text), sl = std::move(sl), tl = std::move(tl), domain = std::move(domain)] {
      return cmd::knowledge_import_terms(text, sl, tl, domain);
    });
  });
  d.on("knowledge_lookup", [](Ctx& c, std::string text, std::string sl, std::string tl, std::string domain) {
    return in_order(c, [text = std::move(text), sl = std::move(sl), tl = std::move(tl), domain = std::move(domain)] {
      // A lookup answers a plain value, not a Result, so it is wrapped here to give the queue a
      // Result like the other commands.
      return Result<Json>(to_json(cmd::knowledge_lookup(text, sl, tl, domain)));
    });
  });
  d.on("knowledge_record_correction", [](Ctx& c, std::string source, std::string machine, std::string corrected,
                                         std::string sl, std::string tl, std::string domain) {
    return in_order(c, [source = std::move(source), machine = std::move(machine), corrected = std::move(corrected),
                        sl = std::move(sl), tl = std::move(tl), domain = std::move(domain)] {
      return cmd::knowledge_record_correction(source, machine, corrected, sl, tl, domain);
    });
  });
  d.on("knowledge_record_mistake", [](Ctx& c, Mistake m) {
    // `mutable` lets the closure move its record out; in a const closure std::move would only copy
    // it. The closure can therefore be run just once.
    return in_order(c, [m = std::move(m)]() mutable { return record_mistake(std::move(m)); });
  });
  d.on("knowledge_review_mistake", [](Ctx& c, std::string id, bool remembered) {
    return in_order(c, [id = std::move(id), remembered] { return review_mistake(id, remembered); });
  });
  // Both the copy of the store and its conversion to JSON happen on the queue, not in the handler.
  d.on("knowledge_snapshot", [](Ctx& c) { return in_order(c, [] { return Result<Json>(to_json(snapshot())); }); });
  d.on("knowledge_upsert_domain", [](Ctx& c, Domain dm) {
    return in_order(c, [dm = std::move(dm)]() mutable { return upsert_domain(std::move(dm)); });
  });
  d.on("knowledge_upsert_memory", [](Ctx& c, Memory m) {
    return in_order(c, [m = std::move(m)]() mutable { return upsert_memory(std::move(m)); });
  });
  d.on("knowledge_upsert_term", [](Ctx& c, Term t) {
    return in_order(c, [t = std::move(t)]() mutable { return upsert_term(std::move(t)); });
  });
}

}  // namespace knowledge
