// The tokenizer pipeline: added tokens are cut out first, the rest is
// normalised, pre-tokenised and given to the model; then truncation, the
// post-processor's special tokens and padding, as tokenizer.json says.
#include "tokenizer/tokenizer.h"

#include <unordered_map>
#include <unordered_set>

#include "util/files.h"
#include "util/json.h"
#include "util/text.h"
#include "tokenizer/parts.h"

namespace tokenizer {

using namespace tok;

namespace {

// ---- post-processors ----

struct TemplateItem {
  bool special;      // a special token, else the text
  std::string name;  // the special token's key
  // Given to every token this item contributes.
  uint32_t type_id;
};

// One template key may stand for several tokens. The two lists run in parallel, and
// make_post_processor rejects entries whose lengths differ.
struct SpecialIds {
  std::vector<uint32_t> ids;
  std::vector<std::string> tokens;
};

// The five vectors of an Encoding are parallel, so each helper here pushes to all of them. Special
// tokens are attended to (mask 1) and flagged in special_tokens_mask.
void append_special(Encoding& e, uint32_t id, const std::string& token, uint32_t type_id) {
  e.ids.push_back(id);
  e.tokens.push_back(token);
  e.type_ids.push_back(type_id);
  e.attention_mask.push_back(1);
  e.special_tokens_mask.push_back(1);
}

// The text's type ids are replaced by `type_id`, while both masks are carried over. The token
// strings are moved out, so `text` is spent afterwards.
void append_text(Encoding& e, Encoding&& text, uint32_t type_id) {
  for (size_t i = 0; i < text.size(); ++i) {
    e.ids.push_back(text.ids[i]);
    e.tokens.push_back(std::move(text.tokens[i]));
    e.type_ids.push_back(type_id);
    e.attention_mask.push_back(text.attention_mask[i]);
    e.special_tokens_mask.push_back(text.special_tokens_mask[i]);
  }
}

struct Template : PostProcessor {
  std::vector<TemplateItem> single;
  std::unordered_map<std::string, SpecialIds> specials;
  size_t added_count() const override {
    size_t n = 0;
    // Counts ids rather than items, since one special item may expand to several. Truncation
    // relies on this to leave enough room.
    for (const auto& it : single)
      if (it.special) n += specials.at(it.name).ids.size();
    return n;
  }
  // Rebuilds the encoding in template order. Without special tokens the text items still go
  // through, so their type ids apply either way.
  void process(Encoding& enc, bool add_special) const override {
    Encoding out;
    for (const auto& it : single) {
      if (!it.special) {
        append_text(out, std::move(enc), it.type_id);
      } else if (add_special) {
        // at() finds the key because the loader refuses a template that names an unknown special
        // token.
        const auto& s = specials.at(it.name);
        for (size_t k = 0; k < s.ids.size(); ++k) append_special(out, s.ids[k], s.tokens[k], it.type_id);
      }
    }
    enc = std::move(out);
  }
};

// RobertaProcessing and BertProcessing: [cls] text [sep].
struct Wrap : PostProcessor {
  std::string cls, sep;
  uint32_t cls_id = 0, sep_id = 0;
  size_t added_count() const override { return 2; }
  void process(Encoding& enc, bool add_special) const override {
    // Unlike Template, nothing is touched here when special tokens are off.
    if (!add_special) return;
    Encoding out;
    append_special(out, cls_id, cls, 0);
    append_text(out, std::move(enc), 0);
    append_special(out, sep_id, sep, 0);
    enc = std::move(out);
  }
};

struct NoOp : PostProcessor {
  size_t added_count() const override { return 0; }
  void process(Encoding&, bool) const override {}
};

// Each part processes the result of the one before, so a later part wraps the tokens an earlier
// one added, and the counts add up.
struct SequencePost : PostProcessor {
  std::vector<std::unique_ptr<PostProcessor>> parts;
  size_t added_count() const override {
    size_t n = 0;
    for (const auto& p : parts) n += p->added_count();
    return n;
  }
  void process(Encoding& enc, bool add_special) const override {
    for (const auto& p : parts) p->process(enc, add_special);
  }
};

// Reads pairs such as ["</s>", 2]. A wrong shape is returned as an error, but a wrong member type
// or an id outside 32 bits throws and is caught in from_json.
Result<std::pair<std::string, uint32_t>> token_pair(const JsonDoc& j) {
  if (!j.is_array() || j.size() != 2) return Err("expected a [token, id] pair");
  return std::pair{j[0].get<std::string>(), value<uint32_t>(j[1])};
}

// Decides whether a single_word token stands alone: with an underscore, letter or digit next to
// it, it does not.
bool is_word_char(char32_t c) { return c == U'_' || is_alnum(c); }

}  // namespace

Result<std::unique_ptr<PostProcessor>> tok::make_post_processor(const JsonDoc& j) {
  if (j.is_null()) return std::unique_ptr<PostProcessor>();
  std::string type = opt<std::string>(j, "type", "");
  if (type == "TemplateProcessing") {
    auto t = std::make_unique<Template>();
    for (const auto& [name, s] : j.at("special_tokens").items()) {
      SpecialIds ids;
      for (const auto& v : s.at("ids")) ids.ids.push_back(value<uint32_t>(v));
      for (const auto& v : s.at("tokens")) ids.tokens.push_back(v.get<std::string>());
      // Template::process indexes both lists with the same k, so unequal lengths must not get past
      // this point.
      if (ids.ids.size() != ids.tokens.size()) return Err("special token `{}` has {} ids for {} tokens", name, ids.ids.size(), ids.tokens.size());
      t->specials.emplace(name, std::move(ids));
    }
    for (const auto& item : j.at("single")) {
      if (item.contains("SpecialToken")) {
        const auto& s = item["SpecialToken"];
        TemplateItem it{true, s.at("id").get<std::string>(), opt<uint32_t>(s, "type_id", 0)};
        // Checked here so that the lookups during encoding cannot fail. It needs `special_tokens`
        // to have been read first.
        if (!t->specials.contains(it.name)) return Err("missing SpecialToken(s) with id(s) `{}`", it.name);
        t->single.push_back(std::move(it));
      } else if (item.contains("Sequence")) {
        const auto& s = item["Sequence"];
        t->single.push_back({false, "", opt<uint32_t>(s, "type_id", 0)});
      } else {
        return Err("unknown template item {}", item.dump());
      }
    }
    return std::unique_ptr<PostProcessor>(std::move(t));
  }
  if (type == "RobertaProcessing" || type == "BertProcessing") {
    auto w = std::make_unique<Wrap>();
    std::tie(w->cls, w->cls_id) = TRY(token_pair(j.at("cls")));
    std::tie(w->sep, w->sep_id) = TRY(token_pair(j.at("sep")));
    return std::unique_ptr<PostProcessor>(std::move(w));
  }
  if (type == "ByteLevel") return std::unique_ptr<PostProcessor>(std::make_unique<NoOp>());
  if (type == "Sequence") {
    // Counts this level for as long as the nested calls below run. The counter is per thread and
    // shared by the builders that use SequenceDepth.
    SequenceDepth depth;
    TRY_STATUS(depth.check("post_processor"));
    auto seq = std::make_unique<SequencePost>();
    for (const auto& p : j.at("processors")) {
      auto part = TRY(make_post_processor(p));
      // Null entries give an empty pointer and are left out, because SequencePost calls its parts
      // without a test.
      if (part) seq->parts.push_back(std::move(part));
    }
    return std::unique_ptr<PostProcessor>(std::move(seq));
  }
  return Err("unsupported post_processor `{}`", type);
}

// An array vocabulary is tested first, so it means Unigram even if `merges` is there too. If
// neither test fits, the type stays empty and is reported as unsupported.
Result<std::unique_ptr<Model>> tok::make_model(const JsonDoc& j) {
  std::string type = opt<std::string>(j, "type", "");
  if (type.empty()) {
    // Older files leave the type out; the fields tell.
    if (j.contains("vocab") && j["vocab"].is_array()) type = "Unigram";
    else if (j.contains("merges")) type = "BPE";
  }
  if (type == "BPE") return make_bpe_model(j);
  if (type == "Unigram") return make_unigram_model(j);
  return Err("unsupported model `{}`", type);
}

// ---- the tokenizer ----

struct Tokenizer::Impl {
  // An empty pointer means the stage is skipped. Only `model` has to be set: encode and the id
  // lookups use it without a test.
  std::unique_ptr<Normalizer> normalizer;
  std::unique_ptr<PreTokenizer> pre_tokenizer;
  std::unique_ptr<Model> model;
  std::unique_ptr<PostProcessor> post_processor;
  std::unique_ptr<Decoder> decoder;

