/*
 * Checks how a machine report is built from Linux system texts, turned into JSON and answered by
 * the `system_info` command. Hand-written texts go through `from_sources` first, so those expected
 * values do not depend on the machine running the test. The JSON form is then compared as text,
 * and the last test runs the command through the application and compares it with what `uname` and
 * `sysconf` report.
 */
#include "app/sysinfo.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cmath>

#include "app_support.h"

namespace {

// Four logical CPUs on two cores of one package, then a second package.
constexpr const char* kHyperThreaded =
    "processor\t: 0\nmodel name\t: Intel(R) Core(TM) i7\nphysical id\t: 0\ncore id\t\t: 0\n\n"
    "processor\t: 1\nmodel name\t: Intel(R) Core(TM) i7\nphysical id\t: 0\ncore id\t\t: 1\n\n"
    "processor\t: 2\nmodel name\t: Intel(R) Core(TM) i7\nphysical id\t: 0\ncore id\t\t: 0\n\n"
    "processor\t: 3\nmodel name\t: Intel(R) Core(TM) i7\nphysical id\t: 0\ncore id\t\t: 1\n\n"
    "processor\t: 4\nmodel name\t: Intel(R) Core(TM) i7\nphysical id\t: 1\ncore id\t\t: 0\n\n";
constexpr const char* kArm = "processor\t: 0\nBogoMIPS\t: 48.00\n\nprocessor\t: 1\nBogoMIPS\t: 48.00\n\nHardware\t: BCM2835\n";

}  // namespace

TEST(SysInfo, ReadsLinuxSources) {
  struct Case {
    const char* what;
    sysinfo::Sources src;
    std::string cpu;
    double memory_gb;
    uint64_t cores;
    std::string version;
  };
  // The core count is the number of distinct (physical id, core id) pairs: the first row has
  // (0,0), (0,1) and (1,0), so 3 cores from 5 logical CPUs. Without such ids the number given in
  // the sources is used, as in the 4, 6 and 2 rows. Memory is kB divided by 1048576, to one
  // decimal: 8650752 gives 8.25, reported as 8.3.
  const Case cases[] = {
      {"x86 with hyper-threads",
       {"x86_64", kHyperThreaded, "MemTotal:       16777216 kB\nMemFree: 1 kB\n", "NAME=\"Debian\"\nVERSION_ID=\"12\"\n",
        std::nullopt, 5, false},
       "Intel(R) Core(TM) i7", 16.0, 3, "12"},
      {"half a tenth rounds away from zero", {"x86_64", kHyperThreaded, "MemTotal: 8650752 kB\n", "VERSION_ID=22.04\n"},
       "Intel(R) Core(TM) i7", 8.3, 3, "22.04"},
      {"ARM board without core ids", {"aarch64", kArm, "MemTotal: 3884352 kB\n", "ID=arch\n", std::nullopt, 4},
       "BCM2835", 3.7, 4, ""},
      {"nothing readable", {"riscv64", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 6}, "Linux", 0, 6, ""},
      {"garbage", {"x86_64", "cpu cores: 8\n", "MemTotal: lots kB\n", "VERSION_ID\n", std::nullopt, 2}, "Linux", 0, 2, ""},
  };
  for (const auto& c : cases) {
    auto s = sysinfo::from_sources(c.src);
    EXPECT_EQ(s.os, "linux") << c.what;
    EXPECT_EQ(s.arch, c.src.machine) << c.what;
    EXPECT_EQ(s.cpu, c.cpu) << c.what;
    EXPECT_DOUBLE_EQ(s.memory_gb, c.memory_gb) << c.what;
    EXPECT_EQ(s.cores, c.cores) << c.what;
    EXPECT_EQ(s.os_version, c.version) << c.what;
  }
}

TEST(SysInfo, AnswerKeepsEveryFieldInOrder) {
  sysinfo::SystemInfo s{"linux", "x86_64", "AMD EPYC", 16.0, 8, "12", true, true, "NVIDIA GeForce RTX 4090"};
  // Compared as text because comparing parsed objects could hide a change in key order.
  EXPECT_EQ(util::dump_json(sysinfo::to_json(s)),
            R"({"os":"linux","arch":"x86_64","cpu":"AMD EPYC","memoryGb":16.0,"cores":8,"osVersion":"12",)"
            R"("mlx":true,"loopback":true,"nvidiaGpu":"NVIDIA GeForce RTX 4090"})");
  s.nvidia_gpu.reset();
  EXPECT_EQ(sysinfo::to_json(s)["nvidiaGpu"], nullptr);
}

TEST(SysInfo, ThisMachine) {
  AppFixture f;
  auto a = f.call("system_info");
  ASSERT_TRUE(a);
  ASSERT_EQ(a->kind, host::Answer::Kind::Json) << a->error;
  const auto& j = a->json;
  struct utsname u;
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(j["os"], "linux");
  EXPECT_EQ(j["arch"], u.machine);
  double phys = static_cast<double>(::sysconf(_SC_PHYS_PAGES)) * ::sysconf(_SC_PAGESIZE) / 1073741824.0;
  // Rounding to one decimal moves the value by at most 0.05, so 0.06 leaves a little room.
  EXPECT_NEAR(j["memoryGb"].get<double>(), phys, 0.06);
  EXPECT_GE(j["cores"].get<uint64_t>(), 1u);
  // Physical cores can be fewer than logical CPUs, so the configured CPU count serves as an upper
  // bound and not as the exact answer.
  EXPECT_LE(j["cores"].get<uint64_t>(), static_cast<uint64_t>(::sysconf(_SC_NPROCESSORS_CONF)));
  EXPECT_FALSE(j["cpu"].get<std::string>().empty());
}
