// Writing a section: its prompt with budgeted material, its citations, the
// completion of a section's sources, and the post's Markdown with footnotes.
#include <unordered_set>

#include "projects/blog.h"
#include "projects/blog_util.h"
#include "util/text.h"

namespace blog {

using util::Json;

namespace {

// Counted in characters by cut, while the two budgets below compare body.size(), which is bytes.
// Accented Vietnamese text takes more bytes per letter, so it reaches the budgets with fewer
// characters.
constexpr size_t kItemChars = 1300;
constexpr size_t kDiffChars = 700;
constexpr size_t kDiffBudget = 2600;   // bytes of material under which a diff is added
constexpr size_t kMaterialBudget = 5200;

// One phrase set per language. The tables below fill it by position, so a new field must go into
// both at the same place. The braces are filled through fmt::runtime, so a wrong placeholder shows
// up when the prompt is built, not at compile time.
struct Texts {
  const char* intro;
  const char* marker;
  const char* material;
  const char* diff;
  const char* continuation;
  const char* numbers;
  const char* later;
  const char* task;
  const char* length;
  const char* table_last;
  const char* table_other;
  const char* opening;
  const char* closing;
  const char* middle;
};

const Texts kEn = {
    "Post: \"{}\"\nOutline of the whole post:\n",
    "   ← this section",
    "\nMATERIAL FOR THIS SECTION:\n",
    "\nDiff excerpt:\n",
    "\nEnd of the previous section (continue from it, don't repeat it):\n\"{}\"\n",
    "\nNumbers already given in earlier sections (don't repeat them): {}\n",
    "\nLater sections cover {}: don't anticipate them.\n",
    "\nTASK: Write section {}: \"{}\".\nPoints to cover:\n{}\n\n",
    "About {} words, body only (don't repeat the heading), in short paragraphs of 2 to 4 sentences. ",
    "If the material has two or more before/after pairs of numbers, you may add one small Markdown table with only "
    "those numbers. ",
    "No tables. ",
    "This is the opening: start with the problem, no greeting, no \"in this post I will…\".",
    "This is the last section: no \"in conclusion\", no call to action; end on the results and the lesson.",
    "Don't open by summarising the previous section.",
};

const Texts kVi = {
    "Bài viết: \"{}\"\nDàn ý cả bài:\n",
    "   ← phần đang viết",
    "\nTƯ LIỆU CHO PHẦN NÀY:\n",
    "\nTrích diff:\n",
    "\nĐoạn cuối của phần trước (để viết tiếp cho liền ý, đừng lặp lại):\n\"{}\"\n",
    "\nSố liệu đã nêu ở các phần trước (đừng nhắc lại): {}\n",
    "\nCác phần sau sẽ nói về {}: đừng viết trước nội dung đó.\n",
    "\nYÊU CẦU: Viết phần {}: \"{}\".\nCác ý cần có:\n{}\n\n",
    "Viết khoảng {} từ, chỉ phần thân (không viết lại tiêu đề phần), bằng các đoạn văn ngắn 2 đến 4 câu. ",
    "Nếu tư liệu có từ hai cặp số trước/sau trở lên thì được thêm một bảng Markdown nhỏ, chỉ với số có trong tư liệu. ",
    "Không dùng bảng. ",
    "Đây là phần mở bài: vào thẳng vấn đề, không chào hỏi, không giới thiệu \"bài viết này sẽ…\".",
    "Đây là phần cuối: không viết \"tóm lại\", không kêu gọi, dừng ở kết quả và điều rút ra.",
    "Không mở đầu bằng câu tóm tắt phần trước.",
};

bool has_notable(std::string_view text) {
  auto toks = extract_numbers(text);
  return std::any_of(toks.begin(), toks.end(), [](const NumTok& t) { return t.notable(); });
}

// Sentences stating numbers the section's points do not plan are left out,
// so the writer is not tempted to state them here.
std::string filter_by_number(std::string_view text, const Facts& point_facts) {
  std::string out;
  for (auto line : util::split_lines_all(text)) {
    // Cutting at a full stop plus a space leaves decimals whole: "Took 3.5 s. Then 2 s" gives
    // "Took 3.5 s. " and "Then 2 s". The separator stays with its piece, so kept pieces can be
    // joined as they are.
    std::vector<std::string_view> pieces;
    size_t at = 0;
    for (size_t k; (k = line.find(". ", at)) != std::string_view::npos; at = k + 2)
      pieces.push_back(line.substr(at, k + 2 - at));
    if (at < line.size()) pieces.push_back(line.substr(at));
    std::string kept;
    for (auto p : pieces) {
      bool keep = true;
      // One planned number is enough to keep a sentence, even if it holds others that are not
      // planned. A sentence without plain notable numbers stays too.
      bool any = false, backed = false;
      for (const auto& t : extract_numbers(p)) {
        if (!t.plain_notable()) continue;
        any = true;
        if (point_facts.supports(t)) backed = true;
      }
      if (any && !backed) keep = false;
      if (keep) kept += p;
    }
    // A line that was blank from the start is kept as a paragraph break, but a line that lost its
    // whole content disappears without leaving a gap.
    if (!util::trim(kept).empty() || util::trim(line).empty()) {
      out += util::trim_end(kept);
      out += '\n';
    }
  }
  return std::string(util::trim(out));
}

}  // namespace

// The caller must pass an index inside outline.sections, as it is not checked. Material is taken
// in the given order, so the most useful sources belong first.
std::string section_prompt(const Outline& outline, size_t index, const std::vector<const Source*>& material,
                           std::string_view previous_end, const std::vector<std::string>& numbers_given,
                           bool english, size_t words) {
  const Texts& t = english ? kEn : kVi;
  const auto& sec = outline.sections[index];
  const size_t n = outline.sections.size();
  const bool last = index + 1 == n;
  std::string points = join(sec.points, "\n");
  Facts point_facts = Facts::of({points});
  // The last section is spared the filter when its points name no notable number; otherwise the
  // results it should end on would be filtered out of its material.
  bool filtered = !last || has_notable(points);

  std::string out = fmt::format(fmt::runtime(t.intro), outline.title);
  for (size_t j = 0; j < n; ++j)
    out += fmt::format("{}. {}{}\n", j + 1, outline.sections[j].heading, j == index ? t.marker : "");
  out += t.material;

  size_t total = 0;
  for (const Source* s : material) {
    std::string body = filtered ? filter_by_number(s->text, point_facts) : s->text;
    // A source reduced to three words or fewer by the filter is skipped together with its diff.
    if (util::count_words(body) <= 3) continue;
    body = cut(util::trim(body), kItemChars);
    // The diff joins after the body was cut, so it doesn't use up the item's own limit. With a
    // first body of 1200 bytes and a full diff, total is about 1900; a second body of 1200 then
    // passes 2600 and goes without its diff.
    if (!s->diff.empty() && body.size() + total < kDiffBudget) body += t.diff + cut(s->diff, kDiffChars);
    // The first usable item gets in whatever its size. After that the loop stops at the first item
    // that doesn't fit, so a smaller one further down can't overtake it: at 4500 bytes, a body of
    // 1000 ends the material.
    if (total > 0 && body.size() + total > kMaterialBudget) break;
    out += fmt::format("\n--- {} ---\n{}\n", s->label(english), body);
    total += body.size();
  }
  if (!previous_end.empty()) out += fmt::format(fmt::runtime(t.continuation), previous_end);
  if (!numbers_given.empty()) out += fmt::format(fmt::runtime(t.numbers), join(numbers_given, ", "));
  std::vector<std::string> later;
  for (size_t j = index + 1; j < n; ++j) later.push_back("\"" + outline.sections[j].heading + "\"");
  if (!later.empty()) out += fmt::format(fmt::runtime(t.later), join(later, ", "));
  std::vector<std::string> bullets;
  for (const auto& p : sec.points) bullets.push_back("- " + p);
  // Numbered from 1 to match the outline list at the top of the prompt.
  out += fmt::format(fmt::runtime(t.task), index + 1, sec.heading, join(bullets, "\n"));
  out += fmt::format(fmt::runtime(t.length), words);
  out += last ? t.table_last : t.table_other;
  // The opening is tested first, so the single section of a one-section post is told to open, not
  // to close, though it still gets the table sentence of a last section.
  out += index == 0 ? t.opening : last ? t.closing : t.middle;
  return out;
}

}  // namespace blog
