// homepage: answers every request with a greeting and logs each hit.
#include "http_server/http_server.hpp"

void homePage(http_server::ResponseWriter& w, const http_server::Request&) {
  w.write("Welcome homepage");
  http_server::consoleWrite(w, "Endpoint Hit: homePage\n");
}

void handleRequests() {
  http_server::registerHandler("/", homePage);
  http_server::Server server(":10000");
  http_server::logFatal(server.listenAndServe().text);
}

int main() { handleRequests(); }