  struct Added {
    AddedToken token;
    uint32_t id;
  };
  std::vector<Added> added;
  // Both maps hold indices into `added`, which stay valid because entries are appended or
  // overwritten in place, not removed.
  std::unordered_map<std::string, size_t> added_by_content;
  std::unordered_map<uint32_t, size_t> added_by_id;
  std::unordered_set<uint32_t> special_ids;
  ByteTrie raw_trie;   // tokens matched before normalisation (value: index in `added`)
  ByteTrie norm_trie;  // tokens matched in normalised text, by their normalised spelling
  ByteTrie raw_plain, norm_plain;  // the same without the special tokens, for caller text

  // `left` means the start of the text is cut away and its end kept.
  struct Truncation {
    size_t max_length;
    bool left;
  };
  std::optional<Truncation> truncation;
  struct Padding {
    std::optional<size_t> fixed;  // none: to the longest (a single text: no padding)
    size_t multiple = 0;
    bool left = false;
    uint32_t pad_id = 0, pad_type_id = 0;
    std::string pad_token = "[PAD]";
  };
  std::optional<Padding> padding;

  // Only records the token; the tries do not know it until refresh() runs. Empty contents are
  // ignored, as they could not be matched in text.
  void add(AddedToken t, uint32_t id) {
    if (t.content.empty()) return;
    if (auto it = added_by_content.find(t.content); it != added_by_content.end()) {
      // A known spelling takes the new flags but keeps its index and its first id.
      added[it->second].token = t;
    } else {
      added_by_content.emplace(t.content, added.size());
      added_by_id.emplace(id, added.size());
      added.push_back({t, id});
    }
    if (t.special) special_ids.insert(id);
  }

