// Journal import against git alone: a repository of 10,000 commits made here
// (fast-import), imported first (the newest 300) and in full (every commit
// since the first), each timed against `git log --numstat` of the same range
// in the same run, alternating, median of the rounds. A second sync with no
// new commits is timed too, and must run no log.
//
//   journal_bench [--commits N] [--rounds R] [--repo PATH]
//
// --repo times an existing history instead (e.g. one written by
// bench/journal_history.py).
#include "measure.h"
#include "test_support.h"
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "projects/import.h"
#include "projects/journal.h"
#include "util/process.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using bench::median;
double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Mostly small commits (a few lines in one to three files), some of middle
// size, a few large ones: the shape of an application's history.
void make_repo(const fs::path& dir, int commits) {
  std::mt19937 rng(7);
  const int kFiles = 300;
  std::vector<std::vector<std::string>> files(kFiles);
  std::string stream;
  for (int c = 1; c <= commits; ++c) {
    int roll = int(rng() % 100);
    int nfiles = roll < 80 ? 1 + int(rng() % 3) : roll < 95 ? 4 + int(rng() % 5) : 9 + int(rng() % 12);
    int lines = roll < 80 ? 1 + int(rng() % 12) : roll < 95 ? 5 + int(rng() % 20) : 20 + int(rng() % 60);
    std::string commit = "commit refs/heads/main\n";
    std::string msg = "Change " + std::to_string(c) + ": adjust module behaviour\n\nWhy: keeps the flow simple.\n";
    if (c % 5 == 0) msg += "Signed-off-by: Dev <dev@example.com>\n";
    commit += "author Dev <dev@example.com> " + std::to_string(1600000000 + c * 600) + " +0700\n";
    commit += "committer Dev <dev@example.com> " + std::to_string(1600000000 + c * 600) + " +0700\n";
    commit += "data " + std::to_string(msg.size()) + "\n" + msg;
    for (int f = 0; f < nfiles; ++f) {
      int k = int(rng() % kFiles);
      auto& body = files[k];
      for (int l = 0; l < lines; ++l) {
        std::string line = "  value_" + std::to_string(c) + "_" + std::to_string(l) + " = compute(" +
                           std::to_string(rng() % 1000) + ");";
        if (!body.empty() && rng() % 3 == 0) body[rng() % body.size()] = line;
        else body.push_back(line);
      }
      std::string content;
      for (auto& l : body) content += l + "\n";
      commit += "M 100644 inline src/mod" + std::to_string(k) + ".c\ndata " + std::to_string(content.size()) + "\n" +
                content + "\n";
    }
    stream += commit + "\n";
  }
  fs::create_directories(dir);
  std::ofstream(dir / "stream") << stream;
  std::string cmd = "git init -q -b main '" + dir.string() + "' && git -C '" + dir.string() +
                    "' fast-import --quiet < '" + (dir / "stream").string() + "' && git -C '" + dir.string() +
                    "' checkout -q main && rm '" + (dir / "stream").string() + "'";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "could not make the repository\n");
    std::exit(1);
  }
}

std::string first_line(std::string s) { return s.substr(0, s.find('\n')); }
}  // namespace

int main(int argc, char** argv) {
  int commits = 10000, rounds = 5;
  std::string existing;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--commits") commits = std::atoi(argv[i + 1]);
    else if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
    else if (a == "--repo") existing = argv[i + 1];
  }
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  TempDir scratch;
  const fs::path work = scratch.path;
  fs::path repo = existing.empty() ? work / "repo" : fs::path(existing);
  if (existing.empty()) {
    auto t0 = Clock::now();
    make_repo(repo, commits);
    std::printf("repository: %d commits in %.1f s\n", commits, ms_since(t0) / 1000);
  }

  std::string head = first_line(*journal::git(repo, {"rev-parse", "HEAD"}));
  std::string root_commit = first_line(*journal::git(repo, {"rev-list", "--max-parents=0", "HEAD"}));
  auto git_log = [&](std::vector<std::string> range) {
    std::vector<std::string> args = {"log", "--no-merges", "--date=short",
                                     journal::log_format(journal::new_log_marker()), "--numstat"};
    args.insert(args.end(), range.begin(), range.end());
    auto t = Clock::now();
    auto out = journal::git(repo, args);
    if (!out) std::exit(2);
    return ms_since(t);
  };
  // One import into a fresh data folder; `since` set: everything after it.
  auto import = [&](const std::optional<std::string>& since, size_t& added) {
    fs::path data = work / "data";
    fs::remove_all(data);
    auto p = journal::add_project(data, repo);
    if (!p) std::exit(3);
    if (since) {
      auto list = journal::load_projects(data);
      list[0].last_commit = *since;
      (void)journal::save_projects(data, list);
    }
    auto t = Clock::now();
    auto n = journal::sync_project(data, p->id);
    double ms = ms_since(t);
    if (!n) std::exit(4);
    added = *n;
    return ms;
  };

  std::vector<double> first_ours, first_git, full_ours, full_git, again;
  size_t first_added = 0, full_added = 0;
  for (int r = 0; r < rounds; ++r) {
    bool git_first = r % 2 == 1;
    if (git_first) first_git.push_back(git_log({"-n", "300", "--end-of-options", head, "--"}));
    first_ours.push_back(import(std::nullopt, first_added));
    if (!git_first) first_git.push_back(git_log({"-n", "300", "--end-of-options", head, "--"}));

    if (git_first) full_git.push_back(git_log({"--end-of-options", root_commit + ".." + head, "--"}));
    full_ours.push_back(import(root_commit, full_added));
    if (!git_first) full_git.push_back(git_log({"--end-of-options", root_commit + ".." + head, "--"}));

    // The data folder now holds the full import: a second sync finds HEAD unchanged.
    auto p = journal::load_projects(work / "data");
    auto t = Clock::now();
    if (!journal::sync_project(work / "data", p[0].id)) std::exit(5);
    again.push_back(ms_since(t));
  }
  double f_o = median(first_ours), f_g = median(first_git), a_o = median(full_ours), a_g = median(full_git);
  std::printf("first import (newest 300, %zu entries): ours %.1f ms, git log alone %.1f ms, ratio %.2f\n", first_added,
              f_o, f_g, f_o / f_g);
  std::printf("full import (%zu entries): ours %.1f ms, git log alone %.1f ms, ratio %.2f\n", full_added, a_o, a_g,
              a_o / a_g);
  std::printf("second sync, nothing new: %.1f ms\n", median(again));
  return 0;
}
