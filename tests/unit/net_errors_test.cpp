#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "http_server/net_errors.hpp"

#if defined(_WIN32)
#include <winsock2.h>
#include <windows.h>
#endif

namespace http_server {
namespace {

// A category whose messages end in line ends, as some systems' texts do.
class LineEndingCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "line-ending"; }
  std::string message(int value) const override {
    return value == 1 ? "no route\r\n\r\n" : "first\nsecond\n";
  }
};

const LineEndingCategory lineEnding;

TEST(SystemMessage, DropsTrailingLineEndsOnly) {
  EXPECT_EQ(systemMessage(std::error_code(1, lineEnding)), "no route");
  EXPECT_EQ(systemMessage(std::error_code(2, lineEnding)), "first\nsecond");
}

TEST(NetErrorText, JoinsOperationAddressStepAndMessage) {
  const std::error_code inUse(EADDRINUSE, std::system_category());
  const std::string message = systemMessage(inUse);
  EXPECT_EQ(netErrorText("listen", ":10000", "bind", inUse), "listen tcp :10000: bind: " + message);
  EXPECT_EQ(netErrorText("listen", ":10000", "", inUse), "listen tcp :10000: " + message);
  EXPECT_EQ(netErrorText("accept", "[::]:10000", acceptStepName(), std::error_code(1, lineEnding)),
            "accept tcp [::]:10000: " + std::string(acceptStepName()) + ": no route");
}

#if defined(__linux__)
TEST(NetErrorText, ReadsAsTheOperatorSeesItOnLinux) {
  const std::error_code inUse(EADDRINUSE, std::system_category());
  EXPECT_EQ(netErrorText("listen", ":10000", "bind", inUse),
            "listen tcp :10000: bind: Address already in use");
  EXPECT_EQ(acceptStepName(), "accept");
}
#endif

#if !defined(_WIN32)
TEST(ClassifyAcceptError, SortsErrnoValues) {
  struct Case {
    int code;
    AcceptFailure expected;
  };
  const Case cases[] = {
      {ECONNABORTED, AcceptFailure::Skip}, {ECONNRESET, AcceptFailure::Skip},
      {EPROTO, AcceptFailure::Skip},       {EAGAIN, AcceptFailure::Skip},
      {EINTR, AcceptFailure::Skip},        {ENETDOWN, AcceptFailure::Skip},
      {EHOSTUNREACH, AcceptFailure::Skip}, {ENETUNREACH, AcceptFailure::Skip},
      {EOPNOTSUPP, AcceptFailure::Skip},   {ENOPROTOOPT, AcceptFailure::Skip},
      {EMFILE, AcceptFailure::Temporary},  {ENFILE, AcceptFailure::Temporary},
      {ENOBUFS, AcceptFailure::Temporary}, {ENOMEM, AcceptFailure::Temporary},
      {EBADF, AcceptFailure::Fatal},       {EINVAL, AcceptFailure::Fatal},
      {ENOTSOCK, AcceptFailure::Fatal},    {EACCES, AcceptFailure::Fatal},
      {ECANCELED, AcceptFailure::Fatal},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classifyAcceptError(std::error_code(c.code, std::system_category())), c.expected)
        << std::system_category().message(c.code);
  }
}

TEST(ClassifyAcceptError, GoesByCategoryNotJustByNumber) {
  EXPECT_EQ(classifyAcceptError(std::make_error_code(std::errc::too_many_files_open)),
            AcceptFailure::Temporary);
  EXPECT_EQ(classifyAcceptError(std::error_code(EMFILE, lineEnding)), AcceptFailure::Fatal);
  EXPECT_EQ(classifyAcceptError(std::error_code(ECONNABORTED, lineEnding)), AcceptFailure::Fatal);
}
#endif

#if defined(_WIN32)
// Only a connection that was gone before its AcceptEx took it is skipped;
// nothing is temporary, and everything else ends serving.
TEST(ClassifyAcceptError, SortsWindowsCodes) {
  struct Case {
    int code;
    AcceptFailure expected;
  };
  const Case cases[] = {
      {WSAECONNRESET, AcceptFailure::Skip},  {ERROR_NETNAME_DELETED, AcceptFailure::Skip},
      {WSAECONNABORTED, AcceptFailure::Skip}, {WSAENOTCONN, AcceptFailure::Skip},
      {WSAEMFILE, AcceptFailure::Fatal},      {WSAENOBUFS, AcceptFailure::Fatal},
      {WSAEINVAL, AcceptFailure::Fatal},      {WSAENOTSOCK, AcceptFailure::Fatal},
      {ERROR_OPERATION_ABORTED, AcceptFailure::Fatal},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classifyAcceptError(std::error_code(c.code, std::system_category())), c.expected) << c.code;
  }
  EXPECT_EQ(classifyAcceptError(std::error_code(WSAECONNRESET, std::generic_category())), AcceptFailure::Fatal);
  EXPECT_EQ(acceptStepName(), "acceptex");
}
#endif

TEST(AcceptDelay, DoublesFromFiveMillisecondsUpToOneSecond) {
  struct Step {
    int delayMs;
    const char* printed;
  };
  const Step steps[] = {
      {5, "5ms"},     {10, "10ms"},   {20, "20ms"},   {40, "40ms"}, {80, "80ms"},
      {160, "160ms"}, {320, "320ms"}, {640, "640ms"}, {1000, "1s"}, {1000, "1s"},
      {1000, "1s"},
  };
  int delay = 0;
  for (const Step& step : steps) {
    delay = nextAcceptDelayMs(delay);
    EXPECT_EQ(delay, step.delayMs);
    EXPECT_EQ(formatAcceptDelay(delay), step.printed);
  }
}

}  // namespace
}  // namespace http_server
