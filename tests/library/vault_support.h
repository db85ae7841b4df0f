// Shared by the vault tests: files, a fake program on the search path, and
// git repositories made by the test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "library/vault_sync.h"
#include "test_support.h"

namespace fs = std::filesystem;

inline void put_file(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets an environment variable for the life of the guard.
struct EnvGuard {
  std::string name;
  std::optional<std::string> old;
  EnvGuard(std::string n, const std::string& value) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) old = v;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~EnvGuard() {
    if (old) ::setenv(name.c_str(), old->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
};

// A folder put first on PATH holding shell scripts that stand in for a
// program.
struct FakeBin {
  fs::path dir;
  EnvGuard path;
  explicit FakeBin(const fs::path& d, bool keep_system = true)
      : dir(d), path("PATH", keep_system ? d.string() + ":" + std::getenv("PATH") : d.string()) {
    fs::create_directories(dir);
  }
  // A sync that a connect left running reads the environment as it starts
  // git: it ends before the search path is put back.
  ~FakeBin() { vault::wait_for_syncs(); }
  void add(const std::string& name, const std::string& body) {
    put_file(dir / name, "#!/bin/sh\n" + body);
    ::chmod((dir / name).c_str(), 0755);
  }
};

// Runs a shell command line made by the test; fails the test when it fails.
inline void sh(const std::string& cmd) {
  int rc = std::system(("set -e; " + cmd + " >/dev/null 2>&1").c_str());
  ASSERT_EQ(rc, 0) << cmd;
}

// A bare repository with one commit on "main" (and a branch "other"), and
// the working copy it was pushed from.
struct Repo {
  fs::path bare, work;
  explicit Repo(const fs::path& root) : bare(root / "team.git"), work(root / "work") {
    sh(fmt::format("git init -q --bare -b main '{}' && git init -q -b main '{}'", bare.string(), work.string()));
    commit("Welcome.md", "# Welcome\n", "first");
    sh(fmt::format("cd '{}' && git remote add origin '{}' && git push -q origin main && git branch other && git push -q origin other",
                   work.string(), bare.string()));
  }
  void commit(const std::string& rel, const std::string& text, const std::string& msg) {
    put_file(work / rel, text);
    sh(fmt::format("cd '{}' && git add -A && git -c user.name=T -c user.email=t@example.com commit -q -m '{}'",
                   work.string(), msg));
  }
  void push() { sh(fmt::format("cd '{}' && git push -q origin main", work.string())); }
  std::string head(const std::string& ref = "main") {
    std::string out;
    FILE* p = ::popen(fmt::format("git -C '{}' rev-parse --short {}", bare.string(), ref).c_str(), "r");
    char buf[128];
    while (fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::string url() const { return "file://" + bare.string(); }
};
