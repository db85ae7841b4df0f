// Where the device is, for the assistant: whether a message asks about it,
// and a one-line description from a cached fix named by the nearest known
// town of the offline place tables.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace location {

struct Fix {
  double lat = 0, lon = 0;
  double accuracy = 0;  // metres
  uint64_t time = 0;    // seconds since the Unix epoch
};

struct Place {
  std::string name;
  std::string country;  // ISO 3166 two-letter code
  float lat = 0, lon = 0;
  std::string admin1;
};

struct Nearest {
  std::string name;
  std::string region;   // empty when unknown
  std::string country;  // its name, else its code
};

// Set once at start-up; a later call is ignored.
void set_geo_dir(const std::filesystem::path& dir);
std::optional<std::filesystem::path> geo_dir();

bool asks_location(std::string_view text);

// The whole text of a gzip file; none when missing, not gzip or not UTF-8.
std::optional<std::string> gunzip(const std::filesystem::path& path);

// The country's name from the time-zone database's iso3166.tab.
std::optional<std::string> country_name(const std::string& code,
                                        const std::filesystem::path& table = "/usr/share/zoneinfo/iso3166.tab");

// The nearest place within 50 km (the earlier row on a tie).
std::optional<Nearest> nearest(double lat, double lon);

// A source of fixes (the platform's, or a test's).
using FixSource = std::function<Result<Fix>()>;
// The platform's: GeoClue2, at most 12 s.
Result<Fix> platform_fix();

// The cached fix while younger than 600 s, else a new one from `source`.
Result<Fix> current(const FixSource& source = platform_fix);

// The description of a fix (local time, nearest town).
std::string describe_fix(const Fix& f);
// "unknown — {}" on error, else describe_fix of the current fix.
std::string describe(const FixSource& source = platform_fix);

}  // namespace location
