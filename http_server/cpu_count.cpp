#include "http_server/cpu_count.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>

namespace http_server {
namespace {

// A positive decimal that is the whole of `text`; none otherwise.
std::optional<std::uint64_t> positiveNumber(std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [next, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || next != end || value == 0) return std::nullopt;
  return value;
}

}  // namespace

// cpu.max = ( "max" / QUOTA ) SP PERIOD [ LF ]
std::optional<unsigned> cpuQuota(std::string_view cpuMax) {
  if (!cpuMax.empty() && cpuMax.back() == '\n') cpuMax.remove_suffix(1);
  const auto space = cpuMax.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view quotaText = cpuMax.substr(0, space);
  const auto period = positiveNumber(cpuMax.substr(space + 1));
  if (!period) return std::nullopt;
  const auto quota = positiveNumber(quotaText);
  if (!quota) return std::nullopt;  // "max", or not a number: no quota
  const std::uint64_t cpus = *quota / *period + (*quota % *period != 0 ? 1 : 0);
  return static_cast<unsigned>(std::min<std::uint64_t>(cpus, std::numeric_limits<unsigned>::max()));
}

// Each line is "HIERARCHY-ID:CONTROLLERS:PATH"; the unified hierarchy's has
// ID 0 and no controllers.
std::optional<std::string_view> unifiedCgroupPath(std::string_view procSelfCgroup) {
  constexpr std::string_view kUnified = "0::";
  while (!procSelfCgroup.empty()) {
    const auto lineEnd = procSelfCgroup.find('\n');
    const std::string_view line = procSelfCgroup.substr(0, lineEnd);
    if (line.starts_with(kUnified) && line.size() > kUnified.size() && line[kUnified.size()] == '/')
      return line.substr(kUnified.size());
    if (lineEnd == std::string_view::npos) break;
    procSelfCgroup.remove_prefix(lineEnd + 1);
  }
  return std::nullopt;
}

unsigned cpuCount(unsigned affinityCount, std::string_view cpuMax) {
  unsigned count = affinityCount;
  if (const auto quota = cpuQuota(cpuMax)) count = std::min(count, *quota);
  return std::max(count, 1u);
}

}  // namespace http_server
