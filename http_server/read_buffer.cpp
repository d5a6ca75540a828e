#include "http_server/read_buffer.hpp"

#include <algorithm>
#include <bit>
#include <new>
#include <cstring>

#ifndef _WIN32
#include <sys/mman.h>
#endif

namespace http_server {

namespace {
// Buffers grown for a long head (up to about 1 MiB) are mapped straight from
// the system and unmapped when done, so that a burst of oversized requests
// leaves no memory behind in the allocator's per-thread pools.
#ifndef _WIN32
char* mapLarge(std::size_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return static_cast<char*>(p);
}
void unmapLarge(char* p, std::size_t size) { ::munmap(p, size); }
#else
char* mapLarge(std::size_t size) { return new char[size]; }
void unmapLarge(char* p, std::size_t) { delete[] p; }
#endif
}  // namespace

char* Buffer::takeBlock() { return blocks_->take().release()->bytes; }

void Buffer::freeStorage() {
  if (!data_) return;
  // A block's bytes are the whole of its ReadBlock.
  if (capacity_ == kBlockSize) blocks_->give(std::unique_ptr<ReadBlock>(reinterpret_cast<ReadBlock*>(data_)));
  else unmapLarge(data_, capacity_);
  data_ = nullptr;
  capacity_ = begin_ = end_ = 0;
}

std::span<char> Buffer::prepare(std::size_t minFree, std::size_t maxHeld) {
  if (!data_) {
    data_ = takeBlock();
    capacity_ = kBlockSize;
  }
  const std::size_t held = size();
  if (held >= maxHeld) return {};
  minFree = std::min(minFree, maxHeld - held);
  if (capacity_ - end_ < minFree && begin_ > 0) {
    std::memmove(data_, data_ + begin_, held);
    begin_ = 0;
    end_ = held;
  }
  if (capacity_ - end_ < minFree) {
    std::size_t grown = capacity_;
    while (grown - held < minFree) grown *= 2;
    grown = std::min(grown, std::max(maxHeld, capacity_));
    char* bigger = mapLarge(grown);
    std::memcpy(bigger, data_ + begin_, held);
    freeStorage();
    data_ = bigger;
    capacity_ = grown;
    begin_ = 0;
    end_ = held;
  }
  const std::size_t room = std::min(capacity_ - end_, maxHeld - held);
  return {data_ + end_, room};
}

void Buffer::consume(std::size_t n) {
  begin_ += n;
  if (begin_ == end_) emptied();
}

void Buffer::erase(std::size_t offset, std::size_t n) {
  if (n == 0) return;
  char* at = data_ + begin_ + offset;
  std::memmove(at, at + n, end_ - begin_ - offset - n);
  end_ -= n;
  if (begin_ == end_) emptied();
}

void Buffer::emptied() {
  if (capacity_ == kBlockSize) begin_ = end_ = 0;
  else freeStorage();
}

void Buffer::shrink() {
  if (empty()) {
    emptied();
    return;
  }
  if (capacity_ <= kBlockSize) return;
  const std::size_t held = size();
  if (held <= kBlockSize) {
    char* block = takeBlock();
    std::memcpy(block, data_ + begin_, held);
    unmapLarge(data_, capacity_);
    data_ = block;
    capacity_ = kBlockSize;
  } else if (held <= capacity_ / 4) {
    // What is left of a long head's read (the start of the next request)
    // moves to storage of its own size: the pages of the long head go back.
    const std::size_t fitted = std::bit_ceil(held);
    char* smaller = mapLarge(fitted);
    std::memcpy(smaller, data_ + begin_, held);
    unmapLarge(data_, capacity_);
    data_ = smaller;
    capacity_ = fitted;
  } else {
    return;
  }
  begin_ = 0;
  end_ = held;
}

}  // namespace http_server
