#include "http_server/usable_cpus.hpp"

#include <string>
#include <thread>

#include "http_server/cpu_count.hpp"

#if defined(_WIN32)
#include <windows.h>
#include <bit>
#elif defined(__linux__)
#include <sched.h>
#include <cerrno>
#include <fstream>
#include <iterator>
#endif

namespace http_server {
namespace {

// The CPUs of the affinity mask, 0 where the system does not say, and the
// text of the CPU quota, empty where there is none. Everything below these
// blocks is the same on every platform.
#if defined(_WIN32)

// A process whose threads run in more than one processor group has no single
// mask; the system then reports 0.
unsigned affinityCount() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return 0;
  return static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(process)));
}

std::string cpuMaxText() { return {}; }

#elif defined(__linux__)

// The kernel refuses (EINVAL) a set smaller than its own CPU count, so the
// set grows from the usual 1,024 CPUs until it is large enough.
unsigned affinityCount() {
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (!set) return 0;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    const bool read = ::sched_getaffinity(0, size, set) == 0;
    const int count = read ? CPU_COUNT_S(size, set) : 0;
    const bool tooSmall = !read && errno == EINVAL;
    CPU_FREE(set);
    if (!tooSmall) return static_cast<unsigned>(count);
  }
  return 0;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The quota of the process's own control group, where the unified hierarchy
// is mounted at /sys/fs/cgroup (as systemd and container runtimes mount it).
// The root group has no cpu.max.
std::string cpuMaxText() {
  const std::string cgroups = readFile("/proc/self/cgroup");
  const auto path = unifiedCgroupPath(cgroups);
  if (!path) return {};
  std::string file = "/sys/fs/cgroup";
  file.append(*path);
  if (file.back() != '/') file.push_back('/');
  return readFile(file.append("cpu.max"));
}

#else

unsigned affinityCount() { return 0; }

std::string cpuMaxText() { return {}; }

#endif

}  // namespace

unsigned usableCpuCount() {
  unsigned affinity = affinityCount();
  if (affinity == 0) affinity = std::thread::hardware_concurrency();
  return cpuCount(affinity, cpuMaxText());
}

}  // namespace http_server
