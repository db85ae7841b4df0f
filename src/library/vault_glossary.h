// Glossary notes of a vault: the front-matter properties of a note, the
// test that makes a note a glossary, and the terms read from its tables
// and lists.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/records.h"
#include "library/vault_state.h"

namespace vault {

// Front-matter properties by lower-cased key; list items joined with ", ".
std::map<std::string, std::string> properties(std::string_view text);

// A "#glossary" tag in the text, a top folder "glossary"/"glossaries", a
// file "glossary.md", or "glossary" in the type or tags property.
bool is_glossary(std::string_view text, std::string_view rel, const std::map<std::string, std::string>& props);

// The terms of a glossary note, with the store's custom domains to match
// the note's domain against.
std::vector<knowledge::Term> parse_glossary(std::string_view text, std::string_view rel, const VaultConfig& config,
                                            const std::vector<knowledge::Domain>& domains);
// The same against the knowledge store's current domains.
std::vector<knowledge::Term> parse_glossary(std::string_view text, std::string_view rel, const VaultConfig& config);

// The English name of a language given by code or name ("vi", "Vietnamese").
std::optional<std::string> language(std::string_view text);

// Without wiki-link brackets, bold markers and backticks, trimmed.
std::string plain(std::string_view text);

}  // namespace vault