  // Rebuilds all four tries from `added`. It must run after the normalizer is set and after any
  // change to `added`, since matching uses only the tries. If two tokens normalise to the same
  // spelling, the one added first wins, because ByteTrie ignores later duplicates.
  void refresh() {
    std::vector<std::pair<std::string, int32_t>> raw, norm, raw_p, norm_p;
    for (size_t i = 0; i < added.size(); ++i) {
      const auto& t = added[i].token;
      auto& list = t.normalized ? norm : raw;
      list.emplace_back(t.normalized && normalizer ? normalizer->normalize(t.content) : t.content, static_cast<int32_t>(i));
      // Reuses the spelling just stored, so the plain tries differ from the full ones only in
      // lacking special tokens.
      if (!t.special) (t.normalized ? norm_p : raw_p).push_back(list.back());
    }
    raw_trie.build(std::move(raw));
    norm_trie.build(std::move(norm));
    raw_plain.build(std::move(raw_p));
    norm_plain.build(std::move(norm_p));
  }

  struct Seg {
    std::string text;
    int32_t added = -1;  // index in `added`, or -1 for plain text
    bool first = false;
  };

  // Cuts the added tokens of `trie` out of s: leftmost, longest first.
  void split_added(std::string_view s, bool first, const ByteTrie& trie, std::vector<Seg>& out) const {
    // With nothing to look for, the text passes through whole, even when it is empty.
    if (trie.empty()) {
      out.push_back({std::string(s), -1, first});
      return;
    }
    // `done` is the end of what has been handed out and `pos` the place being tried. Text between
    // them is still pending and becomes a plain segment at the next match or at the end.
    size_t done = 0;
    for (size_t pos = 0; pos < s.size();) {
      auto m = trie.longest(s.substr(pos));
      if (!m) {
        // Stepping by single bytes is enough: in valid UTF-8 a key cannot match from the middle of
        // a character.
        ++pos;
        continue;
      }
      const auto& t = added[m->second].token;
      size_t start = pos, stop = pos + m->first;
      if (t.single_word) {
        auto before = decode_utf8(s.substr(0, start));
        // Four bytes hold any one code point, and only the first one after the match is looked at.
        auto after = decode_utf8(s.substr(stop, 4));
        bool alone = (before.empty() || !is_word_char(before.back())) && (after.empty() || !is_word_char(after.front()));
        if (!alone) {
          // The rejected match is skipped whole, so no shorter key or key starting inside it is
          // tried. Its text stays pending and ends up in a plain segment.
          pos = stop;
          continue;
        }
      }
      if (t.lstrip) {
        // Looks back no further than `done`, so white space taken by the previous token is not
        // taken twice. The kept part is encoded again to turn a count of code points into a byte
        // offset, which relies on the input being valid UTF-8.
        auto left = decode_utf8(s.substr(done, start - done));
        size_t k = left.size();
        while (k > 0 && is_space(left[k - 1])) --k;
        start = done + encode_utf8(std::u32string_view(left).substr(0, k)).size();
      }
      // Takes the white space that follows into the token, one code point at a time. In "<x>  a"
      // the segment for "<x>" is "<x>  " and the rest is "a".
      if (t.rstrip) {
        while (stop < s.size()) {
          size_t n = std::min(utf8_len(static_cast<unsigned char>(s[stop])), s.size() - stop);
          auto c = decode_utf8(s.substr(stop, n));
          if (c.empty() || !is_space(c[0])) break;
          stop += n;
        }
      }
      // Only text that begins at byte 0 of a first stretch is first; text after an added token is
      // not, which Metaspace's First setting depends on.
      if (done < start) out.push_back({std::string(s.substr(done, start - done)), -1, first && done == 0});
      out.push_back({std::string(s.substr(start, stop - start)), m->second, false});
      done = pos = stop;
    }
    if (done < s.size()) out.push_back({std::string(s.substr(done)), -1, first && done == 0});
  }

