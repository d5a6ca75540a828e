#include "http_server/cpu_count.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace http_server {
namespace {

struct CountCase {
  unsigned affinity;
  std::string_view cpuMax;
  unsigned expected;
};

constexpr CountCase kCountCases[] = {
    // no quota: the affinity mask alone
    {2, "max 100000\n", 2},
    {2, "max 100000", 2},
    {4, "", 4},
    // a quota, rounded up to whole CPUs
    {4, "150000 100000\n", 2},
    {4, "50000 100000\n", 1},
    {4, "100000 100000\n", 1},
    {4, "200000 100000\n", 2},
    {4, "200001 100000\n", 3},
    {8, "1000 1000000\n", 1},
    {8, "18446744073709551615 1\n", 8},
    // the smaller of the two wins
    {1, "400000 100000\n", 1},
    {3, "1000000 100000\n", 3},
    // malformed: taken as no quota
    {4, "150000\n", 4},
    {4, "150000 \n", 4},
    {4, "150000 0\n", 4},
    {4, "0 100000\n", 4},
    {4, "-50000 100000\n", 4},
    {4, "+50000 100000\n", 4},
    {4, " 50000 100000\n", 4},
    {4, "50000  100000\n", 4},
    {4, "50000 100000 1\n", 4},
    {4, "50000 100000\n\n", 4},
    {4, "50000\t100000\n", 4},
    {4, "50000 100000x\n", 4},
    {4, "99999999999999999999 100000\n", 4},
    {4, "max max\n", 4},
    // never fewer than one
    {0, "", 1},
    {0, "max 100000\n", 1},
    {0, "300000 100000\n", 1},
};

TEST(CpuCount, AffinityAndQuota) {
  for (const CountCase& c : kCountCases) {
    EXPECT_EQ(cpuCount(c.affinity, c.cpuMax), c.expected)
        << "affinity " << c.affinity << ", cpu.max \"" << c.cpuMax << "\"";
  }
}

struct CgroupCase {
  std::string_view procSelfCgroup;
  std::optional<std::string_view> path;
};

const CgroupCase kCgroupCases[] = {
    {"0::/\n", "/"},
    {"0::/system.slice/homepage.service\n", "/system.slice/homepage.service"},
    {"0::/kubepods/pod1/c0", "/kubepods/pod1/c0"},
    // cgroup v1 controllers beside the unified hierarchy
    {"4:memory:/a\n1:cpu,cpuacct:/b\n0::/user.slice/s.scope\n", "/user.slice/s.scope"},
    {"1:name=systemd:/a\n0::/\n3:cpuset:/b\n", "/"},
    // cgroup v1 only, or nothing to go by
    {"4:memory:/a\n1:cpu,cpuacct:/b\n", std::nullopt},
    {"10::/a\n", std::nullopt},
    {"0::\n", std::nullopt},
    {"", std::nullopt},
};

TEST(UnifiedCgroupPath, FindsTheUnifiedLine) {
  for (const CgroupCase& c : kCgroupCases) {
    EXPECT_EQ(unifiedCgroupPath(c.procSelfCgroup), c.path) << "\"" << c.procSelfCgroup << "\"";
  }
}

}  // namespace
}  // namespace http_server
