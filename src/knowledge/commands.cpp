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

void register_commands(dispatch::Dispatcher& d) {
  using dispatch::Ctx;
  using util::Json;
  d.on("knowledge_delete", [](Ctx&, std::string kind, std::string id) -> Status { return delete_record(kind, id); });
  d.on("knowledge_import_terms",
       [](Ctx&, std::string text, std::string sl, std::string tl, std::string domain) -> Result<Json> {
         return Json(TRY(cmd::knowledge_import_terms(text, sl, tl, domain)));
       });
  d.on("knowledge_lookup", [](Ctx&, std::string text, std::string sl, std::string tl, std::string domain) -> Result<Json> {
    return to_json(cmd::knowledge_lookup(text, sl, tl, domain));
  });
  d.on("knowledge_record_correction",
       [](Ctx&, std::string source, std::string machine, std::string corrected, std::string sl, std::string tl,
          std::string domain) -> Result<TmEntry> {
         return cmd::knowledge_record_correction(source, machine, corrected, sl, tl, domain);
       });
  d.on("knowledge_record_mistake", [](Ctx&, Mistake m) -> Result<Mistake> { return record_mistake(std::move(m)); });
  d.on("knowledge_review_mistake",
       [](Ctx&, std::string id, bool remembered) -> Status { return review_mistake(id, remembered); });
  d.on("knowledge_snapshot", [](Ctx&) -> Result<Json> { return to_json(snapshot()); });
  d.on("knowledge_upsert_domain", [](Ctx&, Domain dm) -> Result<Domain> { return upsert_domain(std::move(dm)); });
  d.on("knowledge_upsert_memory", [](Ctx&, Memory m) -> Result<Memory> { return upsert_memory(std::move(m)); });
  d.on("knowledge_upsert_term", [](Ctx&, Term t) -> Result<Term> { return upsert_term(std::move(t)); });
}

}  // namespace knowledge
