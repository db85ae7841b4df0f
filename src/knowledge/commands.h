// The knowledge commands of the dispatcher.
#pragma once

#include <string>

#include "knowledge/lookup.h"
#include "knowledge/records.h"
#include "util/result.h"

namespace dispatch { class Dispatcher; }

namespace knowledge {

// The handlers added here share one queue, so commands sent through `d` take effect in the order
// they came.
void register_commands(dispatch::Dispatcher& d);

namespace cmd {
// Does its work in the caller's thread, outside that queue, so it is not ordered against commands
// still waiting there.
Lookup knowledge_lookup(const std::string& text, const std::string& source_lang, const std::string& target_lang,
                        const std::string& domain);
// Returns only after the store has been written.
Result<uint64_t> knowledge_import_terms(const std::string& text, const std::string& source_lang,
                                        const std::string& target_lang, const std::string& domain);
Result<TmEntry> knowledge_record_correction(const std::string& source, const std::string& machine,
                                            const std::string& corrected, const std::string& source_lang,
                                            const std::string& target_lang, const std::string& domain);
}  // namespace cmd

}  // namespace knowledge
