// The table of everyday phrasings (vectors/reminder-phrasings.tsv): zone,
// the frozen local "now", the phrase, and every reading a person accepts.
#pragma once

#include <stdlib.h>
#include <unistd.h>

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

// The shared table where it is checked out beside the repository, else the copy here.
inline std::string table_path() {
  std::string shared = PARLAVO_SHARED_VECTORS "/reminder-phrasings.tsv";
  if (::access(shared.c_str(), R_OK) == 0) return shared;
  return PARLAVO_ASSISTANT_VECTORS "/reminder-phrasings.tsv";
}

// The rows, and a line for each line of the file that is not a row: a
// table that lost rows to a bad line would pass on what is left.
struct Table {
  std::vector<Row> rows;
  std::vector<std::string> malformed;
};

inline bool reading_shape(const std::string& s) {
  if (s == "refused") return true;
  // "2025-03-12 10:10:00 +0700"
  static const char shape[] = "dddd-dd-dd dd:dd:dd sdddd";
  if (s.size() != sizeof shape - 1) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = shape[i];
    bool ok = c == 'd' ? (s[i] >= '0' && s[i] <= '9') : c == 's' ? (s[i] == '+' || s[i] == '-') : s[i] == c;
    if (!ok) return false;
  }
  return true;
}

inline Table load() {
  Table t;
  const std::string path = table_path();
  auto body = util::read_file(path);
  if (!body) {
    t.malformed.push_back(path + ": " + body.error());
    return t;
  }
  std::istringstream in(*body);
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    ++n;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    auto bad = [&](const std::string& why) { t.malformed.push_back(path + ":" + std::to_string(n) + ": " + why + ": " + line); };
    std::vector<std::string> f;
    for (size_t b = 0;;) {
      size_t e = line.find('\t', b);
      f.emplace_back(line.substr(b, e == std::string::npos ? std::string::npos : e - b));
      if (e == std::string::npos) break;
      b = e + 1;
    }
    if (f.size() != 4) {
      bad(std::to_string(f.size()) + " fields, not 4");
      continue;
    }
    Row r{f[0], f[1], f[2], {}, {}};
    for (auto part : util::split(f[3], "|")) r.accepted.emplace_back(util::trim(part));
    if (r.phrase.empty() || r.accepted.empty() ||
        !std::all_of(r.accepted.begin(), r.accepted.end(), reading_shape)) {
      bad("no phrase, or a reading not written as a local time with its offset or refused");
      continue;
    }
    const date::time_zone* zone = nullptr;
    try {
      zone = date::locate_zone(r.zone);
    } catch (const std::exception&) {
    }
    std::istringstream ref(r.reference);
    date::local_seconds local;
    ref >> date::parse("%F %R", local);
    if (!zone || ref.fail() || ref.peek() != std::char_traits<char>::eof()) {
      bad("unknown zone or reference");
      continue;
    }
    r.now = zone->to_sys(local, date::choose::earliest);
    t.rows.push_back(std::move(r));
  }
  return t;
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
