/*
 * Turns the knowledge store's records into JSON and back, driven by one table per record type that
 * pairs each key with the member it fills. Those tables serve three paths: from_json and to_json
 * work on a Json tree, store_file_text appends text to a single string, and read_store_file
 * streams a file through a parser. In the last, StoreSax follows the position in the file and
 * passes a record's keys and values to a RecordSink, whose finished record joins its list or is
 * counted as dropped. Lists are known there by their position in kLists, so everything indexed by
 * it must keep that order.
 */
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
  // The pointer's type decides how a value is read and written: std::visit passes it to a generic
  // lambda compiled once per alternative. A member of another type needs a new alternative here
  // and its own F overload.
  std::variant<std::string R::*, uint64_t R::*, uint32_t R::*> member;
};

// The overloads let R and the value type be deduced from an argument such as `&Term::id`, so table
// rows name neither.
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

// The size is repeated as RecordSink<Memory, 5> in AnySink and begin_record, so a new field
// changes those too. A member without a row is neither written nor read, and comes back from the
// file with its default.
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
    // Reads with the member's own type: for `streak`, V is uint32_t. The first refused value ends
    // the whole read, and the half-filled record is discarded.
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
  // Starts as an array, because a default Json is null and an empty list must come out as [].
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

// Copies stretches of ordinary bytes whole and stops only at a byte that needs an escape. For
// `a"b` it stops at i = 1, appends `a` and then `\"`, and sets run to 2; the append after the loop
// adds `b`.
void put_string(std::string& out, std::string_view s) {
  // Declared outside the if because s may view it until the end of the function.
  std::string fixed;
  if (!util::valid_utf8(s)) {
    fixed = util::encode_utf8(util::decode_utf8(s));  // invalid sequences as U+FFFD
    s = fixed;
  }
  out += '"';
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Unsigned because char may be signed: UTF-8 bytes from 0x80 up would then compare below 0x20
    // and be escaped one by one.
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

// The indents are fixed for a record inside a top-level list: four spaces for its braces, six for
// its keys.
template <class R, size_t N>
void put_record(std::string& out, const R& r, const std::array<Field<R>, N>& fields) {
  out += "    {\n";
  for (size_t i = 0; i < N; ++i) {
    out += "      \"";
    out += fields[i].key;
    out += "\": ";
    std::visit(
        [&](auto m) {
          // `if constexpr` is needed since the lambda is also compiled for the number members,
          // which put_string cannot take.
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
  // The separator goes before each record, so none trails the last one. An empty list gets no line
  // breaks at all and reads `"terms": []`.
  for (size_t i = 0; i < v.size(); ++i) {
    out += i ? ",\n" : "\n";
    put_record(out, v[i], fields);
  }
  if (!v.empty()) out += "\n  ";
  out += last ? "]\n" : "],\n";
}

}  // namespace

// take_whole in store.cpp calls this while it holds the store lock, so the time spent here holds
// up lookups.
std::string store_file_text(const Store& s) {
  std::string out;
  size_t n = s.memories.size() + s.terms.size() + s.tm.size() + s.mistakes.size() + s.domains.size();
  // An estimate that saves regrowing the string: 10 records reserve 64 + 3840 = 3904 bytes. Longer
  // text still fits, at the cost of a reallocation.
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

// A name's position is the list's number: list_ holds it, and begin_record and finish_record
// switch on it. Reordering the names here alone would put records in the wrong lists.
constexpr std::array<std::string_view, 5> kLists{"memories", "terms", "tm", "mistakes", "domains"};
// Same order as kLists, since both are indexed by list_.
constexpr std::array<std::string_view, 5> kListRecords{"struct Memory", "struct Term", "struct TmEntry",
                                                       "struct Mistake", "struct Domain"};

// Fills one record straight from the parser's events, with the rules of
// read_record: known keys typed, unknown keys skipped, a key twice refused.
template <class R, size_t N>
class RecordSink {
 public:
  // Only a reference is kept, so the table must outlive the sink; the tables at namespace level
  // do.
  explicit RecordSink(const std::array<Field<R>, N>& fields) : fields_(fields) {}

  // Answers false when the value of this key is not ours to read.
  bool key(const std::string& k) {
    // string() and value() use current_ as an index, so they may follow only a key() that answered
    // true. StoreSax keeps to this by skipping the value after a false.
    current_ = -1;
    for (size_t i = 0; i < N; ++i)
      if (fields_[i].key == k) current_ = static_cast<int>(i);
    if (current_ >= 0) {
      // In a Memory, "kind" is row 2: its first appearance sets bit 2 (value 4) and a second one
      // finds it set. The mask has room for 32 rows.
      if (seen_ & (1u << current_)) return fail("duplicate key `" + k + "`"), false;
      seen_ |= 1u << current_;
      return true;
    }
    // Unknown keys are remembered as well, so repeating one also fails the record.
    for (const auto& u : unknown_)
      if (u == k) return fail("duplicate key `" + k + "`"), false;
    unknown_.push_back(k);
    return false;
  }
  void string(std::string&& v) {
    std::visit(
        [&](auto m) {
          using V = std::remove_cvref_t<decltype(rec_.*m)>;
          if constexpr (std::is_same_v<V, std::string>) rec_.*m = std::move(v);
          else fail("invalid type: string, expected " + util::json_type_name<V>());  // the text stays out of logs
        },
        fields_[static_cast<size_t>(current_)].member);
  }
  // Any other value: numbers are read by the typed readers, the rest refused.
  void value(const Json& v) {
    std::visit(
        [&](auto m) {
          using V = std::remove_cvref_t<decltype(rec_.*m)>;
          auto r = util::read_json<V>(v);
          if (!r) fail(std::move(r.error()));
          else rec_.*m = std::move(*r);
        },
        fields_[static_cast<size_t>(current_)].member);
  }
  const std::string& error() const { return error_; }
  // Leaves rec_ moved from, so it is called once, after error() was found empty.
  R take() { return std::move(rec_); }

 private:
  // Keeps the first message only. Reading goes on after a failure, and the record is judged when
  // its closing brace arrives.
  void fail(std::string msg) {
    if (error_.empty()) error_ = std::move(msg);
  }
  const std::array<Field<R>, N>& fields_;
  R rec_;
  uint32_t seen_ = 0;  // bit i: fields_[i] was given
  std::vector<std::string> unknown_;
  int current_ = -1;
  std::string error_;
};

using AnySink = std::variant<std::monostate, RecordSink<Memory, 5>, RecordSink<Term, 10>, RecordSink<TmEntry, 9>,
                             RecordSink<Mistake, 11>, RecordSink<Domain, 3>>;

// Streams the file: each record is read on its own and kept or dropped, so
// one bad record (or a cut-off end) costs only itself.
class StoreSax : public nlohmann::json_sax<Json> {
 public:
  // Filled as the parse goes along, so records kept before a syntax error are still here after it.
  StoreRead out;

  bool null() override { return scalar(Json(nullptr)); }
  bool boolean(bool v) override { return scalar(Json(v)); }
  bool number_integer(number_integer_t v) override { return scalar(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(Json(v)); }
  // JSON text has no binary values, but the parser's interface requires the override.
  bool binary(binary_t&) override { return scalar(Json(nullptr)); }
  bool string(string_t& v) override {
    // A string for a known field moves straight into the sink without a Json around it. The rest
    // go to scalar(), which also clears skip_next_.
    if (skip_ || skip_next_ || !in_record_) return scalar(Json(std::move(v)));
    std::visit([&](auto& sink) {
      if constexpr (!std::is_same_v<std::decay_t<decltype(sink)>, std::monostate>) sink.string(std::move(v));
    }, sink_);
    return true;
  }

  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    if (skip_) return true;
    if (in_record_) {
      bool ours = std::visit([&](auto& sink) {
        if constexpr (std::is_same_v<std::decay_t<decltype(sink)>, std::monostate>) return false;
        else return sink.key(k);
      }, sink_);
      // Covers unknown keys and repeated ones alike, as the sink answers false for both.
      skip_next_ = !ours;
      return true;
    }
    if (at_ != At::Top) return true;
    // When a list is given twice the first stays and the later one is skipped whole.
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
    // Also keeps list_ = -1 from serving as an index: scalar() and open() test skip_next_ before
    // they look at the list.
    if (list_ < 0) skip_next_ = true;  // unknown key
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    problem(ex.what());
    if (in_record_) ++out.dropped;  // the record cut off by the error
    in_record_ = false;
    // Stops the parse; what is already in `out` is kept.
    return false;
  }

 private:
  enum class At { Start, Top, List, Done };

  void problem(std::string msg) {
    if (out.problem.empty()) out.problem = std::move(msg);
  }
  std::string where() const { return fmt::format("{}[{}]: ", kLists[static_cast<size_t>(list_)], index_); }

  // A value's kind for a message, without the text of a string.
  static std::string kind(const Json& v) { return v.is_string() ? "string" : util::describe(v); }

  bool scalar(const Json& v) {
    if (skip_) return true;
    if (skip_next_) {
      skip_next_ = false;
      return true;
    }
    if (in_record_) {
      std::visit([&](auto& sink) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(sink)>, std::monostate>) sink.value(v);
      }, sink_);
      return true;
    }
    switch (at_) {
      case At::Start:
        problem("invalid type: " + kind(v) + ", expected struct Store");
        at_ = At::Done;
        break;
      case At::Top:  // a list of the wrong kind
        problem(fmt::format("{}: invalid type: {}, expected a sequence", kLists[static_cast<size_t>(list_)], kind(v)));
        break;
      case At::List:
        ++out.dropped;
        problem(where() + "invalid type: " + kind(v) + ", expected " + std::string(kListRecords[static_cast<size_t>(list_)]));
        // Dropped elements count too, so a message gives the element's place in the file: after a
        // bad terms[0], the next is terms[1].
        ++index_;
        break;
      case At::Done: break;
    }
    return true;
  }

  bool open(bool object) {
    if (skip_) {
      // Counts nesting so the matching bracket ends the skip. For an unknown key holding
      // {"a":[1]}, skip_ goes 1, 2, then back to 1 and 0 in close().
      ++skip_;
      return true;
    }
    if (skip_next_) {
      skip_next_ = false;
      skip_ = 1;
      return true;
    }
    if (in_record_) {  // a list or map where a known field wants a scalar
      std::visit([&](auto& sink) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(sink)>, std::monostate>)
          sink.value(object ? Json::object() : Json::array());
      }, sink_);
      // The sink was handed an empty container to refuse. The real contents and closing bracket
      // are skipped, or close() would take that bracket for the end of the record.
      skip_ = 1;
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
          // at_ stays at Top: the object's closing brace only ends the skip, and the next list is
          // read as usual.
          skip_ = 1;
        } else {
          at_ = At::List;
          index_ = 0;
        }
        break;
      case At::List:
        if (object) {
          begin_record();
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

  // Undoes the innermost open() first: a skipped value, then a record, then the list, then the
  // store. It need not know which bracket closed, since the parser reports only matching ones.
  bool close() {
    if (skip_) {
      --skip_;
      return true;
    }
    if (in_record_) {
      finish_record();
      return true;
    }
    if (at_ == At::List) at_ = At::Top;
    else if (at_ == At::Top) at_ = At::Done;
    return true;
  }

  // The sink is built in place because its reference member rules out assignment.
  void begin_record() {
    in_record_ = true;
    switch (list_) {
      case 0: sink_.emplace<RecordSink<Memory, 5>>(kMemoryFields); break;
      case 1: sink_.emplace<RecordSink<Term, 10>>(kTermFields); break;
      case 2: sink_.emplace<RecordSink<TmEntry, 9>>(kTmFields); break;
      case 3: sink_.emplace<RecordSink<Mistake, 11>>(kMistakeFields); break;
      case 4: sink_.emplace<RecordSink<Domain, 3>>(kDomainFields); break;
    }
  }

  template <class R, size_t N>
  void keep(RecordSink<R, N>& sink, std::vector<R>& list) {
    if (!sink.error().empty()) {
      ++out.dropped;
      problem(where() + sink.error());
    } else {
      list.push_back(sink.take());
    }
  }

  // The variant index is the list number plus one, as monostate takes index 0: terms are list 1
  // and std::get<2>.
  void finish_record() {
    in_record_ = false;
    switch (list_) {
      case 0: keep(std::get<1>(sink_), out.store.memories); break;
      case 1: keep(std::get<2>(sink_), out.store.terms); break;
      case 2: keep(std::get<3>(sink_), out.store.tm); break;
      case 3: keep(std::get<4>(sink_), out.store.mistakes); break;
      case 4: keep(std::get<5>(sink_), out.store.domains); break;
    }
    // Moves on only after keep(), whose message uses index_ for the record just ended.
    ++index_;
    sink_ = std::monostate{};
  }

  At at_ = At::Start;
  int skip_ = 0;            // depth inside a value being skipped
  bool skip_next_ = false;  // the next value is skipped
  int list_ = -1;           // the list being read
  size_t index_ = 0;        // position in that list
  std::vector<std::string> top_keys_;
  bool in_record_ = false;  // between a record's braces, outside nested values
  AnySink sink_;
};

}  // namespace

StoreRead read_store_file(std::string_view bytes) {
  StoreSax sax;
  // The last argument makes the parse strict: text after the closing brace is an error, though the
  // records before it are kept.
  bool ok = Json::sax_parse(bytes.begin(), bytes.end(), &sax, nlohmann::detail::input_format_t::json, true);
  // An empty problem means a sound file to the caller, so a failed parse must not leave it empty.
  if (!ok && sax.out.problem.empty()) sax.out.problem = "invalid JSON";
  return std::move(sax.out);
}

}  // namespace knowledge
