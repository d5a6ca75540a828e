// Nanoseconds per call of the pure request path, with no network: reading a
// typical request head, building the greeting response, bringing a
// path into canonical form, and all of it together as one request. A rise
// here is a regression of the core itself, whatever the kernel does.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "http_server/exchange.hpp"
#include "http_server/http_date.hpp"
#include "http_server/path.hpp"
#include "http_server/request_parser.hpp"
#include "http_server/request_reader.hpp"
#include "http_server/response_head.hpp"
#include "http_server/router.hpp"

namespace {

using namespace http_server;

// What curl sends for `curl http://localhost:10000/`. It has no folded lines,
// so parsing leaves the bytes as they are and one copy serves every iteration.
constexpr std::string_view kCurlGet =
    "GET / HTTP/1.1\r\n"
    "Host: localhost:10000\r\n"
    "User-Agent: curl/7.88.1\r\n"
    "Accept: */*\r\n"
    "\r\n";

// What a browser sends for a page it is sent to: more and longer header
// lines, and a Connection header.
constexpr std::string_view kBrowserGet =
    "GET /index.html HTTP/1.1\r\n"
    "Host: localhost:10000\r\n"
    "Connection: keep-alive\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8\r\n"
    "Sec-Fetch-Site: none\r\n"
    "Sec-Fetch-Mode: navigate\r\n"
    "Sec-Fetch-Dest: document\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Accept-Language: en-US,en;q=0.9\r\n"
    "\r\n";

constexpr std::string_view kGreeting = "Welcome homepage";

void greet(ResponseWriter& w, const Request&) { w.write(kGreeting); }

// The head as the connection reads it, arrived whole: the reader has the
// scanner find its end and the parser read it.
void BM_ReadHead(benchmark::State& state, std::string_view sent) {
  std::string bytes(sent);
  std::vector<Header> headers;
  auto read = [&](Request& request) {
    RequestReader reader;
    return reader.read(std::span<char>(bytes.data(), bytes.size()), false, request, headers);
  };
  {
    // Time only the path that accepts the request.
    Request request;
    const RequestReader::Result head = read(request);
    if (head.state != RequestReader::State::Parsed || head.headLength != bytes.size()) {
      state.SkipWithError("the typical request is not accepted");
      return;
    }
  }
  for (auto _ : state) {
    Request request;
    const RequestReader::Result head = read(request);
    benchmark::DoNotOptimize(head);
    benchmark::DoNotOptimize(request);
  }
}
BENCHMARK_CAPTURE(BM_ReadHead, curl, kCurlGet);
BENCHMARK_CAPTURE(BM_ReadHead, browser, kBrowserGet);

void BM_FinishGreeting(benchmark::State& state) {
  std::string bytes(kCurlGet);
  std::vector<Header> headers;
  Request request;
  parseHead(std::span<char>(bytes.data(), bytes.size()), request, headers);
  std::string out;
  out.reserve(4096);
  const std::string_view date = currentHttpDate();
  Response response;
  auto finish = [&] {
    response.reset(request);
    response.write(kGreeting);
    Framing framing = frameResponse(response, false);
    settleFraming(framing, response, BodyFate::Done);
    out.clear();
    appendResponse(response, framing, date, out);
    return framing.close;
  };
  if (finish() || !out.ends_with(kGreeting)) {
    state.SkipWithError("the greeting response is not built");
    return;
  }
  for (auto _ : state) {
    const bool close = finish();
    benchmark::DoNotOptimize(close);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_FinishGreeting);

void BM_CanonicalPath(benchmark::State& state, std::string_view path) {
  std::string scratch;
  for (auto _ : state) {
    std::string_view canonical = canonicalPath(path, scratch);
    benchmark::DoNotOptimize(canonical);
  }
}
BENCHMARK_CAPTURE(BM_CanonicalPath, clean, std::string_view("/anything/at/all/index.html"));
BENCHMARK_CAPTURE(BM_CanonicalPath, dirty, std::string_view("//anything/./at/../all//index.html"));

// One request through the whole core, as a connection runs it: the reader
// finds and parses the head, the exchange routes it, runs the handler and
// finishes the response with the per-second Date.
void BM_WholeRequest(benchmark::State& state) {
  registerRoute("/", greet);
  std::string bytes(kCurlGet);
  std::vector<Header> headers;
  Response response;
  std::string out;
  out.reserve(4096);
  for (auto _ : state) {
    RequestReader reader;
    Request request;
    const RequestReader::Result head = reader.read(std::span<char>(bytes.data(), bytes.size()), false, request, headers);
    Exchange exchange(request, response);
    exchange.run(request);
    out.clear();
    const Ending ending = exchange.finish(false, std::string_view(bytes).substr(head.headLength), currentHttpDate(), out);
    benchmark::DoNotOptimize(ending);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_WholeRequest);

}  // namespace

BENCHMARK_MAIN();
