/*
 * Applies edits to the knowledge store and serves the read helpers. An edit hands a function to
 * with_mut, or to with_store_mut_if when it may find nothing to change; the function works on the
 * store in place, and answering false means that nothing is written. What counts as the same
 * record differs by kind: terms go by source, target language and domain, corrections by
 * normalised source and target language, mistakes by normalised wrong text and language.
 */
#include "knowledge/edits.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "knowledge/internal.h"
#include "knowledge/lookup.h"
#include "knowledge/store.h"
#include "knowledge/vectors.h"
#include "util/text.h"

namespace knowledge {

namespace {

constexpr uint64_t kDay = 86400;
// Days until the next review, indexed by the streak after the answer; a streak of 4 or more stays
// at 30.
constexpr std::array<uint64_t, 5> kReviewDays{1, 3, 7, 14, 30};

using detail::eq_ascii_ci;

template <class R, class P>
void remove_if(std::vector<R>& v, P pred) {
  v.erase(std::remove_if(v.begin(), v.end(), pred), v.end());
}

using util::trimmed;

// "Y khoa & Dược" -> "y-khoa---dược".
std::string slug(std::string_view name) {
  // Works on code points, so an accented letter is tested as one character and not byte by byte.
  std::u32string s = util::decode_utf8(util::to_lower(name));
  for (auto& c : s)
    if (!detail::is_alnum(c)) c = U'-';
  size_t b = s.find_first_not_of(U'-');
  if (b == std::u32string::npos) return "";
  size_t e = s.find_last_not_of(U'-');
  return util::encode_utf8(std::u32string_view(s).substr(b, e - b + 1));
}

// Joins the fields whose change counts as an edit in sync_terms. The id, hits and creation time
// are left out, since unchanged terms take them from the store. The \x01 keeps "ab" + "c" apart
// from "a" + "bc".
std::string term_change_key(const Term& t) {
  std::string k = t.origin;
  for (const std::string* f : {&t.source, &t.target, &t.source_lang, &t.target_lang, &t.domain, &t.note}) {
    k += '\x01';
    k += *f;
  }
  return k;
}

// Terms with equal keys clash in sync_terms. The translation and the source language play no part.
std::string term_dup_key(const Term& t) {
  return util::to_lower(t.source) + '\x01' + util::to_lower(t.target_lang) + '\x01' + t.domain;
}

}  // namespace

Result<Term> upsert_term(Term term) {
  if (!term.id.empty()) {
    // An id no longer stored changes nothing, so nothing is written.
    TRY_STATUS(detail::with_store_mut_if([&](Store& s) {
      bool found = false;
      for (auto& t : s.terms)
        if (t.id == term.id) {
          // The assignment below overwrites the whole record, so these two must be read before it.
          uint64_t hits = t.hits, created = t.created;
          t = term;
          t.hits = hits;
          t.created = created;
          found = true;
        }
      return found;
    }));
    return term;
  }
  return with_mut([&](Store& s) {
    // A replaced term is removed and the new one appended, so it moves to the end of the list
    // under a new id.
    remove_if(s.terms, [&](const Term& t) {
      return eq_ascii_ci(t.source, term.source) && t.target_lang == term.target_lang && t.domain == term.domain;
    });
    term.id = new_id();
    term.created = now();
    if (term.origin.empty()) term.origin = "user";
    s.terms.push_back(term);
    return term;
  });
}

Result<uint64_t> import_terms(std::string_view text, std::string_view source_lang, std::string_view target_lang,
                              std::string_view domain) {
  std::vector<Term> lines;
  // Spreadsheets save CSV with a byte-order mark, which would otherwise
  // stick to the first term.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  size_t pos = 0;
  // A last line without a newline sets `pos` to size + 1, which ends the loop. Text that ends in a
  // newline gives one more, empty line, which is skipped.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = util::trim(line);
    if (line.empty() || line.starts_with('#')) continue;
    // A tab wins over commas, so a tabbed line may have commas in its source. Only the first
    // separator splits: "a,b,c" gives the source "a" and the target "b,c".
    char sep = line.find('\t') != std::string_view::npos ? '\t' : ',';
    size_t at = line.find(sep);
    if (at == std::string_view::npos) continue;
    std::string_view source = util::trim(line.substr(0, at)), target = util::trim(line.substr(at + 1));
    if (source.empty() || target.empty()) continue;
    Term t;
    t.source = source;
    t.target = target;
    t.source_lang = source_lang;
    t.target_lang = target_lang;
    t.domain = domain;
    t.origin = "user";
    lines.push_back(std::move(t));
  }
  if (lines.empty()) return 0;
  // One pass and one save for the whole file: the result is what upserting
  // line by line would leave (a later line replaces an earlier one with the
  // same key, and sits where the later line put it).
  auto key = [](const Term& t) {
    // Folds ASCII letters only, to agree with eq_ascii_ci in upsert_term; a wider folding would
    // replace terms that a single upsert keeps apart.
    std::string k = t.source;
    for (char& c : k)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return k + '\x01' + t.target_lang + '\x01' + t.domain;
  };
  std::unordered_map<std::string, size_t> last;
  for (size_t i = 0; i < lines.size(); ++i) last[key(lines[i])] = i;
  Status saved = with_mut([&](Store& s) {
    remove_if(s.terms, [&](const Term& t) { return last.contains(key(t)); });
    uint64_t created = now();
    for (size_t i = 0; i < lines.size(); ++i) {
      if (last[key(lines[i])] != i) continue;
      lines[i].id = new_id();
      lines[i].created = created;
      s.terms.push_back(std::move(lines[i]));
    }
  });
  if (!saved) return std::unexpected(saved.error());
  return uint64_t(lines.size());
}

