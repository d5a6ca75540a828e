// Per-connection byte buffers, and the recycling of fixed blocks that an
// event loop's connections share.
//
// A connection holds a buffer only while a request is in flight: between
// requests the buffer goes back to its event loop with the rest of the busy
// state, so an idle connection costs no buffer memory, and the next busy
// connection reads into it with no trip to the allocator. A buffer that must
// grow past one block (a long head) moves to memory mapped from the system
// and returns to a block once it is small again.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <span>
#include <string_view>
#include <vector>

namespace http_server {

/// Objects kept for reuse on one event loop, at most `kept` of them, so that
/// a burst of connections does not pin its peak memory forever. Used from
/// its loop's thread only.
template <typename T>
class Recycler {
 public:
  explicit Recycler(std::size_t kept) : kept_(kept) {}
  /// A kept object, or a new one made from `args`.
  /// A new one is default-initialised: a block's bytes stay untouched, and
  /// cost no memory, until they are read into.
  template <typename... Args>
  std::unique_ptr<T> take(Args&&... args) {
    if (free_.empty()) {
      if constexpr (sizeof...(Args) == 0) return std::unique_ptr<T>(new T);
      else return std::make_unique<T>(std::forward<Args>(args)...);
    }
    std::unique_ptr<T> object = std::move(free_.back());
    free_.pop_back();
    return object;
  }
  void give(std::unique_ptr<T> object) {
    if (free_.size() < kept_) free_.push_back(std::move(object));
  }

 private:
  std::size_t kept_;
  std::vector<std::unique_ptr<T>> free_;
};

/// One read block: what a connection reads into while a request is in flight.
struct ReadBlock {
  static constexpr std::size_t kSize = 8192;
  char bytes[kSize];
};

class Buffer {
 public:
  static constexpr std::size_t kBlockSize = ReadBlock::kSize;

  /// Takes its blocks from `blocks` and gives them back there.
  explicit Buffer(Recycler<ReadBlock>& blocks) : blocks_(&blocks) {}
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
  /// Drops `n` bytes from the front.
  void consume(std::size_t n);
  /// Drops `n` bytes starting `offset` bytes into the held bytes.
  void erase(std::size_t offset, std::size_t n);
  /// Fits a grown buffer to what it still holds: a small remainder moves
  /// into a pooled block, one a quarter of its storage or less into storage
  /// of its own size, and grown storage goes back when empty.
  void shrink();

 private:
  // An emptied buffer keeps its block for the next bytes; storage grown
  // past a block goes back to the system.
  void emptied();
  void freeStorage();
  char* takeBlock();

  Recycler<ReadBlock>* blocks_;
  char* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace http_server