  // The whole text as one piece that is not plain, so special tokens spelled in it are matched.
  Result<Encoding> encode(std::string_view text, bool add_special) const {
    const TextPiece whole{text, false};
    return encode(std::span(&whole, 1), add_special);
  }

  // The pieces as one text, except that a plain piece's special tokens are
  // not matched. Neighbours of one kind are joined first, so the ids differ
  // from those of the whole text only where caller text spells a special token.
  Result<Encoding> encode(std::span<const TextPiece> pieces_in, bool add_special) const {
    std::vector<std::pair<std::string, bool>> runs;
    for (const auto& piece : pieces_in) {
      // A new run starts only where `plain` changes, so a word or token split over two pieces of
      // the same kind is seen whole.
      if (runs.empty() || runs.back().second != piece.plain) runs.emplace_back("", piece.plain);
      runs.back().first.append(piece.text);
    }
    std::vector<Seg> segs;
    for (auto& [text, plain] : runs) {
      // Invalid input is decoded and encoded again, because split_added computes its offsets on
      // the assumption of valid UTF-8.
      std::string input = valid_utf8(text) ? std::move(text) : encode_utf8(decode_utf8(text));
      std::vector<Seg> raw;
      // First pass, on the text as written. Tokens found here go straight to `segs`, so the
      // normalizer cannot alter them. A run counts as the start of the input while `segs` is still
      // empty.
      split_added(input, segs.empty(), plain ? raw_plain : raw_trie, raw);
      for (auto& s : raw) {
        if (s.added >= 0) {
          segs.push_back(std::move(s));
          continue;
        }
        std::string n = normalizer ? normalizer->normalize(std::move(s.text)) : std::move(s.text);
        // Second pass, on the normalised remainder, against spellings that went through the same
        // normalizer. The results are appended to `segs`, which keeps the order of the text.
        split_added(n, s.first, plain ? norm_plain : norm_trie, segs);
      }
    }
    Encoding enc;
    std::vector<Piece> pieces;
    for (auto& s : segs) {
      // Added tokens bypass the pre-tokenizer and the model; their id is already known.
      if (s.added >= 0) {
        enc.ids.push_back(added[s.added].id);
        enc.tokens.push_back(std::move(s.text));  // as written, with any white space it took
        continue;
      }
      if (s.text.empty()) continue;
      pieces.clear();
      pieces.push_back({std::move(s.text), s.first});
      if (pre_tokenizer) pre_tokenizer->split(pieces);
      // The model appends ids and tokens in step; the other three vectors are filled once the
      // count is known.
      for (const auto& p : pieces) TRY_STATUS(model->tokenize(p.text, enc));
    }
    size_t n = enc.ids.size();
    enc.type_ids.assign(n, 0);
    enc.attention_mask.assign(n, 1);
    // Zero also for special tokens that were spelled in the text: the mask marks only what the
    // post-processor and padding add.
    enc.special_tokens_mask.assign(n, 0);

    if (truncation) {
      // Room is kept for the special tokens that are added after the cut: with max_length 512 and
      // two of them, the text may keep 510. If they fill the limit by themselves, max is 0 and no
      // text is left.
      size_t reserve = add_special && post_processor ? post_processor->added_count() : 0;
      size_t max = truncation->max_length > reserve ? truncation->max_length - reserve : 0;
      if (enc.size() > max) {
        // The same cut goes through all five vectors, which have to stay equal in length.
        auto cut = [&](auto& v) {
          if (truncation->left) v.erase(v.begin(), v.end() - static_cast<ptrdiff_t>(max));
          else v.resize(max);
        };
        cut(enc.ids), cut(enc.tokens), cut(enc.type_ids), cut(enc.attention_mask), cut(enc.special_tokens_mask);
      }
    }
    // Runs after truncation, so the special tokens are not cut off, and before padding, so they
    // count towards the target length.
    if (post_processor) post_processor->process(enc, add_special);
    if (padding) {
      // Without a fixed length the target starts at the current size, so only `multiple` can add
      // padding. It rounds up: 10 tokens with a multiple of 8 become 16. A text longer than the
      // fixed length is not shortened.
      size_t target = padding->fixed.value_or(enc.size());
      if (padding->multiple > 0 && target % padding->multiple != 0)
        target += padding->multiple - target % padding->multiple;
      if (target > enc.size()) {
        size_t k = target - enc.size();
        auto pad = [&](auto& v, auto value) {
          if (padding->left) v.insert(v.begin(), k, value);
          else v.insert(v.end(), k, value);
        };
        pad(enc.ids, padding->pad_id);
        pad(enc.tokens, padding->pad_token);
        pad(enc.type_ids, padding->pad_type_id);
        // Padding is masked out of attention but flagged as special.
        pad(enc.attention_mask, 0u);
        pad(enc.special_tokens_mask, 1u);
      }
    }
    return enc;
  }