Result<TmEntry> record_correction(std::string_view source, std::string_view machine, std::string_view corrected,
                                  std::string_view source_lang, std::string_view target_lang,
                                  std::string_view domain) {
  TmEntry e;
  std::string norm = normalize(source);
  Status saved = detail::with_indexed_mut([&](Store& s, const detail::Index& ix) {
    // Stays empty unless an entry matches, so a new source costs no pass over s.tm.
    std::vector<bool> drop;
    // The index's positions hold only for the store as it was before this edit, so all are
    // collected before anything is removed.
    for (uint32_t i : ix.tm_with_norm(norm))
      if (eq_ascii_ci(s.tm[i].target_lang, target_lang)) {
        drop.resize(s.tm.size(), false);
        drop[i] = true;
      }
    if (!drop.empty()) {
      size_t i = 0;
      // The predicate is not told the position, so it counts its calls; `i` is captured by
      // reference because the predicate may be copied.
      remove_if(s.tm, [&](const TmEntry&) { return drop[i++]; });
    }
    e.id = new_id();
    e.source = trimmed(source);
    e.machine = trimmed(machine);
    e.translation = trimmed(corrected);
    e.source_lang = source_lang;
    e.target_lang = target_lang;
    e.domain = domain;
    e.created = now();
    s.tm.push_back(e);
  });
  if (!saved) return std::unexpected(saved.error());
  // After the store lock: the indexer takes the vectors lock, then the store's.
  if (embedder_loaded()) index_in_background();
  return e;
}

Result<Memory> upsert_memory(Memory memory) {
  if (!memory.id.empty()) {
    bool text_changed = false;
    Status saved = detail::with_store_mut_if([&](Store& s) {
      bool found = false;
      for (auto& m : s.memories)
        if (m.id == memory.id) {
          // Must be compared before the next line overwrites the stored text. A change of kind
          // alone keeps the vector.
          text_changed = text_changed || m.text != memory.text;
          m.text = memory.text;
          m.kind = memory.kind;
          found = true;
        }
      return found;
    });
    // The old vector stands for the old text: recall must not match it any more.
    if (text_changed) detail::drop_vectors({memory.id});
    // Checked only after the vector is dropped, because the new text stays in memory even when the
    // write fails.
    if (!saved) return std::unexpected(saved.error());
    return memory;
  }
  // There is no search for an equal text here, so adding the same memory twice stores it twice.
  return with_mut([&](Store& s) {
    memory.id = new_id();
    memory.created = now();
    if (memory.kind.empty()) memory.kind = "fact";
    if (memory.origin.empty()) memory.origin = "user";
    s.memories.push_back(memory);
    return memory;
  });
}

