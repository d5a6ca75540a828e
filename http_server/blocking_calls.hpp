// What a writer that may block needs to know of the thread it runs on, and
// nothing else: whether a call may block, and, once it returns, whether the
// thread still runs its event loop. An event loop answers for its thread
// (event_loop.hpp); a stream's writer (line_stream.hpp) asks.
#pragma once

namespace http_server {

/// The side of a thread's loop that a writer needs, and nothing else of it:
/// a call that may block is announced before and after.
class BlockingCalls {
 public:
  /// Before a call that may block: true when it may, and the call is
  /// watched; false when nothing would retake the loop (no monitor), and
  /// the caller must not block.
  virtual bool enterBlocking() noexcept = 0;
  /// After it: true when the calling thread still runs its loop; false when
  /// the loop was retaken meanwhile, and the thread must touch nothing of
  /// it again but post().
  virtual bool exitBlocking() noexcept = 0;

 protected:
  ~BlockingCalls() = default;
};

}  // namespace http_server