  // Added tokens come first, so their content is used even when the model has its own entry for
  // the id. The result is null if neither knows the id, and otherwise points into stored data.
  const std::string* token_of(uint32_t id) const {
    if (auto it = added_by_id.find(id); it != added_by_id.end()) return &added[it->second].token.content;
    return model->id_to_token(id);
  }
};

namespace {

Result<std::unique_ptr<Tokenizer::Impl>> impl_from_json(const JsonDoc& doc) {
  auto d = std::make_unique<Tokenizer::Impl>();
  // A missing section reads as null, just like one written as null. The static null value lets the
  // lambda return a reference in both cases.
  auto section = [&](const char* key) -> const JsonDoc& {
    static const JsonDoc null;
    auto it = doc.find(key);
    return it == doc.end() ? null : *it;
  };
  if (!doc.is_object()) return Err("tokenizer.json must hold an object");
  if (section("model").is_null()) return Err("tokenizer.json has no model");
  d->normalizer = TRY(make_normalizer(section("normalizer")));
  d->pre_tokenizer = TRY(make_pre_tokenizer(section("pre_tokenizer")));
  d->model = TRY(make_model(section("model")));
  d->post_processor = TRY(make_post_processor(section("post_processor")));
  d->decoder = TRY(make_decoder(section("decoder")));
  if (const auto& list = section("added_tokens"); list.is_array()) {
    for (const auto& t : list) {
      AddedToken a;
      a.content = t.at("content").get<std::string>();
      a.special = opt(t, "special", false);
      a.single_word = opt(t, "single_word", false);
      a.lstrip = opt(t, "lstrip", false);
      a.rstrip = opt(t, "rstrip", false);
      // Unless the file says otherwise, special tokens are matched in the raw text and other added
      // tokens in the normalised text.
      a.normalized = opt(t, "normalized", !a.special);
      d->add(std::move(a), value<uint32_t>(t.at("id")));
    }
  }
  if (const auto& t = section("truncation"); t.is_object())
    d->truncation = Tokenizer::Impl::Truncation{value<size_t>(t.at("max_length")),
                                                opt<std::string>(t, "direction", "Right") == "Left"};
  if (const auto& p = section("padding"); p.is_object()) {
    Tokenizer::Impl::Padding pad;
    const auto& strategy = p.at("strategy");
    // Any other strategy leaves `fixed` empty.
    if (strategy.is_object() && strategy.contains("Fixed")) pad.fixed = value<size_t>(strategy["Fixed"]);
    pad.multiple = opt<size_t>(p, "pad_to_multiple_of", 0);
    pad.left = opt<std::string>(p, "direction", "Right") == "Left";
    pad.pad_id = opt<uint32_t>(p, "pad_id", 0);
    pad.pad_type_id = opt<uint32_t>(p, "pad_type_id", 0);
    pad.pad_token = opt<std::string>(p, "pad_token", "[PAD]");
    d->padding = std::move(pad);
  }
  // Has to come last: it needs the normalizer and the full list of added tokens.
  d->refresh();
  return d;
}

}  // namespace

namespace {

// Not derived from std::exception, so the callers catch it separately and report the depth in
// their own words.
struct TooDeep {};

// Nesting is bounded while reading, so nothing that walks the tree later (a
// dump in an error, a copy) can recurse as deep as the file goes.
JsonDoc parse_doc(std::string_view text) {
  return JsonDoc::parse(text, [](int depth, JsonDoc::parse_event_t, JsonDoc&) {
    if (depth > static_cast<int>(util::kMaxJsonDepth)) throw TooDeep{};
    return true;
  });
}

}  // namespace

// These members are defined here, where Impl is a complete type, as destroying a unique_ptr to it
// requires.
Tokenizer::Tokenizer(std::unique_ptr<Impl> d) : d_(std::move(d)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

// Turns exceptions into errors: the builders throw on missing or mistyped members, and here that
// becomes a failed Result.
Result<Tokenizer> Tokenizer::from_json(std::string_view json) {
  try {
    auto doc = parse_doc(json);
    return Tokenizer(TRY(impl_from_json(doc)));
  } catch (const TooDeep&) {
    return Err("tokenizer.json: JSON nested deeper than {} levels", util::kMaxJsonDepth);
  } catch (const std::exception& e) {
    // The JSON reader's own text: a parse error, or a member of the wrong type.
    return Err(e.what());
  }
}

Result<Tokenizer> Tokenizer::from_file(const std::filesystem::path& path) {
  auto text = TRY(read_file(path));
  return from_json(text);
}

// Each line is a pair split by exactly one space, in the order of the file. A blank line between
// others is an error, but a newline at the end of the file adds no extra line.
Result<std::vector<std::pair<std::string, std::string>>> parse_merges_txt(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> merges;
  size_t line_no = 0;
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    // A last line without a newline ends at the end of the text; `pos` then lands past the size
    // and stops the loop.
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("#version")) continue;
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos || line.find(' ', sp + 1) != std::string_view::npos)
      return Err("Merges text file invalid at line {}", line_no);
    merges.emplace_back(std::string(line.substr(0, sp)), std::string(line.substr(sp + 1)));
  }
  return merges;
}

