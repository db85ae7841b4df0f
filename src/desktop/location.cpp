/*
 * Turns the device's position into one line of text. describe asks current for a fix, which comes
 * from CACHE or from the source, and describe_fix adds the local time and the town found by
 * nearest. nearest scans tables that are read once from the folder given to set_geo_dir, so that
 * call has to come before the first lookup. asks_location stands apart and only tests the words of
 * a message.
 */
#include "desktop/location.h"

#include <zlib.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/geoclue.h"
#include "util/locked.h"
#include "util/text.h"

namespace location {

namespace {

using Clock = std::chrono::steady_clock;

std::once_flag g_dir_once;
std::optional<std::filesystem::path> g_dir;

struct Tables {
  std::vector<Place> places;
  std::map<std::string, std::string> admin1;  // "CC.code" -> region name
};

std::optional<float> parse_float(std::string_view s) {
  std::string t(s);
  char* end = nullptr;
  // strtof sets errno on a range error but does not clear it on success, so an old value would
  // otherwise be taken for a failure.
  errno = 0;
  float v = std::strtof(t.c_str(), &end);
  // The whole text must be a number: "12.5x" stops at the x and is refused. The finite test is
  // needed because strtof accepts "nan" and "inf" without an error.
  if (t.empty() || end != t.c_str() + t.size() || errno == ERANGE || !std::isfinite(v)) return std::nullopt;
  return v;
}

const std::optional<Tables>& tables() {
  // Runs on the first call only, and its outcome is kept either way: with no folder or no readable
  // places file, the tables stay empty until the process ends.
  static std::optional<Tables> t = []() -> std::optional<Tables> {
    auto dir = geo_dir();
    if (!dir) return std::nullopt;
    auto places = gunzip(*dir / "places.tsv.gz");
    if (!places) return std::nullopt;
    Tables out;
    for (auto line : util::split_lines(*places)) {
      auto f = util::split(line, "\t");
      // The columns are name, latitude, longitude, country and admin1 code. A short row or one
      // with a bad number is dropped and the rest are kept.
      if (f.size() < 5) continue;
      auto lat = parse_float(f[1]), lon = parse_float(f[2]);
      if (!lat || !lon) continue;
      out.places.push_back({std::string(f[0]), std::string(f[3]), *lat, *lon, std::string(f[4])});
    }
    // This table is optional. Without it towns are still found, with an empty region.
    if (auto admin = gunzip(*dir / "admin1.tsv.gz")) {
      for (auto line : util::split_lines(*admin)) {
        auto tab = line.find('\t');
        if (tab == std::string_view::npos) continue;
        // Only the first tab splits the line, and a repeated key keeps the last name.
        out.admin1[std::string(line.substr(0, tab))] = std::string(line.substr(tab + 1));
      }
    }
    return out;
  }();
  return t;
}

// Haversine distance on a sphere, with arguments in degrees; 12742 is twice the mean Earth radius
// of 6371 km. One degree of latitude along a meridian comes to about 111.2 km.
double km(double lat1, double lon1, double lat2, double lon2) {
  constexpr double r = M_PI / 180;
  double dlat = (lat2 - lat1) * r, dlon = (lon2 - lon1) * r;
  double a = std::pow(std::sin(dlat / 2), 2) + std::cos(lat1 * r) * std::cos(lat2 * r) * std::pow(std::sin(dlon / 2), 2);
  return 12742 * std::asin(std::sqrt(a));
}

// The last good fix and when it was stored. The steady clock measures its age, so setting the
// system time does not make it older or younger.
util::Locked<std::optional<std::pair<Fix, Clock::time_point>>> CACHE;

}  // namespace

void set_geo_dir(const std::filesystem::path& dir) {
  std::call_once(g_dir_once, [&] { g_dir = dir; });
}

std::optional<std::filesystem::path> geo_dir() { return g_dir; }

bool asks_location(std::string_view text) {
  static const char* phrases[] = {
      "ở đâu", "chỗ nào", "vị trí", "định vị", "gần đây", "gần tôi", "gần mình", "quanh đây", "khu này", "thành phố nào",
      "tỉnh nào", "where am i", "where i am", "my location", "nearby", "near me", "around here", "which city", "what city"};
  // The phrases are in lower case, so the text has to be as well. They match anywhere in it: "Any
  // cafe Nearby?" is found by "nearby".
  std::string lower = util::to_lower(text);
  for (const char* p : phrases)
    if (lower.find(p) != std::string::npos) return true;
  return false;
}

std::optional<std::string> gunzip(const std::filesystem::path& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) return std::nullopt;
  // zlib takes a buffer size only before the first read, and gzdirect already reads from the file
  // to look for the header.
  gzbuffer(f, 32 * 1024);
  if (gzdirect(f)) {  // not gzip: zlib would pass the bytes through
    gzclose(f);
    return std::nullopt;
  }
  std::string out;
  char buf[32 * 1024];
  int n = 0;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  int err = 0;
  // The error has to be fetched before gzclose frees the handle. A file cut short can end the loop
  // without a negative count, and only this code then shows that the text is incomplete.
  gzerror(f, &err);
  gzclose(f);
  if (n < 0 || (err != Z_OK && err != Z_STREAM_END) || !util::valid_utf8(out)) return std::nullopt;
  return out;
}

