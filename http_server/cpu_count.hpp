// How many CPUs the process may use, counted from what the system says: the
// CPUs its affinity mask allows and, on Linux, the CPU quota of its control
// group (the cgroup v2 file "cpu.max"). A service pinned to one core, or
// limited to one CPU's time by a container runtime or systemd, counts one
// CPU whatever the machine has. Pure: the system's answers come in as values;
// usable_cpus.* asks the system.
#pragma once

#include <optional>
#include <string_view>

namespace http_server {

/// The number of CPUs a "cpu.max" text allows: "QUOTA PERIOD" (microseconds
/// of CPU time per period, each a positive decimal) gives QUOTA/PERIOD rounded
/// up. None for "max PERIOD" (no quota), and for an empty or malformed text,
/// which cannot be told to limit anything. A trailing line end is allowed.
std::optional<unsigned> cpuQuota(std::string_view cpuMax);

/// The process's control group in the unified (v2) hierarchy, from the text
/// of /proc/self/cgroup: the path on its "0::PATH" line, which starts with
/// "/". None when there is no such line (a system with only cgroup v1).
std::optional<std::string_view> unifiedCgroupPath(std::string_view procSelfCgroup);

/// The CPUs to size the event loops by: the smaller of `affinityCount` (the
/// CPUs the affinity mask allows) and the quota of `cpuMax`, and never fewer
/// than one.
unsigned cpuCount(unsigned affinityCount, std::string_view cpuMax);

}  // namespace http_server
