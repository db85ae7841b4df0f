#include "library/commands.h"

#include "core/dispatcher.h"
#include "library/docs.h"
#include "util/tasks.h"

namespace library {

void register_commands(dispatch::Dispatcher& d) {
  using dispatch::Ctx;
  d.on("doc_open", [](Ctx&, std::string path) -> Result<docs::DocInfo> {
    return util::run_blocking([path = std::move(path)] { return docs::open(path); });
  });
  d.on("doc_open_url", [](Ctx&, std::string url) -> Result<docs::DocInfo> { return docs::open_url(url); });
  d.on("doc_close", [](Ctx&, uint64_t id) -> Status {
    docs::close(id);
    return Ok();
  });
  d.on("doc_save",
       [](Ctx&, uint64_t id, std::vector<std::string> translations, std::string out_path) -> Result<util::Json> {
         auto r = util::run_blocking([id, tr = std::move(translations), out_path = std::move(out_path)] {
           return docs::save(id, tr, out_path);
         });
         if (!r) return std::unexpected(std::move(r.error()));
         return util::Json(std::move(*r));
       });
}

}  // namespace library
