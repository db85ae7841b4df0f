#include "knowledge/records.h"

#include <array>
#include <variant>

#include "util/text.h"

namespace knowledge {

using util::Json;

namespace {

// One JSON key of a record and the member it fills.
template <class R>
struct Field {
  std::string_view key;
  std::variant<std::string R::*, uint64_t R::*, uint32_t R::*> member;
};

template <class R>
constexpr Field<R> F(std::string_view key, std::string R::*m) { return {key, m}; }
template <class R>
constexpr Field<R> F(std::string_view key, uint64_t R::*m) { return {key, m}; }
template <class R>
constexpr Field<R> F(std::string_view key, uint32_t R::*m) { return {key, m}; }

// The declared key order of each record is the order of these tables.
const std::array<Field<Term>, 10> kTermFields{{
    F("id", &Term::id), F("source", &Term::source), F("target", &Term::target),
    F("sourceLang", &Term::source_lang), F("targetLang", &Term::target_lang), F("domain", &Term::domain),
    F("note", &Term::note), F("origin", &Term::origin), F("hits", &Term::hits), F("created", &Term::created)}};

const std::array<Field<TmEntry>, 9> kTmFields{{
    F("id", &TmEntry::id), F("source", &TmEntry::source), F("machine", &TmEntry::machine),
    F("translation", &TmEntry::translation), F("sourceLang", &TmEntry::source_lang),
    F("targetLang", &TmEntry::target_lang), F("domain", &TmEntry::domain), F("hits", &TmEntry::hits),
    F("created", &TmEntry::created)}};

const std::array<Field<Mistake>, 11> kMistakeFields{{
    F("id", &Mistake::id), F("wrong", &Mistake::wrong), F("right", &Mistake::right),
    F("explanation", &Mistake::explanation), F("lang", &Mistake::lang), F("category", &Mistake::category),
    F("count", &Mistake::count), F("created", &Mistake::created), F("lastSeen", &Mistake::last_seen),
    F("nextReview", &Mistake::next_review), F("streak", &Mistake::streak)}};

const std::array<Field<Memory>, 5> kMemoryFields{{
    F("id", &Memory::id), F("text", &Memory::text), F("kind", &Memory::kind), F("created", &Memory::created),
    F("origin", &Memory::origin)}};

const std::array<Field<Domain>, 3> kDomainFields{{
    F("key", &Domain::key), F("name", &Domain::name), F("hint", &Domain::hint)}};

// Missing keys keep their defaults, unknown keys are skipped, a value of the
// wrong kind is refused with the typed reader's message.
template <class R, size_t N>
Result<R> read_record(const Json& j, const std::array<Field<R>, N>& fields, std::string_view expected) {
  if (!j.is_object()) return Err(util::invalid_type(j, expected));
  R r;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const Field<R>* f = nullptr;
    for (const auto& c : fields)
      if (c.key == it.key()) {
        f = &c;
        break;
      }
    if (!f) continue;
    Status ok = std::visit(
        [&](auto m) -> Status {
          using V = std::remove_reference_t<decltype(r.*m)>;
          auto v = util::read_json<V>(it.value());
          if (!v) return std::unexpected(std::move(v.error()));
          r.*m = std::move(*v);
          return Ok();
        },
        f->member);
    if (!ok) return std::unexpected(std::move(ok.error()));
  }
  return r;
}

template <class R, size_t N>
Json write_record(const R& r, const std::array<Field<R>, N>& fields) {
  Json j = Json::object();
  for (const auto& f : fields) std::visit([&](auto m) { j[std::string(f.key)] = r.*m; }, f.member);
  return j;
}

template <class R>
Json write_list(const std::vector<R>& v) {
  Json a = Json::array();
  for (const auto& r : v) a.push_back(to_json(r));
  return a;
}

}  // namespace

Result<Term> Term::from_json(const Json& j) { return read_record(j, kTermFields, "struct Term"); }
Result<TmEntry> TmEntry::from_json(const Json& j) { return read_record(j, kTmFields, "struct TmEntry"); }
Result<Mistake> Mistake::from_json(const Json& j) { return read_record(j, kMistakeFields, "struct Mistake"); }
Result<Memory> Memory::from_json(const Json& j) { return read_record(j, kMemoryFields, "struct Memory"); }
Result<Domain> Domain::from_json(const Json& j) { return read_record(j, kDomainFields, "struct Domain"); }

