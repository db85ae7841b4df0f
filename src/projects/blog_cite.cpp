// Citations: each paragraph of a written section cites the material items
// most like it (raised for items holding its numbers); the post's Markdown
// carries them as footnotes, listed at the end.
#include <unordered_map>

#include "projects/blog.h"
#include "projects/blog_util.h"
#include "util/text.h"
#include "util/record.h"

namespace blog {

using util::Json;

namespace {

constexpr float kCite = 0.42f;        // least score of a cited item
constexpr float kSecond = 0.5f;       // least score of a second citation
constexpr float kSecondGap = 0.05f;   // ... within this of the best
// Added once for each plain notable number an item holds, counted up to three, so numbers raise a
// score by 0.24 at most. A paragraph with similarity 0.30 to an item that holds two of its numbers
// scores 0.46 and passes kCite.
constexpr float kNumberBonus = 0.08f;
constexpr float kFill = 0.45f;        // least score of an item added to a section

// The sort is stable, so equal scores keep the order they were added in. In cite_blocks that puts
// the section's own material ahead of items that joined from the rest of the pool.
void sort_best_first(std::vector<std::pair<size_t, float>>& v) {
  std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
}

void add_unique(std::vector<std::string>& to, const std::string& id) {
  if (std::find(to.begin(), to.end(), id) == to.end()) to.push_back(id);
}

}  // namespace

Result<std::vector<Block>> cite_blocks(std::string_view text, const std::vector<size_t>& material, const Pool& pool,
                                       const EmbedderSlot& slot) {
  std::vector<Block> blocks;
  // Facts are parsed on first use and kept for this call, keyed by pool index. The lambdas may
  // return references because an unordered_map keeps its elements in place when later ones are
  // inserted.
  std::unordered_map<size_t, Facts> text_facts, full_facts;
  auto facts_of_text = [&](size_t i) -> const Facts& {
    auto it = text_facts.find(i);
    if (it == text_facts.end()) it = text_facts.emplace(i, Facts::of({pool.sources[i].text})).first;
    return it->second;
  };
  // The diff counts only towards the number bonus. Whether a number is backed, and which outside
  // item joins for it, is decided by facts_of_text alone.
  auto facts_of_item = [&](size_t i) -> const Facts& {
    auto it = full_facts.find(i);
    if (it == full_facts.end())
      it = full_facts.emplace(i, Facts::of({pool.sources[i].text, pool.sources[i].diff})).first;
    return it->second;
  };

  for (auto raw : util::split(text, "\n\n")) {
    std::string para(util::trim(raw));
    if (para.empty()) continue;
    Block b{para, {}};
    // Headings, code and quotes, and very short paragraphs, cite nothing.
    if (block_kind(para) == 3 || util::count_words(para) <= 5) {
      blocks.push_back(std::move(b));
      continue;
    }
    // An embedding error ends the whole call and drops the blocks made so far. Paragraphs skipped
    // above never get here, so a section made only of those needs no loaded model.
    auto vec = TRY(embed(slot, para));
    std::vector<NumTok> notable;
    for (auto& t : extract_numbers(para))
      if (t.notable()) notable.push_back(std::move(t));
    std::vector<size_t> candidates = material;
    for (const auto& t : notable) {
      // Only a number that no item of the section's material holds widens the search. Glued ones
      // such as "v2" never do.
      bool backed = std::any_of(material.begin(), material.end(), [&](size_t i) { return facts_of_text(i).supports(t); });
      if (backed || t.glued) continue;
      // The first item of the whole pool that holds the number joins.
      for (size_t i = 0; i < pool.sources.size(); ++i)
        if (facts_of_text(i).supports(t)) {
          // Two numbers can lead to the same outside item, and this check keeps it from being
          // scored twice. The break below stands outside the check, so the search ends at the
          // first holder even if it is already a candidate.
          if (std::find(candidates.begin(), candidates.end(), i) == candidates.end()) candidates.push_back(i);
          break;
        }
    }
    std::vector<std::pair<size_t, float>> scored;
    for (size_t i : candidates) {
      size_t held = 0;
      for (const auto& t : notable)
        if (t.plain_notable() && facts_of_item(i).supports(t)) ++held;
      scored.emplace_back(i, dot(vec, pool.vecs[i]) + kNumberBonus * static_cast<float>(std::min<size_t>(held, 3)));
    }
    sort_best_first(scored);
    if (!scored.empty() && scored[0].second >= kCite) {
      b.cites.push_back(pool.sources[scored[0].first].id);
      // A second source must pass both limits. With a best score of 0.60 the runner-up needs about
      // 0.55; with a best of 0.52 the floor of 0.5 decides.
      if (scored.size() > 1 && scored[1].second >= kSecond && scored[1].second >= scored[0].second - kSecondGap)
        b.cites.push_back(pool.sources[scored[1].first].id);
    }
    blocks.push_back(std::move(b));
  }

  // Tables carry no footnotes: theirs go to the nearest prose or list.
  auto textual = [&](size_t k) {
    unsigned kind = block_kind(blocks[k].text);
    return kind == 0 || kind == 1;
  };
  for (size_t k = 0; k < blocks.size(); ++k) {
    if (block_kind(blocks[k].text) != 2 || blocks[k].cites.empty()) continue;
    std::optional<size_t> target;
    // The decrement inside the test visits k-1 down to 0 without wrapping the unsigned index. An
    // earlier paragraph wins however far back it is; the text after the table is searched only
    // when none precedes it.
    for (size_t p = k; p-- > 0;)
      if (textual(p)) {
        target = p;
        break;
      }
    if (!target)
      for (size_t p = k + 1; p < blocks.size(); ++p)
        if (textual(p)) {
          target = p;
          break;
        }
    // The ids leave the table in either case, so without any prose or list in the section they are
    // dropped. They come on top of the target's own: a paragraph citing a and b that receives b
    // and c ends with a, b and c.
    auto ids = std::move(blocks[k].cites);
    blocks[k].cites.clear();
    if (target)
      for (const auto& id : ids) add_unique(blocks[*target].cites, id);
  }
  return blocks;
}

Status fill_section_sources(OutlineSection& section, const Pool& pool, const std::optional<std::vector<size_t>>& among,
                            const EmbedderSlot& slot) {
  std::unordered_map<std::string, size_t> index;
  for (size_t i = 0; i < pool.sources.size(); ++i) index.emplace(pool.sources[i].id, i);
  // Ids the pool does not hold go first, so they cannot count towards the three that make the
  // embedding call unnecessary.
  std::erase_if(section.source_ids, [&](const std::string& id) { return !index.contains(id); });
  if (section.source_ids.size() >= 3) return Ok();
  auto query = TRY(embed(slot, section.heading + "\n" + join(section.points, "\n")));
  std::vector<std::pair<size_t, float>> scored;
  // An absent list means the whole pool, while a list that is present but empty adds nothing.
  if (among)
    for (size_t i : *among) scored.emplace_back(i, dot(query, pool.vecs[i]));
  else
    for (size_t i = 0; i < pool.sources.size(); ++i) scored.emplace_back(i, dot(query, pool.vecs[i]));
  sort_best_first(scored);
  for (const auto& [i, score] : scored) {
    if (section.source_ids.size() >= 3) break;
    // Scores fall from here on, so once one is below kFill no later item is added and the section
    // may keep fewer than three sources.
    if (score < kFill) continue;
    add_unique(section.source_ids, pool.sources[i].id);
  }
  return Ok();
}

namespace {

// For "a.md › Setup › Linux" this gives "Linux". The chevron takes several bytes in UTF-8, so the
// offset comes from the byte size of the separator. Without a chevron the result is empty and
// footnote names the path alone.
std::string after_last_chevron(const std::string& title) {
  size_t at = title.rfind(" › ");
  if (at == std::string::npos) return {};
  return title.substr(at + std::string_view(" › ").size());
}

// "2024-03-09" becomes "09/03/2024" outside English. A date without exactly three parts, an empty
// one included, is returned as it is.
std::string footnote_date(const std::string& date, bool english) {
  if (english) return date;
  auto parts = util::split(date, "-");
  if (parts.size() != 3) return date;
  return fmt::format("{}/{}/{}", parts[2], parts[1], parts[0]);
}

// Any kind other than note, meeting and commit is written as a document, by its path in ref.
std::string footnote(size_t k, const Source& s, bool english) {
  std::string date = footnote_date(s.date, english);
  if (s.kind == "note") return fmt::format("[^{}]: {} {}: {}", k, english ? "Note," : "Ghi chú ngày", date, cut(s.title, 100));
  if (s.kind == "meeting") return fmt::format("[^{}]: {} \"{}\", {}", k, english ? "Meeting" : "Buổi họp", s.title, date);
  if (s.kind == "commit") return fmt::format("[^{}]: Commit `{}` ({}): {}", k, s.ref, date, s.title);
  std::string section = after_last_chevron(s.title);
  if (section.empty()) return fmt::format("[^{}]: `{}`", k, s.ref);
  return fmt::format("[^{}]: `{}`, {} \"{}\"", k, s.ref, english ? "section" : "mục", section);
}

}  // namespace

std::pair<std::string, std::vector<Source>> assemble(std::string_view title, const std::vector<PostSection>& sections,
                                                     const Pool& pool, bool english) {
  std::string md = fmt::format("# {}\n", title);
  // Position in this list plus one is the footnote number, shared by all sections. If one block
  // cites a and b and a later one b and c, their marks are [^1][^2] and [^2][^3].
  std::vector<std::string> cited;
  for (const auto& sec : sections) {
    md += fmt::format("\n## {}\n\n", sec.heading);
    std::vector<std::string> parts;
    for (const auto& b : sec.blocks) {
      std::string marks;
      for (const auto& id : b.cites) {
        auto it = std::find(cited.begin(), cited.end(), id);
        // The insertion may move the vector's storage, so the iterator must be taken again from
        // insert before the number is computed from it.
        if (it == cited.end()) it = cited.insert(cited.end(), id);
        marks += fmt::format("[^{}]", it - cited.begin() + 1);
      }
      parts.push_back(marks.empty() ? b.text : std::string(util::trim_end(b.text)) + marks);
    }
    md += join(parts, "\n\n");
    md += '\n';
  }
  std::vector<Source> items;
  // Items follow the order of cited, so item k belongs to mark k+1. This alignment relies on every
  // cited id being present in the pool.
  for (const auto& id : cited)
    for (const auto& s : pool.sources)
      if (s.id == id) {
        items.push_back(s);
        break;
      }
  if (!items.empty()) {
    md += fmt::format("\n## {}\n\n", english ? "Sources" : "Nguồn");
    for (size_t k = 0; k < items.size(); ++k) md += footnote(k + 1, items[k], english) + "\n";
  }
  return {std::move(md), std::move(items)};
}

Json to_json(const std::vector<Block>& blocks) {
  Json arr = Json::array();
  for (const auto& b : blocks) arr.push_back(Json::array({b.text, b.cites}));
  return arr;
}

namespace {
// The strings are the JSON keys and differ from the member names where those have an underscore:
// first_ms is written as "firstMs".
constexpr util::Field<PostSection> kPostSectionFields[] = {
    util::write_only<&PostSection::heading>("heading"),
    util::write_only<&PostSection::text>("text"),
    util::write_only<&PostSection::blocks>("blocks"),
    util::write_only<&PostSection::source_ids>("sourceIds"),
    util::write_only<&PostSection::flags>("flags"),
    util::write_only<&PostSection::first_ms>("firstMs"),
    util::write_only<&PostSection::total_ms>("totalMs"),
    util::write_only<&PostSection::pieces>("pieces"),
};

constexpr util::Field<Post> kPostFields[] = {
    util::write_only<&Post::title>("title"),
    util::write_only<&Post::sections>("sections"),
    util::write_only<&Post::markdown>("markdown"),
    util::write_only<&Post::sources>("sources"),
    util::write_only<&Post::cancelled>("cancelled"),
};
}  // namespace

Json to_json(const PostSection& s) { return util::write_record(s, kPostSectionFields); }
Json to_json(const Post& p) { return util::write_record(p, kPostFields); }

}  // namespace blog
