/*
 * Turns a stored session's captions into a Markdown summary and saves it on the session. A
 * transcript that fits one part goes to the writer whole; a longer one is first reduced to notes
 * part by part, and the summary is written from the joined notes. Progress goes out as events
 * along the way, and one process-wide flag carries a cancel from its command into the run. The
 * record is read at the start and updated in a separate step at the end, so the slow writing holds
 * no transaction.
 */
#include "live/session_summary.h"

#include <algorithm>
#include <chrono>

#include "core/dispatcher.h"
#include "runtimes/llm.h"
#include "util/log.h"
#include "util/text.h"

namespace live_sessions {

namespace {

using util::Json;
using Clock = std::chrono::steady_clock;

// Output limits passed to the writer: the first applies to each part's notes, the second to the
// final summary. Three parts can thus bring up to 2100 tokens of notes into the last prompt.
constexpr uint32_t kNoteTokens = 700;
constexpr uint32_t kSummaryTokens = 1200;
constexpr auto kForwardEvery = std::chrono::milliseconds(60);

struct Sections {
  const char* first;
  const char* second;
  const char* third;
  const char* none;
};

// Only the exact name "Vietnamese" selects the second set; any other language gets English
// headings, even though the prompt asks for text in that language. The prompt and tidy() must both
// use this table, because tidy() looks for the same "none" word the writer was told to use.
const Sections& sections(std::string_view language) {
  static const Sections en{"Summary", "Key points", "Decisions and to-dos", "None"};
  static const Sections vi{"Tóm tắt", "Ý chính", "Quyết định và việc cần làm", "Không có"};
  return language == "Vietnamese" ? vi : en;
}

Json progress(bool done, std::string_view id, std::string_view stage, std::string_view text) {
  Json j = Json::object();
  j["done"] = done;
  j["id"] = id;
  j["stage"] = stage;
  j["text"] = text;
  return j;
}

// A key a service or a reader echoed back never leaves in a message.
std::string without_key(std::string text, std::string_view key) {
  key = util::trim(key);
  // Keys shorter than four bytes are left alone: replacing so short a string would garble ordinary
  // words in the message.
  if (key.size() >= 4) text = util::replace_all(text, key, "***");
  return text;
}

}  // namespace

std::shared_ptr<std::atomic<bool>> cancel_flag() {
  // Every caller shares this one flag, so a cancel applies to whatever run is active, and
  // summarize() must reset it when it starts.
  static auto CANCEL = std::make_shared<std::atomic<bool>>(false);
  return CANCEL;
}

// Milliseconds to a clock label: 65000 gives 01:05 and 3725000 gives 1:02:05. Hours appear only
// from one hour on.
std::string stamp(uint64_t t) {
  uint64_t h = t / 3600000, m = t / 60000 % 60, s = t / 1000 % 60;
  if (t < 3600000) return fmt::format("{:02}:{:02}", t / 60000, s);
  return fmt::format("{}:{:02}:{:02}", h, m, s);
}

std::vector<std::string> transcript_chunks(const std::vector<Line>& lines, size_t budget, bool with_translations) {
  // Starts with one empty part so that back() is always valid; it is erased at the end if no line
  // had text, which gives the caller an empty vector.
  std::vector<std::string> parts(1);
  for (const auto& l : lines) {
    auto text = util::trim(l.text);
    if (text.empty()) continue;
    std::string entry;
    auto tr = l.translation ? util::trim(*l.translation) : std::string_view{};
    // A translation equal to the original is left out, since it would only spend budget.
    if (with_translations && !tr.empty() && tr != text)
      entry = fmt::format("[{}] {}\n  → {}\n", stamp(l.start_ms), text, tr);
    else
      entry = fmt::format("[{}] {}\n", stamp(l.start_ms), text);
    // Entries are never split. With a budget of 100 bytes, entries of 60, 30 and 20 give parts of
    // 90 and 20. An entry larger than the budget gets a part of its own that exceeds it.
    if (!parts.back().empty() && parts.back().size() + entry.size() > budget) parts.emplace_back();
    parts.back() += entry;
  }
  std::erase_if(parts, [](const std::string& p) { return p.empty(); });
  return parts;
}

std::string system_prompt(std::string_view language, bool with_translations) {
  std::string note;
  // Explains the arrow that transcript_chunks() puts before a translation, so both must be given
  // the same flag and keep the same sign.
  if (with_translations)
    note = fmt::format(
        " Under a line, \"→\" gives its live translation into {}: use the original for what was meant and the "
        "translation for how to say it in {} (days, dates, numbers, terms).",
        language, language);
  return fmt::format(
      "You summarise transcripts of meetings, calls and talks that were captioned live. The transcript comes from "
      "speech recognition: expect missing punctuation and a few misheard words; infer the intended meaning, never "
      "invent facts, names, days or numbers that are not in it.{} Speakers are not labelled: use the names people "
      "mention, otherwise say \"one person\", \"the team\" or the role (never \"the user\" or \"the speaker\"). "
      "Write in {}, plainly, no preamble.",
      note, language);
}

// Removes a stray "none" line that the writer put after real bullets: "- Ship on Friday" followed
// by "None." loses the second line. Directly under a heading the word is the section's proper
// content and stays.
std::string tidy(std::string_view text, std::string_view language) {
  std::string_view none = sections(language).none;
  std::vector<std::string_view> lines = util::split(util::trim(text), "\n");
  if (lines.size() >= 2) {
    auto last = util::trim(lines.back());
    while (!last.empty() && last.back() == '.') last.remove_suffix(1);
    auto before = util::trim_start(lines[lines.size() - 2]);
    if (!last.empty() && last == none && (before.starts_with('-') || before.starts_with('*'))) lines.pop_back();
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return std::string(util::trim(out));
}

Result<std::string> summarize(Store& st, std::string_view id, std::string_view language, const SummaryRun& run) {
  auto rec = TRY(util::run_in(store_queue(), [&] { return get(st, id); }));
  if (!rec) return Err("Session not found");
  auto cancel = cancel_flag();
  // Clears a cancel left over from an earlier run, which would otherwise end this one at its first
  // check.
  cancel->store(false);
  const auto started = Clock::now();
  auto emit = [&](const std::string& name, const Json& payload) {
    if (run.emit) run.emit(name, payload);
  };

  const auto& lines = rec->lines;
  size_t translated = std::count_if(lines.begin(), lines.end(), [](const Line& l) {
    return l.translation && !util::trim(*l.translation).empty();
  });
  // Translations are used when at least half the lines have one: 5 of 10 is enough, 4 is not. The
  // max keeps a session without lines from passing as 0 >= 0.
  const bool with_translations = 2 * translated >= std::max<size_t>(lines.size(), 1);
  auto parts = transcript_chunks(lines, kPartBytes, with_translations);
  if (parts.empty()) return Err("This session has no captions to summarise");
  const auto system = system_prompt(language, with_translations);

  std::string material;
  if (parts.size() == 1) {
    material = "Transcript:\n" + parts[0];
  } else {
    std::string notes;
    for (size_t i = 1; i <= parts.size(); ++i) {
      // Checked before each part, so a cancel between two writer calls does not start another.
      if (cancel->load()) return Err("Cancelled");
      auto stage = fmt::format("part {}/{}", i, parts.size());
      emit("live-summary", progress(false, id, stage, ""));
      auto user = fmt::format(
          "Part {} of {} of a transcript. List its important points, decisions, to-dos, names and numbers as short "
          "bullets in {}. Output only the bullets.\n\nTranscript part:\n{}",
          i, parts.size(), language, parts[i - 1]);
      // The empty callback keeps partial notes from reaching the reader. A failed part ends the
      // whole run, as a summary with a gap would look complete.
      auto note = TRY(run.write(system, user, kNoteTokens, [](const std::string&) {}));
      if (i > 1) notes += "\n\n";
      notes += fmt::format("Notes on part {} of {}:\n{}", i, parts.size(), util::trim(note));
    }
    material = "Notes taken on each part of a long transcript, in order:\n\n" + notes;
  }

  const auto& sec = sections(language);
  auto instruction = fmt::format(
      "Write the summary in Markdown with exactly these sections:\n## {}\n2–4 sentences: what it was about and the "
      "outcome.\n## {}\n3–8 bullets, the most important things said, with the numbers and names that were "
      "mentioned.\n## {}\nBullets: who decided or will do what (and by when, if said). If nothing was decided, "
      "write \"{}\".\nOutput only the Markdown.",
      sec.first, sec.second, sec.third, sec.none);

  if (cancel->load()) return Err("Cancelled");
  // Set one second back so that the first piece of text passes the 60 ms limit at once. Pieces at
  // 0, 30 and 70 ms forward the first and third; text held back at the end is covered by the final
  // "done" event.
  auto last_forward = Clock::now() - std::chrono::seconds(1);
  auto written = TRY(run.write(system, fmt::format("{}\n\n{}", material, instruction), kSummaryTokens,
                               [&](const std::string& so_far) {
                                 auto now = Clock::now();
                                 if (now - last_forward < kForwardEvery) return;
                                 last_forward = now;
                                 emit("live-summary", progress(false, id, "writing", so_far));
                               }));
  auto summary = tidy(written, language);
  if (summary.empty()) return Err("The writer returned nothing");
  std::chrono::duration<double> took = Clock::now() - started;
  util::log("live-sessions", "summary of {} lines in {:.1f}s", lines.size(), took.count());

  // The record as it is now, in the same transaction as the write: a save or
  // rename since the first read stays.
  TRY(util::run_in(store_queue(), [&] {
    return update(st, id, [&](std::optional<Session>& now_rec) -> Result<bool> {
      // The session may have been deleted while the writer was working; the error leaves it
      // without a summary.
      if (!now_rec || now_rec->deleted) return Err("Session not found");
      int64_t now = now_ms();
      now_rec->summary = Summary{summary, std::string(language), run.writer, now};
      now_rec->updated_at = now;
      return true;
    });
  }));
  emit("live-summary", progress(true, id, "done", summary));
  emit(kChanged, nullptr);
  return summary;
}

void register_summary_commands(dispatch::Dispatcher& d) {
  d.on("live_session_summarize",
       [](dispatch::Ctx& c, std::string id, llm::WriterSel writer, std::string language) -> Result<std::string> {
         auto st = TRY(util::run_in(store_queue(), [app = c.app] { return db(app); }));
         const std::string key = writer.cloud ? writer.cloud->api_key : std::string();
         SummaryRun run;
         run.writer = writer.cloud ? writer.cloud->provider : "local";
         run.emit = [app = c.app](const std::string& name, const Json& payload) { (void)app.emit(name, payload); };
         // Capturing by reference is sound because summarize() finishes before this handler
         // returns. The shared flag goes along so that a cancel can also reach a request already
         // in progress.
         run.write = [&, slot = llm::writer_slot(c.state)](std::string_view system, std::string_view user,
                                                           uint32_t max_tokens,
                                                           const std::function<void(const std::string&)>& on_text) {
           return llm::write(writer, system, user, on_text, max_tokens, slot, cancel_flag());
         };
         auto r = summarize(*st, id, language, run);
         // Error text may quote the request, so the key is masked before the message leaves the
         // handler.
         if (!r) return Err(without_key(r.error(), key));
         return r;
       });
  d.on("live_session_cancel", [](dispatch::Ctx&) -> Status {
    // Only raises the flag and answers at once; the running summary ends later, on its own call.
    cancel_flag()->store(true);
    return Ok();
  });
}

}  // namespace live_sessions