std::optional<std::string> country_name(const std::string& code, const std::filesystem::path& table) {
  std::ifstream in(table);
  if (!in) return std::nullopt;
  // The tab makes the code match the whole first column and not just the start of a longer one.
  std::string prefix = code + "\t";
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(prefix)) return std::string(util::trim(std::string_view(line).substr(prefix.size())));
  return std::nullopt;
}

std::optional<Nearest> nearest(double lat, double lon) {
  const auto& t = tables();
  if (!t || t->places.empty()) return std::nullopt;
  const Place* best = nullptr;
  double best_km = 0;
  for (const auto& p : t->places) {
    double d = km(lat, lon, p.lat, p.lon);
    if (!best || d < best_km) {
      best = &p;
      best_km = d;
    }
  }
  // Testing the closest place is enough: if it is beyond 50 km, so are the others. Exactly 50 km
  // still counts.
  if (best_km > 50) return std::nullopt;
  Nearest n;
  n.name = best->name;
  // The key joins country and region code, so country "FR" with admin1 "11" looks up "FR.11". A
  // missing key leaves the region empty.
  if (auto it = t->admin1.find(best->country + "." + best->admin1); it != t->admin1.end()) n.region = it->second;
  n.country = country_name(best->country).value_or(best->country);
  return n;
}

Result<Fix> platform_fix() {
  auto a = platform::geoclue::fix(std::chrono::seconds(12));
  if (auto* f = std::get_if<platform::geoclue::Fix>(&a)) return Fix{f->lat, f->lon, f->accuracy, f->time};
  if (std::holds_alternative<platform::geoclue::Denied>(a))
    return Err("Location is turned off for Parlavo (GeoClue refused it: Settings → Privacy → Location Services)");
  if (auto* n = std::get_if<platform::geoclue::NoService>(&a)) return Err("no location service: {}", n->why);
  return Err("no location fix yet (Wi-Fi off, or the permission is still being asked)");
}

Result<Fix> current(const FixSource& source) {
  if (auto c = CACHE.get(); c && Clock::now() - c->second < std::chrono::seconds(600)) return c->first;
  auto f = TRY(source());  // the lock is never held across a fix
  // Only a successful fix gets this far; TRY returns an error before it can be stored, so the next
  // call asks the source again.
  CACHE.set(std::pair{f, Clock::now()});
  return f;
}

std::string describe_fix(const Fix& f) {
  std::string at;
  std::time_t t = static_cast<std::time_t>(f.time);
  std::tm tm{};
  // If the time cannot be converted, the text after "at" stays empty and the rest of the line is
  // still built.
  if (localtime_r(&t, &tm)) {
    char buf[16];
    if (std::strftime(buf, sizeof buf, "%H:%M", &tm)) at = buf;
  }
  auto n = nearest(f.lat, f.lon);
  if (!n) return fmt::format("{:.4f}, {:.4f} (±{:.0f} m, at {}; no known town nearby)", f.lat, f.lon, f.accuracy, at);
  std::string place = "near " + n->name;
  // A region named like its town is left out, which avoids "near Hanoi, Hanoi".
  if (!n->region.empty() && n->region != n->name) place += ", " + n->region;
  return fmt::format("{}, {} (±{:.0f} m, at {}; {:.4f}, {:.4f})", place, n->country, f.accuracy, at, f.lat, f.lon);
}

std::string describe(const FixSource& source) {
  auto f = current(source);
  if (!f) return "unknown — " + f.error();
  return describe_fix(*f);
}

}  // namespace location