Json to_json(const Term& r) { return write_record(r, kTermFields); }
Json to_json(const TmEntry& r) { return write_record(r, kTmFields); }
Json to_json(const Mistake& r) { return write_record(r, kMistakeFields); }
Json to_json(const Memory& r) { return write_record(r, kMemoryFields); }
Json to_json(const Domain& r) { return write_record(r, kDomainFields); }

Json to_json(const Store& s) {
  Json j = Json::object();
  j["memories"] = write_list(s.memories);
  j["terms"] = write_list(s.terms);
  j["tm"] = write_list(s.tm);
  j["mistakes"] = write_list(s.mistakes);
  j["domains"] = write_list(s.domains);
  return j;
}

// ---- the file writer ----
// Written directly rather than through a JSON tree: the same text as an
// indented dump, in a fraction of the time for a large store.

namespace {

void put_string(std::string& out, std::string_view s) {
  std::string fixed;
  if (!util::valid_utf8(s)) {
    fixed = util::encode_utf8(util::decode_utf8(s));  // invalid sequences as U+FFFD
    s = fixed;
  }
  out += '"';
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += fmt::format("\\u{:04x}", c);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

template <class R, size_t N>
void put_record(std::string& out, const R& r, const std::array<Field<R>, N>& fields) {
  out += "    {\n";
  for (size_t i = 0; i < N; ++i) {
    out += "      \"";
    out += fields[i].key;
    out += "\": ";
    std::visit(
        [&](auto m) {
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(r.*m)>, std::string>) put_string(out, r.*m);
          else fmt::format_to(std::back_inserter(out), "{}", r.*m);
        },
        fields[i].member);
    out += i + 1 < N ? ",\n" : "\n";
  }
  out += "    }";
}

template <class R, size_t N>
void put_list(std::string& out, std::string_view key, const std::vector<R>& v, const std::array<Field<R>, N>& fields,
              bool last) {
  out += "  \"";
  out += key;
  out += "\": [";
  for (size_t i = 0; i < v.size(); ++i) {
    out += i ? ",\n" : "\n";
    put_record(out, v[i], fields);
  }
  if (!v.empty()) out += "\n  ";
  out += last ? "]\n" : "],\n";
}

}  // namespace

std::string store_file_text(const Store& s) {
  std::string out;
  size_t n = s.memories.size() + s.terms.size() + s.tm.size() + s.mistakes.size() + s.domains.size();
  out.reserve(64 + n * 384);
  out += "{\n";
  put_list(out, "memories", s.memories, kMemoryFields, false);
  put_list(out, "terms", s.terms, kTermFields, false);
  put_list(out, "tm", s.tm, kTmFields, false);
  put_list(out, "mistakes", s.mistakes, kMistakeFields, false);
  put_list(out, "domains", s.domains, kDomainFields, true);
  out += "}";
  return out;
}

// ---- the file reader ----

namespace {

constexpr std::array<std::string_view, 5> kLists{"memories", "terms", "tm", "mistakes", "domains"};
constexpr std::array<std::string_view, 5> kListRecords{"struct Memory", "struct Term", "struct TmEntry",
                                                       "struct Mistake", "struct Domain"};

// Streams the file: each record is built on its own, read, and kept or
// dropped, so one bad record (or a cut-off end) costs only itself.
class StoreSax : public nlohmann::json_sax<Json> {
 public:
  StoreRead out;

  bool null() override { return scalar(Json(nullptr)); }
  bool boolean(bool v) override { return scalar(Json(v)); }
  bool number_integer(number_integer_t v) override { return scalar(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(Json(v)); }
  bool string(string_t& v) override { return scalar(Json(std::move(v))); }
  bool binary(binary_t&) override { return scalar(Json(nullptr)); }

  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    if (skip_) return true;
    if (!frames_.empty()) {
      auto& f = frames_.back();
      for (const auto& seen : f.keys)
        if (seen == k) {
          bad_record("duplicate key `" + k + "`");
          skip_next_ = true;
          return true;
        }
      f.keys.push_back(k);
      f.pending = std::move(k);
      return true;
    }
    if (at_ != At::Top) return true;
    for (const auto& seen : top_keys_)
      if (seen == k) {
        problem("duplicate key `" + k + "`");
        skip_next_ = true;
        return true;
      }
    top_keys_.push_back(k);
    list_ = -1;
    for (size_t i = 0; i < kLists.size(); ++i)
      if (kLists[i] == k) list_ = static_cast<int>(i);
    if (list_ < 0) skip_next_ = true;  // unknown key
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    problem(ex.what());
    if (!frames_.empty()) {
      ++out.dropped;  // the record cut off by the error
      frames_.clear();
    }
    return false;
  }