Result<Domain> upsert_domain(Domain domain) {
  return with_mut([&](Store& s) {
    if (domain.key.empty()) {
      // The id's tail changes with every id (its head only every few
      // minutes), and a key already taken is never handed out again.
      std::string base = "custom:" + slug(domain.name) + "-";
      auto taken = [&](const std::string& k) {
        return std::any_of(s.domains.begin(), s.domains.end(), [&](const Domain& d) { return d.key == k; });
      };
      do {
        std::string id = new_id();
        // Takes the last six characters, or the whole id if it is shorter; each retry draws a new
        // id.
        domain.key = base + id.substr(id.size() > 6 ? id.size() - 6 : 0);
      } while (taken(domain.key));
    }
    // A key just made is not found here and is appended. A key given by the caller replaces that
    // domain whole, or is added if it is not stored.
    auto it = std::find_if(s.domains.begin(), s.domains.end(), [&](const Domain& d) { return d.key == domain.key; });
    if (it != s.domains.end()) *it = domain;
    else s.domains.push_back(domain);
    return domain;
  });
}

Result<Mistake> record_mistake(Mistake mistake) {
  std::string norm = normalize(mistake.wrong);
  return with_mut([&](Store& s) {
    uint64_t t = now();
    for (auto& m : s.mistakes) {
      // The language is compared first, which saves normalising mistakes in other languages.
      if (m.lang != mistake.lang || normalize(m.wrong) != norm) continue;
      ++m.count;
      m.last_seen = t;
      // The newest correction wins, while an empty explanation does not wipe out the stored one.
      m.right = mistake.right;
      if (!mistake.explanation.empty()) m.explanation = mistake.explanation;
      // Making the mistake again undoes the progress of earlier reviews.
      m.streak = 0;
      m.next_review = t + kDay;
      return m;
    }
    mistake.id = new_id();
    mistake.count = 1;
    mistake.created = mistake.last_seen = t;
    mistake.next_review = t + kDay;
    s.mistakes.push_back(mistake);
    return mistake;
  });
}

// An unknown id or kind changes nothing, and then nothing is written.
Status review_mistake(std::string_view id, bool remembered) {
  return detail::with_store_mut_if([&](Store& s) {
    for (auto& m : s.mistakes) {
      if (m.id != id) continue;
      // Stops at UINT32_MAX, since wrapping round to 0 would look like a forgotten answer.
      m.streak = remembered ? (m.streak == UINT32_MAX ? m.streak : m.streak + 1) : 0;
      // The first remembered review raises the streak from 0 to 1 and so waits 3 days; a forgotten
      // one sets it to 0 and waits 1 day.
      m.next_review = now() + kReviewDays[std::min<uint32_t>(m.streak, 4)] * kDay;
      return true;
    }
    return false;
  });
}

Status delete_record(std::string_view kind, std::string_view id) {
  return detail::with_store_mut_if([&](Store& s) {
    auto by_id = [&](const auto& r) { return r.id == id; };
    // Answers whether something was removed, which decides whether the store is written.
    auto drop = [&](auto& list) {
      size_t before = list.size();
      remove_if(list, by_id);
      return list.size() != before;
    };
    if (kind == "tm") return drop(s.tm);
    if (kind == "term") return drop(s.terms);
    if (kind == "memory") return drop(s.memories);
    if (kind == "mistake") return drop(s.mistakes);
    if (kind == "domain") {
      bool changed = false;
      size_t before = s.domains.size();
      remove_if(s.domains, [&](const Domain& d) { return d.key == id; });
      changed = s.domains.size() != before;
      // Terms outlive their domain: they become general ones, which glossary_entries offers for
      // every domain.
      for (auto& t : s.terms)
        if (t.domain == id) {
          t.domain.clear();
          changed = true;
        }
      return changed;
    }
    return false;
  });
}

Store snapshot() {
  // Copies the whole store, so the caller's view does not change with later edits.
  return with([](const Store& s) { return s; });
}

