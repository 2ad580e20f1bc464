// The sandbox page's server: the page's files from a folder and its small JSON API over a World,
// on 127.0.0.1 only. Requests must name this server as their Host (so a page of another site
// cannot reach it through a rebound name) and writes must be JSON from this origin.
//
// Thread safety: Start and Stop from one thread; requests are served on threads of their own.
// Failure: a request it cannot read gets a 4xx with a JSON {"error"}; it never ends the process.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/core/error.hpp"
#include "sandbox/world.hpp"

namespace teambridge::sandbox {

class WebServer {
 public:
  // Serves `webDir` (index.html, app.js, style.css) and the API over `world`.
  WebServer(World& world, std::filesystem::path webDir);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Listens on 127.0.0.1:`port` (0: one the system picks); an error when it cannot.
  platform::MaybeError Start(uint16_t port);
  uint16_t Port() const;
  std::string URL() const;  // "http://127.0.0.1:PORT"
  void Stop();              // idempotent; the destructor calls it

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The folder of the page's files in this source tree.
std::filesystem::path DefaultWebDir();

}  // namespace teambridge::sandbox
