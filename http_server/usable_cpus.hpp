// The number of CPUs this process may use, asked of the system: its affinity
// mask and, on Linux, its control group's CPU quota, counted by cpu_count.*.
// The server runs one event loop per such CPU.
#pragma once

namespace http_server {

/// The CPUs the affinity mask allows (on Linux also limited by the cgroup v2
/// quota, "cpu.max", of the process's own control group), never fewer than
/// one. Where the system does not say, the machine's CPU count stands in.
unsigned usableCpuCount();

}  // namespace http_server
