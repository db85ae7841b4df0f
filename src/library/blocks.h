// Text extraction for the library: every supported format read into ordered
// text blocks (paragraphs, headings with their level, table rows, code,
// spreadsheet strings) with the page they stand on, and a title.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace docs {

struct TextBlock {
  std::string text;               // whitespace-normalised; code keeps its line breaks
  std::optional<uint32_t> page;   // 1-based, where the format knows pages
  std::optional<uint8_t> heading; // level (1 = top) of a heading
  bool operator==(const TextBlock&) const = default;
};

struct Extracted {
  std::string kind;  // "md", "txt", "csv", "pdf", "html", "docx", "xlsx"
  std::vector<TextBlock> blocks;
  std::optional<std::string> title;
};

Result<Extracted> extract_blocks(const std::string& path);
std::vector<TextBlock> md_blocks(std::string_view text);
Result<std::vector<TextBlock>> pdf_blocks(const std::string& path);

struct HtmlBlocks {
  std::optional<std::string> title;
  std::vector<TextBlock> blocks;
};
Result<HtmlBlocks> html_blocks(std::string_view html);

// A note's front-matter title and its body without note markup (comments,
// embeds, wiki links, block ids).
struct CleanNote {
  std::optional<std::string> title;
  std::string body;
};
CleanNote clean_note(std::string_view text);

// Heading level of a Word paragraph style ("Heading1", "Titre3", "Title").
std::optional<uint8_t> style_heading(std::string_view style);

}  // namespace docs