// Only the model, pre-tokenizer and decoder are set. There is no normalizer, post-processor,
// truncation or padding, so those steps of encode are skipped.
Result<Tokenizer> Tokenizer::from_bpe_files(const std::filesystem::path& vocab_json,
                                            const std::filesystem::path& merges_txt) {
  try {
    auto vocab_text = TRY(read_file(vocab_json));
    auto merges_text = TRY(read_file(merges_txt));
    auto doc = parse_doc(vocab_text);
    if (!doc.is_object()) return Err("vocab.json must hold an object");
    std::vector<std::pair<std::string, uint32_t>> vocab;
    vocab.reserve(doc.size());
    // value() throws on negative, fractional or oversized ids, and the handler below returns that
    // as an error.
    for (auto it = doc.begin(); it != doc.end(); ++it) vocab.emplace_back(it.key(), value<uint32_t>(it.value()));
    auto merges = TRY(parse_merges_txt(merges_text));
    auto d = std::make_unique<Impl>();
    d->model = TRY(make_bpe(std::move(vocab), std::move(merges)));
    d->pre_tokenizer = make_byte_level_pre_tokenizer(false);
    d->decoder = make_byte_level_decoder();
    d->refresh();
    return Tokenizer(std::move(d));
  } catch (const TooDeep&) {
    return Err("vocab.json: JSON nested deeper than {} levels", util::kMaxJsonDepth);
  } catch (const std::exception& e) {
    return Err(e.what());
  }
}

