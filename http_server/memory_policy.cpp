// The C library's allocator per platform. glibc maps blocks from 128 KiB up
// straight from the system, but raises that threshold to the size of every
// such block freed, up to 32 MiB: after one large answer, the next ones come
// from its heap and stay there, free, once done. Fixing the threshold keeps
// it where it starts. Elsewhere the allocator returns large blocks already.
#include "http_server/memory_policy.hpp"

#include <cstdlib>  // defines __GLIBC__ where glibc is the C library

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace http_server {

namespace {
[[maybe_unused]] constexpr int kLargeBlock = 128 * 1024;
}  // namespace

void setProcessMemoryPolicy() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, kLargeBlock);
#endif
}

}  // namespace http_server
