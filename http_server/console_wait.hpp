// Waiting, in a coroutine on an event loop, for the console to take a line
// that it queued: the console's own thread writes it, and the wait resumes
// on the loop, which goes on serving meanwhile.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "http_server/console_stream.hpp"

namespace http_server {

/// Resumes on `executor` once standard output has taken console line `line`.
template <typename Executor>
asio::awaitable<void, Executor> consoleWritten(std::uint64_t line, Executor executor) {
  co_await asio::async_initiate<const asio::use_awaitable_t<Executor>, void()>(
      [line, executor](auto handler) {
        struct Wake final : ConsoleWaiter {
          Wake(decltype(handler)&& h, Executor e) : resume(std::move(h)), loop(e) {}
          void wake() override { asio::post(loop, std::move(resume)); }
          decltype(handler) resume;
          Executor loop;
        };
        consoleStream().whenWritten(line, std::make_unique<Wake>(std::move(handler), executor));
      },
      asio::use_awaitable_t<Executor>{});
}

}  // namespace http_server
