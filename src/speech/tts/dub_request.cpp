// The dubbing records as they cross to and from the front end.
#include <cmath>

#include <fmt/format.h>

#include "speech/tts/dub.h"
#include "util/record.h"

namespace dub {

namespace {

constexpr std::string_view kLine = "struct DubLine";
constexpr std::string_view kRequest = "struct DubRequest";

// A region travels as an array of exactly three numbers: start, end, duration. The type is tested
// before the length so that a wrong kind of value gets its own message. The first number that
// fails to read ends the call with its error. Order and range of the times are not looked at here.
Result<Region> region_of(const util::Json& v) {
  if (!v.is_array()) return Err(util::invalid_type(v, "a tuple of size 3"));
  if (v.size() != 3) return Err("invalid length {}, expected a tuple of size 3", v.size());
  Region r;
  r.start = TRY(util::read_json<double>(v[0]));
  r.end = TRY(util::read_json<double>(v[1]));
  r.duration = TRY(util::read_json<double>(v[2]));
  return r;
}

// An explicit null gives the same empty region as a left-out key, not an error. A value that is
// there but malformed still fails the whole request.
Result<std::optional<Region>> optional_region(const util::Json& v) {
  if (v.is_null()) return std::optional<Region>{};
  return std::optional<Region>(TRY(region_of(v)));
}

// Rust's float debug form: shortest round trip, always with a fraction.
std::string float_text(double x) {
  std::string s = fmt::format("{}", x);
  // A whole number prints without a fraction, so 3 becomes 3.0. Text with an exponent such as
  // 1e+20 already has its e and stays, and inf and nan are kept out by the finiteness test.
  if (std::isfinite(x) && s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// An object whose keys must all be there but the region's, or an array of
// every value in order.
constexpr util::RecordForm form(std::string_view expected, size_t fields) {
  // `fields` is the least number of values in the array form and has to agree with the length of
  // the field table it is used with.
  return {.expected = expected, .seq = util::RecordForm::Seq::at_least, .min_values = fields};
}

// The order of the entries is also the order of the values in the array form, so moving one
// changes what an array means.
constexpr util::Field<DubLine> kLineFields[] = {
    util::read_only<&DubLine::start>("start", {.required = true}),
    util::read_only<&DubLine::end>("end", {.required = true}),
    util::read_only<&DubLine::text>("text", {.required = true}),
};

// The region comes last and is the one entry not marked required. It needs its own reader because
// it arrives as a tuple or null.
constexpr util::Field<DubRequest> kRequestFields[] = {
    util::read_only<&DubRequest::lines>("lines", {.required = true}),
    util::read_only<&DubRequest::voice>("voice", {.required = true}),
    util::read_only<&DubRequest::lang>("lang", {.required = true}),
    util::read_only<&DubRequest::speed>("speed", {.required = true}),
    util::read_only<&DubRequest::steps>("steps", {.required = true}),
    util::read_only<&DubRequest::video_path>("videoPath", {.required = true}),
    util::read_only<&DubRequest::region, &optional_region>("region"),
};

constexpr util::Field<DubReport> kReportFields[] = {
    util::write_only<&DubReport::out_path>("outPath"),
    util::write_only<&DubReport::lines>("lines"),
    util::write_only<&DubReport::sped_up>("spedUp"),
    util::write_only<&DubReport::slowed_down>("slowedDown"),
    util::write_only<&DubReport::squeezed>("squeezed"),
    util::write_only<&DubReport::cancelled>("cancelled"),
    util::write_only<&DubReport::seconds>("seconds"),
};

constexpr util::Field<DubStream> kStreamFields[] = {
    util::write_only<&DubStream::pcm_path>("pcmPath"),
    util::write_only<&DubStream::sample_rate>("sampleRate"),
    util::write_only<&DubStream::samples>("samples"),
};

}  // namespace

Result<DubLine> DubLine::from_json(const util::Json& v) { return util::read_record(v, kLineFields, form(kLine, 3)); }

Result<DubRequest> DubRequest::from_json(const util::Json& v) {
  return util::read_record(v, kRequestFields, form(kRequest, 7));
}

util::Json to_json(const DubReport& r) { return util::write_record(r, kReportFields); }
util::Json to_json(const DubStream& s) { return util::write_record(s, kStreamFields); }

// The path goes through the JSON writer to get quotes and escapes, and the doubled braces print as
// single ones.
std::string debug_string(const DubReport& r) {
  return fmt::format(
      "DubReport {{ out_path: {}, lines: {}, sped_up: {}, slowed_down: {}, squeezed: {}, cancelled: {}, "
      "seconds: {} }}",
      util::dump_json(util::Json(r.out_path)), r.lines, r.sped_up, r.slowed_down, r.squeezed, r.cancelled,
      float_text(r.seconds));
}

}  // namespace dub