// Returns one id per token, in order. A spelling that is already known, as an added token or in
// the model, keeps its id and takes the flags given here.
std::vector<uint32_t> Tokenizer::add_tokens(const std::vector<AddedToken>& tokens) {
  std::vector<uint32_t> ids;
  for (const auto& t : tokens) {
    uint32_t id;
    if (auto it = d_->added_by_content.find(t.content); it != d_->added_by_content.end()) {
      id = d_->added[it->second].id;
    } else if (auto m = d_->model->token_to_id(t.content)) {
      id = *m;
    } else {
      // The first id past both the model's count and the added tokens: with 1000 model tokens and
      // an added id of 1004, the next is 1005. Since add() runs inside the loop, the next new
      // token in the same call sees this one.
      auto next = static_cast<uint32_t>(d_->model->vocab_size());
      for (const auto& a : d_->added) next = std::max(next, a.id + 1);
      id = next;
    }
    d_->add(t, id);
    ids.push_back(id);
  }
  // Once for the whole batch, as the tries are rebuilt from scratch.
  d_->refresh();
  return ids;
}

Result<Encoding> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  return d_->encode(text, add_special_tokens);
}

// For text in which a spelled-out special token must be read as ordinary text. Added tokens that
// are not special are still matched.
Result<Encoding> Tokenizer::encode_text(std::string_view text) const {
  const TextPiece whole{text, true};
  return d_->encode(std::span(&whole, 1), false);
}

// The caller's pieces decide, one by one, where special tokens may match; the post-processor is
// told not to add any.
Result<Encoding> Tokenizer::encode_pieces(std::span<const TextPiece> pieces) const { return d_->encode(pieces, false); }

// Ids that neither the added tokens nor the model know are dropped without an error.
Result<std::string> Tokenizer::decode(std::span<const uint32_t> ids, bool skip_special_tokens) const {
  std::vector<std::string> tokens;
  tokens.reserve(ids.size());
  for (uint32_t id : ids) {
    if (skip_special_tokens && d_->special_ids.contains(id)) continue;
    if (const std::string* t = d_->token_of(id)) tokens.push_back(*t);
  }
  // Without a decoder the tokens are simply joined with single spaces.
  if (!d_->decoder) {
    std::string out;
    for (size_t i = 0; i < tokens.size(); ++i) out += (i ? " " : "") + tokens[i];
    return out;
  }
  std::string out;
  for (auto& t : d_->decoder->decode_chain(std::move(tokens))) out += t;
  return out;
}

// Added tokens are asked first, the same precedence token_of gives them in the other direction.
std::optional<uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  if (auto it = d_->added_by_content.find(std::string(token)); it != d_->added_by_content.end())
    return d_->added[it->second].id;
  return d_->model->token_to_id(token);
}

std::optional<std::string> Tokenizer::id_to_token(uint32_t id) const {
  if (const std::string* t = d_->token_of(id)) return *t;
  return std::nullopt;
}

// True only for ids registered through an added token with the special flag.
bool Tokenizer::is_special(uint32_t id) const { return d_->special_ids.contains(id); }

// Added tokens whose id the model already has are not counted twice: 1000 model tokens and 5 added
// ones, 2 of them in the model, give 1003.
size_t Tokenizer::vocab_size() const {
  size_t n = d_->model->vocab_size();
  for (const auto& a : d_->added)
    if (!d_->model->id_to_token(a.id)) ++n;
  return n;
}

}  // namespace tokenizer