std::optional<std::pair<std::string, std::string>> domain_hint(std::string_view key) {
  return with([&](const Store& s) -> std::optional<std::pair<std::string, std::string>> {
    for (const auto& d : s.domains)
      if (d.key == key) return std::pair{d.name, d.hint};
    return std::nullopt;
  });
}

std::vector<std::pair<std::string, std::string>> glossary_entries(std::string_view sl, std::string_view tl,
                                                                  std::string_view domain) {
  std::vector<Term> terms = with([&](const Store& s) {
    std::vector<Term> out;
    // With an empty `domain` only the general terms pass.
    for (const auto& t : s.terms)
      if (t.domain.empty() || t.domain == domain) out.push_back(t);
    return out;
  });
  // The order decides which term wins below, since only the first one with a given source is kept.
  std::stable_sort(terms.begin(), terms.end(), [](const Term& a, const Term& b) {
    if (a.domain.empty() != b.domain.empty()) return !a.domain.empty();
    return a.created > b.created;
  });
  std::vector<std::pair<std::string, std::string>> out;
  std::unordered_set<std::string> seen;
  for (const auto& t : terms) {
    std::string_view a, b;
    // An empty language on the side translated from matches anything, but the other side must
    // equal `tl`. A term stored as vi to en also serves a glossary from en to vi: the second
    // branch swaps its sides.
    if ((t.source_lang.empty() || sl.empty() || eq_ascii_ci(t.source_lang, sl)) && eq_ascii_ci(t.target_lang, tl)) {
      a = t.source;
      b = t.target;
    } else if ((t.target_lang.empty() || sl.empty() || eq_ascii_ci(t.target_lang, sl)) && !t.source_lang.empty() &&
               eq_ascii_ci(t.source_lang, tl)) {
      a = t.target;
      b = t.source;
    } else {
      continue;
    }
    a = util::trim(a);
    b = util::trim(b);
    if (a.empty() || b.empty()) continue;
    if (!seen.insert(util::to_lower(a)).second) continue;
    out.emplace_back(a, b);
  }
  return out;
}

Result<std::pair<uint64_t, uint64_t>> sync_terms(std::string_view prefix, std::vector<Term> terms) {
  std::vector<Term> fresh;
  uint64_t skipped = 0;
  // Builds the new list and compares it with the stored one without changing the store. The
  // pointers in `existing` are used only inside this call, while the terms stay put.
  bool same = with([&](const Store& s) {
    std::unordered_set<std::string> others;
    std::map<std::string, const Term*> existing;  // change key -> the later term with it
    std::vector<std::string> before;
    for (const auto& t : s.terms) {
      // The origin alone tells which terms belong to this sync, so incoming terms must carry one
      // that starts with `prefix` to be recognised next time.
      if (t.origin.starts_with(prefix)) {
        auto k = term_change_key(t);
        existing[k] = &t;
        before.push_back(std::move(k));
      } else {
        others.insert(term_dup_key(t));
      }
    }
    std::unordered_set<std::string> seen;
    std::vector<std::string> after;
    for (auto& t : terms) {
      auto dup = term_dup_key(t);
      // A term held under another origin wins over a synced one, and among the synced ones the
      // first wins.
      if (others.contains(dup) || !seen.insert(dup).second) {
        ++skipped;
        continue;
      }
      auto k = term_change_key(t);
      if (auto it = existing.find(k); it != existing.end()) {
        t.id = it->second->id;
        t.hits = it->second->hits;
        t.created = it->second->created;
      } else {
        t.id = new_id();
        t.created = now();
      }
      after.push_back(std::move(k));
      fresh.push_back(std::move(t));
    }
    // Sorted, so a new order alone is no change; a key stored twice still differs from the same
    // key held once.
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    return before == after;
  });
  std::pair<uint64_t, uint64_t> counts{fresh.size(), skipped};
  if (same) return counts;
  TRY_STATUS(with_mut([&](Store& s) {
    // All terms of the prefix are taken out and the new list goes to the end, with unchanged terms
    // under their old id.
    remove_if(s.terms, [&](const Term& t) { return t.origin.starts_with(prefix); });
    for (auto& t : fresh) s.terms.push_back(std::move(t));
  }));
  return counts;
}

}  // namespace knowledge