 private:
  enum class At { Start, Top, List, Done };
  struct Frame {
    Json* value;
    std::vector<std::string> keys;
    std::string pending;
  };

  void problem(std::string msg) {
    if (out.problem.empty()) out.problem = std::move(msg);
  }
  std::string where() const { return fmt::format("{}[{}]: ", kLists[static_cast<size_t>(list_)], index_); }
  void bad_record(std::string msg) {
    if (!record_bad_) problem(where() + msg);
    record_bad_ = true;
  }

  Json* place(Json v) {
    Frame& top = frames_.back();
    if (top.value->is_array()) {
      top.value->push_back(std::move(v));
      return &top.value->back();
    }
    auto [it, ok] = top.value->emplace(top.pending, std::move(v));
    return &it.value();
  }

  bool scalar(Json v) {
    if (skip_) return true;
    if (skip_next_) {
      skip_next_ = false;
      return true;
    }
    if (!frames_.empty()) {
      place(std::move(v));
      return true;
    }
    switch (at_) {
      case At::Start:
        problem(util::invalid_type(v, "struct Store"));
        at_ = At::Done;
        break;
      case At::Top:  // a list of the wrong kind
        problem(fmt::format("{}: {}", kLists[static_cast<size_t>(list_)], util::invalid_type(v, "a sequence")));
        break;
      case At::List:
        ++out.dropped;
        problem(where() + util::invalid_type(v, kListRecords[static_cast<size_t>(list_)]));
        ++index_;
        break;
      case At::Done: break;
    }
    return true;
  }

  bool open(bool object) {
    if (skip_) {
      ++skip_;
      return true;
    }
    if (skip_next_) {
      skip_next_ = false;
      skip_ = 1;
      return true;
    }
    if (!frames_.empty()) {
      Json* c = place(object ? Json::object() : Json::array());
      frames_.push_back({c, {}, {}});
      return true;
    }
    switch (at_) {
      case At::Start:
        if (object) {
          at_ = At::Top;
        } else {
          problem(util::invalid_type(Json::array(), "struct Store"));
          at_ = At::Done;
          skip_ = 1;
        }
        break;
      case At::Top:
        if (object) {
          problem(fmt::format("{}: {}", kLists[static_cast<size_t>(list_)], util::invalid_type(Json::object(), "a sequence")));
          skip_ = 1;
        } else {
          at_ = At::List;
          index_ = 0;
        }
        break;
      case At::List:
        if (object) {
          record_ = Json::object();
          record_bad_ = false;
          frames_.push_back({&record_, {}, {}});
        } else {
          ++out.dropped;
          problem(where() + util::invalid_type(Json::array(), kListRecords[static_cast<size_t>(list_)]));
          ++index_;
          skip_ = 1;
        }
        break;
      case At::Done: skip_ = 1; break;
    }
    return true;
  }

  bool close() {
    if (skip_) {
      --skip_;
      return true;
    }
    if (!frames_.empty()) {
      frames_.pop_back();
      if (frames_.empty()) finish_record();
      return true;
    }
    if (at_ == At::List) at_ = At::Top;
    else if (at_ == At::Top) at_ = At::Done;
    return true;
  }

  template <class R>
  void keep(std::vector<R>& list) {
    auto r = R::from_json(record_);
    if (!r) {
      ++out.dropped;
      problem(where() + r.error());
    } else {
      list.push_back(std::move(*r));
    }
  }

  void finish_record() {
    if (record_bad_) {
      ++out.dropped;
    } else {
      switch (list_) {
        case 0: keep(out.store.memories); break;
        case 1: keep(out.store.terms); break;
        case 2: keep(out.store.tm); break;
        case 3: keep(out.store.mistakes); break;
        case 4: keep(out.store.domains); break;
      }
    }
    ++index_;
    record_ = Json();
  }

  At at_ = At::Start;
  int skip_ = 0;            // depth inside a value being skipped
  bool skip_next_ = false;  // the next value is skipped
  int list_ = -1;           // the list being read
  size_t index_ = 0;        // position in that list
  std::vector<std::string> top_keys_;
  Json record_;
  bool record_bad_ = false;
  std::vector<Frame> frames_;
};

}  // namespace

StoreRead read_store_file(std::string_view bytes) {
  StoreSax sax;
  bool ok = Json::sax_parse(bytes.begin(), bytes.end(), &sax, nlohmann::detail::input_format_t::json, true);
  if (!ok && sax.out.problem.empty()) sax.out.problem = "invalid JSON";
  return std::move(sax.out);
}

}  // namespace knowledge
