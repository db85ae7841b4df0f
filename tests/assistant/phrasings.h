// The table of everyday phrasings (vectors/reminder-phrasings.tsv): zone,
// the frozen local "now", the phrase, and every reading a person accepts.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <date/tz.h>

#include "assistant/reminders.h"
#include "util/files.h"
#include "util/text.h"

namespace phrasings {

struct Row {
  std::string zone, reference, phrase;
  std::vector<std::string> accepted;  // "YYYY-MM-DD HH:MM:SS +ZZZZ" or "refused"
  std::chrono::system_clock::time_point now;
  bool accepts(const std::string& reading) const {
    return std::find(accepted.begin(), accepted.end(), reading) != accepted.end();
  }
};

inline std::vector<Row> load() {
  std::vector<Row> rows;
  auto body = util::read_file(PARLAVO_ASSISTANT_VECTORS "/reminder-phrasings.tsv");
  if (!body) return rows;
  std::istringstream in(*body);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f;
    for (size_t b = 0;;) {
      size_t e = line.find('\t', b);
      f.emplace_back(line.substr(b, e == std::string::npos ? std::string::npos : e - b));
      if (e == std::string::npos) break;
      b = e + 1;
    }
    if (f.size() != 4) continue;
    Row r{f[0], f[1], f[2], {}, {}};
    for (auto part : util::split(f[3], "|")) r.accepted.emplace_back(util::trim(part));
    std::istringstream ref(r.reference);
    date::local_seconds local;
    ref >> date::parse("%F %R", local);
    r.now = date::locate_zone(r.zone)->to_sys(local, date::choose::earliest);
    rows.push_back(std::move(r));
  }
  return rows;
}

// A Unix time on the zone's wall clock with its offset, as the table writes it.
inline std::string reading(std::optional<int64_t> secs, const std::string& zone) {
  if (!secs) return "refused";
  auto z = date::locate_zone(zone);
  auto sys = date::sys_seconds(std::chrono::seconds(*secs));
  auto off = z->get_info(sys).offset;
  int mins = int(std::chrono::duration_cast<std::chrono::minutes>(off).count());
  char sign = mins < 0 ? '-' : '+';
  mins = std::abs(mins);
  char buf[8];
  std::snprintf(buf, sizeof buf, "%c%02d%02d", sign, mins / 60, mins % 60);
  return date::format("%F %T", z->to_local(sys)) + " " + buf;
}

// Sets TZ and the module's clock to the row's reference.
inline void freeze(const Row& r) {
  ::setenv("TZ", r.zone.c_str(), 1);
  auto now = r.now;
  reminders::set_clock([now] { return now; });
}

}  // namespace phrasings
