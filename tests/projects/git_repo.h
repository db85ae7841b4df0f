// A scratch git repository driven by the git program, with fixed names and
// dates so imported entries can be compared exactly.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "util/process.h"

struct GitRepo {
  std::filesystem::path dir;
  uint64_t clock = 1700000000;

  explicit GitRepo(std::filesystem::path d) : dir(std::move(d)) {
    // The user's own configuration (signing, hooks, templates) stays out.
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    std::filesystem::create_directories(dir);
    run({"init", "-q", "-b", "main"});
  }

  std::string run(std::vector<std::string> args) {
    std::vector<std::string> argv = {"-C", dir.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string date = "@" + std::to_string(clock) + " +0000";
    util::ProcessOptions opt;
    opt.env = {{"GIT_AUTHOR_NAME", "Lan Tran"},   {"GIT_AUTHOR_EMAIL", "lan@example.com"},
               {"GIT_COMMITTER_NAME", "Lan Tran"}, {"GIT_COMMITTER_EMAIL", "lan@example.com"},
               {"GIT_AUTHOR_DATE", date},          {"GIT_COMMITTER_DATE", date}};
    auto r = util::run_process("/usr/bin/git", argv, opt);
    EXPECT_TRUE(r && r->status == 0) << (r ? r->err : "git did not start");
    return r ? r->out : "";
  }

  void write(const std::string& rel, const std::string& text) {
    auto p = dir / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

  // Stages everything and commits; answers the full hash.
  std::string commit(const std::string& message) {
    clock += 60;
    run({"add", "-A"});
    run({"commit", "-q", "--allow-empty", "-m", message});
    std::string h = run({"rev-parse", "HEAD"});
    return h.substr(0, h.find('\n'));
  }
};
