// Per-connection byte buffers backed by a per-thread cache of fixed blocks.
//
// A connection holds a buffer only while a request is in flight: between
// requests it gives the block back, so an idle connection costs no buffer
// memory, and taking a block again costs no trip to the allocator. A buffer
// that must grow past one block (a long head) moves to the heap and returns
// to a pooled block once it is small again.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace http_server {

class Buffer {
 public:
  static constexpr std::size_t kBlockSize = 8192;

  Buffer() = default;
  ~Buffer() { freeStorage(); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  /// The bytes held, oldest first.
  std::string_view view() const { return {data_ + begin_, end_ - begin_}; }
  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }
  /// Mutable view of the held bytes (the parser joins folded lines in place).
  std::span<char> bytes() { return {data_ + begin_, end_ - begin_}; }

  /// Free space of at least `minFree` bytes (or the most the limit allows)
  /// after the held bytes, compacting or growing so that the held bytes plus
  /// the free space stay within `maxHeld`. Empty when `maxHeld` is reached.
  std::span<char> prepare(std::size_t minFree, std::size_t maxHeld);
  /// Marks `n` bytes of the space from prepare() as held.
  void commit(std::size_t n) { end_ += n; }
  /// Copies `bytes` in after the held bytes.
  void append(std::string_view bytes);
  /// Drops `n` bytes from the front; an emptied buffer gives its storage back.
  void consume(std::size_t n);
  /// Drops `n` bytes starting `offset` bytes into the held bytes.
  void erase(std::size_t offset, std::size_t n);
  /// Gives the storage back when empty; moves a small remainder out of a
  /// grown heap buffer into a pooled block.
  void shrink();

 private:
  void freeStorage();

  char* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace http_server
