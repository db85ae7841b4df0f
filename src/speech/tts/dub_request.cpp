// The dubbing records as they cross to and from the front end.
#include <cmath>

#include <fmt/format.h>

#include "speech/tts/dub.h"

namespace dub {

namespace {

constexpr std::string_view kLine = "struct DubLine";
constexpr std::string_view kRequest = "struct DubRequest";

Result<Region> region_of(const util::Json& v) {
  if (!v.is_array()) return Err(util::invalid_type(v, "a tuple of size 3"));
  if (v.size() != 3) return Err("invalid length {}, expected a tuple of size 3", v.size());
  Region r;
  r.start = TRY(util::read_json<double>(v[0]));
  r.end = TRY(util::read_json<double>(v[1]));
  r.duration = TRY(util::read_json<double>(v[2]));
  return r;
}

Result<std::optional<Region>> optional_region(const util::Json& v) {
  if (v.is_null()) return std::optional<Region>{};
  return std::optional<Region>(TRY(region_of(v)));
}

// Rust's float debug form: shortest round trip, always with a fraction.
std::string float_text(double x) {
  std::string s = fmt::format("{}", x);
  if (std::isfinite(x) && s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

Result<DubLine> DubLine::from_json(const util::Json& v) {
  DubLine l;
  if (v.is_object()) {
    l.start = TRY(util::field<double>(v, "start"));
    l.end = TRY(util::field<double>(v, "end"));
    l.text = TRY(util::field<std::string>(v, "text"));
    return l;
  }
  if (v.is_array()) {
    if (v.size() < 3) return Err("invalid length {}, expected {} with 3 elements", v.size(), kLine);
    if (v.size() > 3) return Err("invalid length {}, expected fewer elements in array", v.size());
    l.start = TRY(util::read_json<double>(v[0]));
    l.end = TRY(util::read_json<double>(v[1]));
    l.text = TRY(util::read_json<std::string>(v[2]));
    return l;
  }
  return Err(util::invalid_type(v, kLine));
}

Result<DubRequest> DubRequest::from_json(const util::Json& v) {
  DubRequest r;
  if (v.is_object()) {
    r.lines = TRY(util::field<std::vector<DubLine>>(v, "lines"));
    r.voice = TRY(util::field<std::string>(v, "voice"));
    r.lang = TRY(util::field<std::string>(v, "lang"));
    r.speed = TRY(util::field<float>(v, "speed"));
    r.steps = TRY(util::field<uint32_t>(v, "steps"));
    r.video_path = TRY(util::field<std::string>(v, "videoPath"));
    if (auto it = v.find("region"); it != v.end()) r.region = TRY(optional_region(*it));
    return r;
  }
  if (v.is_array()) {
    if (v.size() < 7) return Err("invalid length {}, expected {} with 7 elements", v.size(), kRequest);
    if (v.size() > 7) return Err("invalid length {}, expected fewer elements in array", v.size());
    r.lines = TRY(util::read_json<std::vector<DubLine>>(v[0]));
    r.voice = TRY(util::read_json<std::string>(v[1]));
    r.lang = TRY(util::read_json<std::string>(v[2]));
    r.speed = TRY(util::read_json<float>(v[3]));
    r.steps = TRY(util::read_json<uint32_t>(v[4]));
    r.video_path = TRY(util::read_json<std::string>(v[5]));
    r.region = TRY(optional_region(v[6]));
    return r;
  }
  return Err(util::invalid_type(v, kRequest));
}

util::Json to_json(const DubReport& r) {
  util::Json j = util::Json::object();
  j["outPath"] = r.out_path;
  j["lines"] = r.lines;
  j["spedUp"] = r.sped_up;
  j["slowedDown"] = r.slowed_down;
  j["squeezed"] = r.squeezed;
  j["cancelled"] = r.cancelled;
  j["seconds"] = r.seconds;
  return j;
}

std::string debug_string(const DubReport& r) {
  return fmt::format(
      "DubReport {{ out_path: {}, lines: {}, sped_up: {}, slowed_down: {}, squeezed: {}, cancelled: {}, "
      "seconds: {} }}",
      util::dump_json(util::Json(r.out_path)), r.lines, r.sped_up, r.slowed_down, r.squeezed, r.cancelled,
      float_text(r.seconds));
}

util::Json to_json(const DubStream& s) {
  util::Json j = util::Json::object();
  j["pcmPath"] = s.pcm_path;
  j["sampleRate"] = s.sample_rate;
  j["samples"] = s.samples;
  return j;
}

}  // namespace dub
