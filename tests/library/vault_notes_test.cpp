// The vault's configuration file and status, glossary notes, and which
// notes a note embeds.
#include "library/note_links.h"
#include "library/vault_glossary.h"
#include "library/vault_state.h"
#include "util/json.h"
#include "vault_support.h"

using namespace vault;
using util::Json;

namespace {

// Connects `path` in memory only, for the length of the test.
struct Connected {
  // Sets nothing but the path, so the source, domain and languages keep their defaults. The path
  // is taken as given and needn't exist.
  explicit Connected(const fs::path& path) {
    VaultConfig c;
    c.path = path.string();
    lock()->config = c;
  }
  // Resets the whole shared State and not just the config, so a status that a test set or
  // published doesn't leak into the next one.
  ~Connected() { *lock() = State{}; }
};

}  // namespace

TEST(VaultConfigFile, ReadingTheConfiguration) {
  // An unknown key such as "extra" is ignored and a missing one reads as an empty string, whereas
  // a value of the wrong type below is an error.
  auto c = VaultConfig::from_json(Json::parse(R"({"path":"/v","domain":"law","extra":5})"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->path, "/v");
  EXPECT_EQ(c->domain, "law");
  EXPECT_EQ(c->source, "");
  EXPECT_EQ(VaultConfig::from_json(Json::parse(R"({"domain":3})")).error(),
            "invalid type: integer `3`, expected a string");
  EXPECT_FALSE(VaultConfig::from_json(Json::parse("[]")));
  EXPECT_FALSE(util::parse_json(R"({"path":"/a","path":"/b"})"));  // a key given twice
}

TEST(VaultConfigFile, SavedWholeAndReadBack) {
  TempDir tmp;
  // Has to be set before the first save: the configuration file is looked for under this folder,
  // so without it the test would touch the user's own data.
  EnvGuard data("XDG_DATA_HOME", (tmp.path / "data").string());
  host::AppHandle app;
  fs::path file = tmp.path / "data/parlavo/vault.json";
  // Saving nullopt means removing the file, so a file that is already absent counts as success.
  EXPECT_TRUE(save_config(app, std::nullopt));  // nothing there yet
  EXPECT_FALSE(save_config(app, VaultConfig{}));  // the folder is not created
  fs::create_directories(file.parent_path());
  // The fields are filled by position, in the same order as the keys in the expected JSON below.
  // Reordering the struct would silently move these values.
  VaultConfig c{"/v", "git", "https://h/r.git", "main", "", "general", "English", ""};
  ASSERT_TRUE(save_config(app, c));
  EXPECT_EQ(slurp(file),
            "{\n  \"path\": \"/v\",\n  \"source\": \"git\",\n  \"gitUrl\": \"https://h/r.git\",\n  \"gitBranch\": \"main\",\n"
            "  \"nasUrl\": \"\",\n  \"domain\": \"general\",\n  \"sourceLang\": \"English\",\n  \"targetLang\": \"\"\n}");
  EXPECT_EQ(load_config(app), c);
  put_file(file, R"({"path":"/only"})");
  EXPECT_EQ(load_config(app), (VaultConfig{"/only", "", "", "", "", "", "", ""}));
  // Input cut off in the middle loads as no configuration at all, not as one holding the path read
  // so far.
  put_file(file, R"({"path":"/only",)");
  EXPECT_EQ(load_config(app), std::nullopt);
  ASSERT_TRUE(save_config(app, std::nullopt));
  EXPECT_FALSE(fs::exists(file));
}

TEST(VaultStatusRecord, EmptyStatusAndPublish) {
  // Compared as text, so the key order counts too. An absent config or error is written as null,
  // not left out.
  EXPECT_EQ(util::dump_json(to_json(VaultStatus{})),
            R"({"config":null,"kind":"","notes":0,"glossaryNotes":0,"terms":0,"skippedTerms":0,"queued":0,"removed":0,)"
            R"("indexed":0,"lastSync":0,"syncing":false,"error":null,"gitHead":"","lastPull":0,"mounted":false})");
  TempDir tmp;
  fs::create_directories(tmp.path / ".obsidian");
  Connected conn(tmp.path);
  host::AppHandle app;
  std::vector<std::string> sent;
  app.listen_any("vault-status", [&](const std::string& p) { sent.push_back(p); });
  // Set to true first because the default is already false; otherwise the check below wouldn't
  // show that publish clears it.
  lock()->status.syncing = true;
  // The note count and the six sync counts are passed in the order they appear in the JSON. 1 to 6
  // all differ, so two swapped counts would show in the text search below.
  auto s = publish(app, "abc1234", 77, tmp.path, 3, SyncCounts{1, 2, 3, 4, 5, 6}, "trouble");
  EXPECT_EQ(s.kind, "obsidian");
  EXPECT_FALSE(s.syncing);
  EXPECT_TRUE(s.mounted);  // even with an error
  EXPECT_EQ(s.error, "trouble");
  EXPECT_EQ(s.config->path, tmp.path.string());
  // Seconds, not milliseconds.
  EXPECT_NEAR(static_cast<double>(s.last_sync), static_cast<double>(time(nullptr)), 5.0);
  ASSERT_EQ(sent.size(), 1u);
  // Listeners get the same status that publish returns, in a single event.
  EXPECT_EQ(Json::parse(sent[0]), to_json(s));
  EXPECT_EQ(sent[0].find(R"("notes":3,"glossaryNotes":1,"terms":2,"skippedTerms":3,"queued":4,"removed":5,"indexed":6)") !=
                std::string::npos,
            true);
}

TEST(VaultRoot, NearestMarkerThenTheConnectedFolder) {
  TempDir tmp;
  fs::path v = tmp.path / "notes";
  fs::create_directories(v / "inner/.obsidian");
  fs::create_directories(v / "deep/er");
  fs::create_directories(tmp.path / "notes-old");
  // With no marker folder above the note and nothing connected yet, there is no root to find.
  EXPECT_EQ(vault_root(v / "deep/er/a.md"), std::nullopt);
  Connected conn(v);
  // inner/x was never created, so the search works on the path's parents and doesn't need the note
  // to exist. The marker in inner wins over the connected folder further up.
  EXPECT_EQ(vault_root(v / "inner/x/a.md"), v / "inner");
  EXPECT_EQ(vault_root(v / "deep/er/a.md"), v);
  EXPECT_EQ(vault_root(v / "a.md"), v);
  // "notes-old" begins with the same characters as the connected "notes". A plain string prefix
  // test would wrongly accept it, so whole path components have to match.
  EXPECT_EQ(vault_root(tmp.path / "notes-old/a.md"), std::nullopt);
}

TEST(VaultGlossary, Properties) {
  // Covers quotes being stripped, list items and bracketed values joined with ", ", a line without
  // a colon skipped, and reading stopped at the closing line, so "Body" is not a property.
  auto p = properties("---\ntitle: \"Medical\"\ntags:\n  - glossary\n  - 'work'\ntype: [Glossary]\nnot a property\n---\nBody: no\n");
  EXPECT_EQ(p, (std::map<std::string, std::string>{{"title", "Medical"}, {"tags", "glossary, work"}, {"type", "Glossary"}}));
  // Front matter counts only when the opening line is the first line of the text.
  EXPECT_TRUE(properties("no front matter\n---\nkey: v\n").empty());
  // Keys are lowercased, as "From" is found under "from", and the carriage return is not kept in
  // the value.
  EXPECT_EQ(properties("---\r\nFrom: vi\r\n").at("from"), "vi");  // no closing line: to the end
}

TEST(VaultGlossary, WhichNotesAreGlossaries) {
  // A note qualifies by tag, type, hashtag or path. Tags match whole words, so "glossary-terms"
  // and "#glossary," fail. In the path, case is ignored and the folder counts only at the top of
  // the vault: "Glossary/x.md" passes and "notes/glossaries/medical.md" doesn't, while a file
  // named Glossary.md passes in a subfolder.
  struct Case {
    std::string text, rel;
    bool glossary;
  } cases[] = {
      {"---\ntags:\n- glossary\n- work\n---\n", "a.md", true},
      {"---\ntype: Glossary\n---\n", "a.md", true},
      {"---\ntags: glossary-terms\n---\n", "a.md", false},
      {"---\ntags: [work, #glossary]\n---\n", "a.md", true},
      {"Terms for the team #Glossary\n", "a.md", true},
      {"Terms for the team #glossary,\n", "a.md", false},
      {"```\n#glossary\n```\n", "a.md", true},  // only the fence line itself is passed over
      {"  ```sh #glossary\n", "a.md", false},
      {"text\n", "glossaries/medical.md", true},
      {"text\n", "Glossary/x.md", true},
      {"text\n", "notes/glossaries/medical.md", false},
      {"text\n", "notes/Glossary.md", true},
      {"text\n", "glossary", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_glossary(c.text, c.rel, properties(c.text)), c.glossary) << c.rel << " " << c.text;
}

TEST(VaultGlossary, TermsFromTablesAndLists) {
  VaultConfig cfg;
  cfg.source_lang = "English";
  cfg.target_lang = "Vietnamese";
  // These sit on the length limits: a source of 80 characters is kept and one of 81 dropped, and a
  // translation of 121 drops its line. All are ASCII, so the case doesn't tell bytes from
  // characters.
  std::string term81(81, 'x'), term80(80, 'y'), tr121(121, 'z');
  // A table's first row is taken as a header only if a separator row follows. Without one, "Term |
  // Translation" becomes a term itself, as the second case shows.
  struct Case {
    std::string body;
    std::vector<std::vector<std::string>> want;  // source, target, note
  } cases[] = {
      {"| Term | Translation | Note |\n|---|:--:|---|\n| **heart** | tim | organ |\n| [[lung]] | `phổi` |\n",
       {{"heart", "tim", "organ"}, {"lung", "phổi", ""}}},
      {"| Term | Translation |\n| heart | tim |\n", {{"Term", "Translation", ""}, {"heart", "tim", ""}}},
      {"| only |\n", {}},
      {"1. **blood** → máu\n- vein -> tĩnh mạch\n* cell => tế bào\n+ bone = xương\n", 
       {{"blood", "máu", ""}, {"vein", "tĩnh mạch", ""}, {"cell", "tế bào", ""}, {"bone", "xương", ""}}},
      {"term\tthuật ngữ = x\n", {{"term", "thuật ngữ = x", ""}}},
      {"heart: tim\n", {}},
      {"# heading = no\n> quote = no\n\n", {}},
      {"```\ncode = no\n```\n~~~\nmore = no\n~~~\nafter = sau\n", {{"after", "sau", ""}}},
      {term81 + " = a\n" + term80 + " = b\nc = " + tr121 + "\n = empty\n", {{term80, "b", ""}}},
      {"%% hidden = no %%\n![[Other]]\n[[Link|Alias]] = bí danh\n", {{"Alias", "bí danh", ""}}},
  };
  for (const auto& c : cases) {
    auto terms = parse_glossary(c.body, "glossary/med.md", cfg, {});
    std::vector<std::vector<std::string>> got;
    for (const auto& t : terms) {
      got.push_back({t.source, t.target, t.note});
      EXPECT_EQ(t.origin, "vault:glossary/med.md");
      EXPECT_EQ(t.source_lang, "English");
      EXPECT_EQ(t.target_lang, "Vietnamese");
      // The parser leaves the id empty and the hit count at zero; what it does fill in is the
      // origin, built as "vault:" plus the note's relative path.
      EXPECT_EQ(t.id, "");
      EXPECT_EQ(t.hits, 0u);
    }
    EXPECT_EQ(got, c.want) << c.body;
  }
}

TEST(VaultGlossary, LanguagesAndDomains) {
  VaultConfig cfg;
  cfg.source_lang = "English";
  cfg.target_lang = "Vietnamese";
  // No case expects this value: a note that names no domain gets an empty one, not the vault's.
  // The languages differ, as they do fall back to the configuration.
  cfg.domain = "library-domain";
  // A note may give a domain's name in any case or its id, and both yield the id. An unknown name
  // is kept in lowercase, and "All" becomes the empty domain.
  std::vector<knowledge::Domain> domains = {{"custom:med-abc123", "Medicine", ""}, {"custom:law-def456", "Law", ""}};
  struct Case {
    std::string front;
    std::string source_lang, target_lang, domain;
  } cases[] = {
      {"source_lang: vi\nto: JA", "Vietnamese", "Japanese", ""},
      {"source-lang: xx\nfrom: fr", "English", "Vietnamese", ""},  // the first present decides
      {"from: German\ntarget-lang: korean", "German", "Korean", ""},
      {"domain: All", "English", "Vietnamese", ""},
      {"domain: mEDICINE", "English", "Vietnamese", "custom:med-abc123"},
      {"domain: custom:law-def456", "English", "Vietnamese", "custom:law-def456"},
      {"domain: Cooking Club", "English", "Vietnamese", "cooking club"},
  };
  // In the second case "source-lang: xx" is present but unknown, so "from: fr" is not consulted
  // and the configured English stands.
  for (const auto& c : cases) {
    auto terms = parse_glossary("---\n" + c.front + "\n---\na = b\n", "g.md", cfg, domains);
    ASSERT_EQ(terms.size(), 1u) << c.front;
    EXPECT_EQ(terms[0].source_lang, c.source_lang) << c.front;
    EXPECT_EQ(terms[0].target_lang, c.target_lang) << c.front;
    EXPECT_EQ(terms[0].domain, c.domain) << c.front;
  }
  EXPECT_EQ(language(" TH "), "Thai");
  EXPECT_EQ(language("Klingon"), std::nullopt);
  // Wrappers are peeled off layer by layer: spaces, then the link brackets, the bold marks and the
  // backticks.
  EXPECT_EQ(plain(" [[**`x`**]] "), "x");
}

TEST(VaultLinks, WhatANoteEmbeds) {
  TempDir tmp;
  fs::path v = tmp.path / "v";
  fs::create_directories(v / ".obsidian");
  // The second link to a, the picture, the missing note and the link to itself must all add
  // nothing to the result.
  put_file(v / "top.md", "![[a#Part]] ![[a]] ![[pic.png]] ![[nowhere]] ![[top]]");
  put_file(v / "a.md", "![[b|alias]] ![[top]]");
  put_file(v / "b.md", "![[c#^id]]");
  put_file(v / "c.md", "![[d]]");
  put_file(v / "d.md", "end");
  put_file(v / "sub/e.md", "![[b]]");
  put_file(v / "sub/b.md", "the nearer b");
  // Order matters in the comparison. From a.md, b is level one, c two and d three, so d is still
  // reached; from top.md the same chain starts one level later and stops at c.
  struct Case {
    std::string note;
    std::vector<std::string> want;
  } cases[] = {
      {"top.md", {"a.md", "b.md", "c.md"}},  // three levels: d is out of reach
      {"a.md", {"b.md", "c.md", "d.md", "top.md"}},  // the way back to a itself is left out
      {"sub/e.md", {"sub/b.md"}},
      {"d.md", {}},
  };
  for (const auto& c : cases) {
    auto got = embeds_of(v / c.note, slurp(v / c.note));
    std::vector<std::string> rel;
    for (auto& p : got) rel.push_back(p.lexically_relative(v).string());
    EXPECT_EQ(rel, c.want) << c.note;
  }
  // The note's text is passed in, so loose.md needn't exist; its path serves to find the vault and
  // the folder that links start from.
  EXPECT_TRUE(embeds_of(tmp.path / "loose.md", "![[a]]").empty());  // not in a vault
}

TEST(VaultLinks, ResolvingTargets) {
  TempDir tmp;
  fs::path v = tmp.path / "v";
  fs::create_directories(v / ".obsidian");
  // Names are repeated on purpose so that each rule has to choose: b beside the linking note and
  // at the root, c at two depths, and e in two folders with neither at the root.
  for (const char* rel : {"notes/a.md", "notes/b.md", "b.md", "deep/x/c.md", "c.md", "other/d/e.md", "far/e.md",
                          "projects/f.md", "notes/Upper Case.md"})
    put_file(v / rel, "x");
  fs::path from = v / "notes/a.md";
  struct Case {
    std::string target;
    std::optional<std::string> want;
  } cases[] = {
      {"b", "notes/b.md"},             // beside the linking note first
      {"/b", "b.md"},                   // then from the vault folder
      {"c", "c.md"},                    // by name: the shortest path
      {"e", "far/e.md"},
      {"projects/f", "projects/f.md"},  // a relative path from the vault folder
      {" Notes\\UPPER case.md ", "notes/Upper Case.md"},
      {"b.png", std::nullopt},          // attachments are no notes
      {"missing", std::nullopt},
  };
  // The backslash case shows that a target is trimmed, its separators turned into slashes, its
  // case ignored and its .md ending accepted.
  for (const auto& c : cases) {
    auto got = resolve(v, from, c.target);
    std::optional<std::string> rel;
    if (got) rel = got->lexically_relative(v).string();
    EXPECT_EQ(rel, c.want) << c.target;
  }
}

TEST(VaultLinks, ExpandingEmbeds) {
  TempDir tmp;
  fs::path v = tmp.path / "v";
  fs::create_directories(v / ".obsidian");
  // A section runs to the next heading of the same or a higher level, so "### Deeper" stays in
  // "Wanted" and "## Next" ends it. Front matter is dropped when the whole note is embedded.
  put_file(v / "Sections.md",
           "---\ntitle: x\n---\n\n# Top\nintro\n## Wanted\nbody\n### Deeper\nstill\n## Next\nnot this\n");
  // A block id on a list item picks that item alone, and one at the end of a paragraph picks all
  // its lines; the marker itself is removed.
  put_file(v / "Blocks.md", "- first\n- picked item ^item\n\nLine one\nline two ^para\n\nCó phải không à ^vi\n");
  // One, Two and Three use up the three levels, so the embed of Four is removed. That differs from
  // a missing note or a picture, whose embed stays as typed.
  put_file(v / "One.md", "one ![[Two]]");
  put_file(v / "Two.md", "two ![[Three]]");
  put_file(v / "Three.md", "three ![[Four]]");
  put_file(v / "Four.md", "four");
  put_file(v / "Ping.md", "ping ![[Pong]]");
  put_file(v / "Pong.md", "pong ![[Ping]]");
  struct Case {
    std::string text, want;
  } cases[] = {
      {"a ![[Sections#Wanted]] b", "a \n## Wanted\nbody\n### Deeper\nstill\n b"},
      {"![[Sections]]", "\n# Top\nintro\n## Wanted\nbody\n### Deeper\nstill\n## Next\nnot this\n"},
      {"![[Blocks#^item|alias]]", "\n- picked item\n"},
      {"![[Blocks#^para]]", "\nLine one\nline two\n"},
      {"![[Blocks#^vi]]", "\nCó phải không à\n"},  // "à" ends in the byte of U+00A0, a space
      {"[![[Sections#Nowhere]]]", "[\n\n]"},
      {"![[One]]", "\none \ntwo \nthree\n"},  // three levels; the fourth embed goes
      {"![[Ping]]", "\nping \npong\n"},         // the cycle is cut
      {"![[photo.png]] ![[Missing]]", "![[photo.png]] ![[Missing]]"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_embeds(v / "Host.md", c.text), c.want) << c.text;
  EXPECT_EQ(expand_embeds(tmp.path / "Loose.md", "![[Four]]"), "![[Four]]");  // in no vault
}

// Steps on by one character, so overlapping matches would count separately; the strings searched
// for here can't overlap themselves.
size_t occurrences(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Notes that embed each other a thousand times over: each target is
// expanded once per note, the repeats left as typed, and all the embeds of
// a note together add at most 4 MiB.
TEST(VaultLinks, ExpandingEachTargetOnceWithinABound) {
  TempDir tmp;
  fs::path v = tmp.path / "v";
  fs::create_directories(v / ".obsidian");
  std::string top, mid, many;
  // Expanding every repeat would give 1000 × 1000 copies of the leaf, about 11 MB from two small
  // notes.
  for (int i = 0; i < 1000; ++i) {
    top += "![[mid]]\n";
    mid += "![[leaf]]\n";
  }
  put_file(v / "mid.md", mid);
  put_file(v / "leaf.md", "harbour log");
  std::string got = expand_embeds(v / "top.md", top);
  EXPECT_EQ(occurrences(got, "harbour log"), 1u);
  EXPECT_EQ(occurrences(got, "![[mid]]"), 999u);
  EXPECT_EQ(occurrences(got, "![[leaf]]"), 999u);

  // 60 distinct notes of 100 KB: the first 41 fit in 4 MiB, the rest stay typed.
  fs::path w = tmp.path / "w";
  fs::create_directories(w / ".obsidian");
  // 41 notes make 4,100,000 bytes, under the bound of 4,194,304; a 42nd would make 4,200,000. So
  // big0 to big40 are expanded and the 19 from big41 on stay typed.
  for (int i = 0; i < 60; ++i) {
    put_file(w / fmt::format("big{}.md", i), std::string(100'000, 'a' + i % 26));
    many += fmt::format("![[big{}]]\n", i);
  }
  got = expand_embeds(w / "top.md", many);
  // The extra 60 × 2 allows for the newline put before and after each embed.
  EXPECT_LE(got.size(), many.size() + (4u << 20) + 60 * 2);
  EXPECT_EQ(occurrences(got, "![[big"), 60u - 41u);
  EXPECT_EQ(got.find("![[big40]]"), std::string::npos);
  EXPECT_NE(got.find("![[big41]]"), std::string::npos);
}

// Parts a note doesn't have are looked up in it once read, and each costs
// 256 bytes of the 4 MiB: past 16384 of them the embeds stay as typed.
TEST(VaultLinks, MissingPartsCostTheBound) {
  TempDir tmp;
  fs::path v = tmp.path / "v";
  fs::create_directories(v / ".obsidian");
  put_file(v / "big.md", "# Big\n\n## Wanted\nthe wanted part\n");
  std::string misses;
  // Every name is different because a repeated target would be left as typed and cost nothing
  // here. Each miss is replaced by two newlines around an empty part.
  for (int i = 0; i < 16383; ++i) misses += fmt::format("![[big#x{}]]", i);
  // 16383 misses cost 4,194,048 bytes, leaving 256, which is enough for the short "Wanted"
  // section.
  EXPECT_EQ(expand_embeds(v / "top.md", misses + "![[big#Wanted]]"),
            std::string(16383 * 2, '\n') + "\n## Wanted\nthe wanted part\n");
  // A missing block costs the same as a missing heading. This one brings the total to 16384 × 256
  // = 4,194,304, the whole bound, so the section that does exist is no longer expanded.
  misses += "![[big#^gone]]";
  EXPECT_EQ(expand_embeds(v / "top.md", misses + "![[big#Wanted]]"), std::string(16384 * 2, '\n') + "![[big#Wanted]]");
}

// A folder of the vault that can't be listed is an error, not "no notes".
TEST(VaultLinks, AFolderThatCannotBeListed) {
  TempDir tmp;
  fs::path v = tmp.path / "v";
  put_file(v / "a.md", "x");
  fs::path plain = tmp.path / "plain.md";
  put_file(plain, "x");
  EXPECT_EQ(walk(tmp.path / "gone").error(), fmt::format("The vault's folder {} can't be read: No such file or directory", (tmp.path / "gone").string()));
  // A regular file is refused as the vault's folder even though it is itself a note.
  EXPECT_EQ(walk(plain).error(), fmt::format("The vault's folder {} can't be read: Not a directory", plain.string()));
}

TEST(VaultLinks, WalkingTheVault) {
  TempDir tmp;
  fs::path v = tmp.path / "v";
  std::string twelve, thirteen;
  // Twelve folders down is the deepest level still walked; the note at thirteen must be missing
  // from the result.
  for (int i = 0; i < 12; ++i) twelve += "d/";
  thirteen = twelve + "d/";
  // Hidden files, hidden folders and node_modules are passed over, while the .md ending matches in
  // either case.
  for (std::string rel : {"a.md", "B.MD", "x.txt", ".hidden.md", ".obsidian/w.md", "node_modules/p.md", "sub/c.md"})
    put_file(v / rel, "x");
  put_file(v / twelve / "deep.md", "x");
  put_file(v / thirteen / "deeper.md", "x");
  fs::create_directories(tmp.path / "outside");
  put_file(tmp.path / "outside/o.md", "x");
  // Linked folders are not entered, so o.md must not turn up under link/.
  fs::create_directory_symlink(tmp.path / "outside", v / "link");
  // A named pipe would hold the sync in its first read.
  ASSERT_EQ(::mkfifo((v / "pipe.md").c_str(), 0600), 0);
  std::vector<std::string> got;
  auto notes = walk(v);
  ASSERT_TRUE(notes) << notes.error();
  for (const auto& n : *notes) got.push_back(n.rel);
  // The list is sorted by byte value, so "B.MD" comes before "a.md", and the long "d/" path before
  // "sub/".
  EXPECT_EQ(got, (std::vector<std::string>{"B.MD", "a.md", twelve + "deep.md", "sub/c.md"}));
}
