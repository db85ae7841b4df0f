// Library extraction and chunking on documents of realistic shape:
//  - blocks of a 300-page PDF made here, against poppler's own `pdftotext`
//    on the same file, alternating, median of several rounds;
//  - Markdown blocks and chunks of 10 MB of text, in MB/s.
// Usage: library_bench [rounds] [pdf|md]
#include "measure.h"
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>

#include "library/blocks.h"
#include "library/fixtures.h"
#include "library/text_measures.h"
#include "test_support.h"

namespace {

using bench::median;

using Clock = std::chrono::steady_clock;


// Words of English-like lengths, so lines wrap as in prose.
std::string sentence(std::mt19937& rng) {
  static const char* kWords[] = {"the", "library", "indexes", "documents", "translation", "of", "and", "model",
                                 "a", "memory", "search", "passage", "between", "results", "quality", "local",
                                 "machine", "to", "is", "with", "international", "meeting", "chapter", "figure"};
  // Both ends are included, so a sentence has 6 to 16 words and is never empty when its first
  // letter is raised.
  std::uniform_int_distribution<size_t> pick(0, std::size(kWords) - 1), len(6, 16);
  std::string s;
  size_t n = len(rng);
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += kWords[pick(rng)];
  }
  s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s + ".";
}

// 300 pages of 46 lines, a paragraph gap every 8 lines.
std::vector<std::vector<std::string>> pdf_pages(std::mt19937& rng) {
  std::vector<std::vector<std::string>> pages(300);
  for (auto& page : pages) {
    std::string line;
    // The count is checked only between sentences, so a page can end slightly over 46 lines. The
    // unfinished line left at the end of a page is dropped.
    while (page.size() < 46) {
      std::string s = sentence(rng);
      for (size_t i = 0; i < s.size(); ++i) {
        line += s[i];
        // Breaks at the first space within a sentence that brings the line to 80 characters or
        // more, then removes that space, so a full line has at least 79.
        if (line.size() >= 80 && s[i] == ' ') {
          line.pop_back();
          page.push_back(line);
          line.clear();
          if (page.size() % 8 == 7) page.emplace_back();
        }
      }
      line += ' ';
    }
  }
  return pages;
}

// Returns the exit status, 127 when the program can't be started, or -1 when a signal ended it.
// The text goes to /dev/null, so no disk write is timed.
int run(const char* exe, const std::string& in) {
  pid_t pid = fork();
  if (pid == 0) {
    execlp(exe, exe, "-q", in.c_str(), "/dev/null", static_cast<char*>(nullptr));
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  std::string only = argc > 2 ? argv[2] : "";
  TempDir tmp;
  std::mt19937 rng(7);
  std::string pdf = (tmp.path / "book.pdf").string();
  write_bytes(pdf, make_pdf_bytes(pdf_pages(rng)));

  std::vector<double> ours, theirs;
  // Zero rounds skip the PDF loop; the count is read again from the arguments before the Markdown
  // part.
  if (only == "md") rounds = 0;
  size_t blocks = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    auto b = docs::pdf_blocks(pdf);
    auto t1 = Clock::now();
    if (!b) {
      std::fprintf(stderr, "pdf_blocks: %s\n", b.error().c_str());
      return 1;
    }
    blocks = b->size();
    // This side's time includes starting a process, while pdf_blocks runs inside this one.
    if (run("pdftotext", pdf) != 0) {
      std::fprintf(stderr, "pdftotext failed (poppler-utils installed?)\n");
      return 1;
    }
    auto t2 = Clock::now();
    ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    theirs.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  // With no rounds the vectors are empty, so median isn't called.
  double mo = rounds ? median(ours) : 0, mt = rounds ? median(theirs) : 0;
  if (rounds) std::printf("pdf 300 pages: pdf_blocks %.1f ms (%zu blocks), pdftotext %.1f ms, ratio pdftotext/ours %.2f\n", mo,
              blocks, mt, mt / mo);

  if (only == "pdf") return 0;
  rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  std::string md;
  // 10u << 20 is 10,485,760 bytes, printed as 10.5 MB because the report divides by 1e6. The size
  // is tested between sections, so the text ends a little over it.
  while (md.size() < 10u << 20) {
    md += "## " + sentence(rng) + "\n\n";
    for (int p = 0; p < 4; ++p) {
      // Sentences 1 and 3 end with a newline and the others with a space, so each paragraph spans
      // three source lines that the parser has to join.
      for (int s = 0; s < 5; ++s) md += sentence(rng) + (s % 2 ? "\n" : " ");
      md += "\n\n";
    }
    md += "- " + sentence(rng) + "\n- " + sentence(rng) + "\n\n| Name | Value |\n|---|---|\n| alpha beta | 42 |\n\n";
  }
  // Chunk sizes come from an estimate, so no tokenizer model is loaded and its speed isn't part of
  // the result.
  const library::TokenCounter estimate = [](std::string_view t) { return library::estimate_tokens(t); };
  std::vector<double> md_ms;
  size_t chunks = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    auto b = docs::md_blocks(md);
    auto c = library::chunk_blocks_with(b, estimate, 120.0f);
    md_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    chunks = c.size();
  }
  double mm = median(md_ms);
  std::printf("markdown %.1f MB: blocks and chunks %.1f ms (%zu chunks), %.2f MB/s\n", md.size() / 1e6, mm, chunks,
              md.size() / 1e6 / (mm / 1e3));
}
