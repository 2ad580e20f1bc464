/*
 * Drives a headless Chromium through its DevTools protocol. Start launches the process, learns its
 * debugging port from the profile folder, looks up the page's WebSocket path over HTTP and
 * connects; Stop closes the socket and ends the process. In between, Navigate, Eval, Screenshot,
 * SetViewport and PressKey all go through Impl::call, which uses that socket, so Start must have
 * succeeded first. Methods that return a string report failure in it, and an empty string means
 * success.
 */
#include "tests/sandbox/devtools.hpp"

#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "tests/sandbox/process.hpp"
#include "tests/support/raw_http.hpp"

namespace teambridge::sandbox::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;

std::string httpGet(const std::string& port, const std::string& target) {
  return testsupport::RawExchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                            "\r\nConnection: close\r\n\r\n")
      .body;
}

}  // namespace

// The socket is declared after io, so it is destroyed before the context it runs on. Calls must
// come one at a time, because each one throws away answers that carry another id.
struct Browser::Impl {
  Process chromium;
  asio::io_context io;
  std::unique_ptr<websocket::stream<tcp::socket>> ws;
  int nextID = 1;

  // One command and its answer; events that come between are passed over.
  json call(const std::string& method, json params, std::string* error) {
    int id = nextID++;
    json msg{{"id", id}, {"method", method}, {"params", std::move(params)}};
    try {
      ws->write(asio::buffer(msg.dump()));
      for (;;) {
        // A new buffer for each message, since read appends to what the buffer already holds.
        beast::flat_buffer buf;
        ws->read(buf);
        // With exceptions turned off, text that is not JSON gives a discarded value, which the
        // next line skips.
        json in = json::parse(beast::buffers_to_string(buf.data()), nullptr, false);
        // An event has no id and counts as 0, which never matches because ids start at 1.
        if (!in.is_object() || in.value("id", 0) != id) continue;
        if (in.contains("error")) {
          if (error) *error = method + ": " + in["error"].dump();
          return nullptr;
        }
        // An answer without a result becomes an empty object, so null always means that the
        // command failed. Eval and Screenshot rely on this.
        return in.value("result", json::object());
      }
    } catch (const std::exception& e) {
      if (error) *error = method + ": " + e.what();
      return nullptr;
    }
  }
};

Browser::Browser() : impl_(std::make_unique<Impl>()) {}
Browser::~Browser() { Stop(); }

std::string Browser::Find() {
  // A CHROMIUM variable that is set but empty counts as unset, and the search goes on to the path.
  if (const char* c = std::getenv("CHROMIUM"); c != nullptr && *c != '\0') return c;
  return FindOnPath("chromium");
}

std::string Browser::Start(const std::string& chromium, const std::filesystem::path& work) {
  std::filesystem::path profile = work / "profile";
  std::filesystem::create_directories(profile);
  // Port 0 lets Chromium pick a free port, so several browsers can run side by side. The profile
  // folder is set because the chosen port is read from there.
  std::vector<std::string> args = {
      "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      "--hide-scrollbars", "--lang=en-US",
      // Containers give /dev/shm a few MB only.
      "--disable-dev-shm-usage", "--window-size=1600,900", "--remote-debugging-address=127.0.0.1",
      "--remote-debugging-port=0", "--user-data-dir=" + profile.string()};
  // Chromium's own sandbox cannot run as root.
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  args.push_back("about:blank");
  if (auto err = impl_->chromium.Start(chromium, args, {}, work, work / "chromium.log");
      !err.empty()) {
    return err;
  }
  // Chromium names the port it picked in the profile folder.
  std::string port;
  // These 20 seconds cover the wait for the port alone; the search for the page below has its own
  // limit of 50 tries.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (port.empty()) {
    std::ifstream f(profile / "DevToolsActivePort");
    std::string line;
    if (f && std::getline(f, line) && !line.empty()) port = line;
    // Checked in each round, so a browser that dies early is reported at once and not after the
    // full wait.
    if (!impl_->chromium.Running())
      return "chromium ended; see " + (work / "chromium.log").string();
    if (std::chrono::steady_clock::now() > deadline) return "chromium opened no DevTools port";
    if (port.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  try {
    std::string wsPath;
    for (int i = 0; i < 50 && wsPath.empty(); ++i) {
      json list = json::parse(httpGet(port, "/json/list"), nullptr, false);
      for (const auto& t : list.is_array() ? list : json::array()) {
        if (t.value("type", "") == "page") {
          std::string url = t.value("webSocketDebuggerUrl", "");
          wsPath = url.substr(url.find('/', std::string("ws://").size()));
          break;
        }
      }
      if (wsPath.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (wsPath.empty()) return "chromium shows no page";
    tcp::resolver resolver(impl_->io);
    impl_->ws = std::make_unique<websocket::stream<tcp::socket>>(impl_->io);
    asio::connect(impl_->ws->next_layer(), resolver.resolve("127.0.0.1", port));
    // A screenshot arrives as a single base64 message, so the limit must leave room for a large
    // one.
    impl_->ws->read_message_max(64 * 1024 * 1024);
    // The asynchronous form: the synchronous one trips g++ 12's uninitialised-use warning in
    // Beast's response parser under the sanitizers.
    beast::error_code hec;
    impl_->ws->async_handshake("127.0.0.1:" + port, wsPath, [&](beast::error_code e) { hec = e; });
    // Blocks until the handshake handler has run, so hec is set, and still in scope, when it is
    // read below.
    impl_->io.run();
    // A context that ran out of work stays stopped; without the restart a later run() would return
    // at once.
    impl_->io.restart();
    if (hec) return "DevTools handshake: " + hec.message();
  } catch (const std::exception& e) {
    return std::string("DevTools: ") + e.what();
  }
  std::string err;
  // Also the first full exchange over the socket, so a connection that does not answer properly
  // fails Start and not a later call.
  impl_->call("Page.enable", json::object(), &err);
  return err;
}

// Returns when Chromium has answered the command, which can be before the page has loaded. Use
// WaitFor to wait for the page's content.
std::string Browser::Navigate(const std::string& url) {
  std::string err;
  impl_->call("Page.navigate", {{"url", url}}, &err);
  return err;
}

json Browser::Eval(const std::string& expression, std::string* error) {
  std::string err;
  // returnByValue asks for the value as JSON instead of a handle to a remote object, and
  // awaitPromise gives the settled result of a promise.
  json r = impl_->call(
      "Runtime.evaluate",
      {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}, &err);
  if (r.is_null()) {
    if (error) *error = err;
    return nullptr;
  }
  // An expression that throws is still a successful command; the exception is reported inside its
  // result.
  if (r.contains("exceptionDetails")) {
    if (error) *error = r["exceptionDetails"].dump();
    return nullptr;
  }
  // An undefined result has no value and becomes null, the same as a failure. To tell them apart,
  // pass an empty error string and look at it afterwards.
  return r["result"].value("value", json());
}

bool Browser::WaitFor(const std::string& expression, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Only a JSON true ends the wait, so an expression giving 1 or "true" runs into the time-out.
    // A failed Eval gives null and counts as not yet.
    if (Eval(expression) == json(true)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

std::string Browser::Screenshot(const std::filesystem::path& png) {
  std::string err;
  json r = impl_->call("Page.captureScreenshot", {{"format", "png"}}, &err);
  if (r.is_null()) return err;
  std::string b64 = r.value("data", "");
  std::string bytes(beast::detail::base64::decoded_size(b64.size()), '\0');
  auto [n, used] = beast::detail::base64::decode(bytes.data(), b64.data(), b64.size());
  // decoded_size is an upper bound that ignores padding: 8 characters ending in "==" reserve 6
  // bytes but decode to 4. The rest must be cut off or the file would end in zero bytes.
  bytes.resize(n);
  std::filesystem::create_directories(png.parent_path());
  std::ofstream f(png, std::ios::binary);
  f << bytes;
  return f ? std::string() : "cannot write " + png.string();
}

std::string Browser::SetViewport(int width, int height) {
  std::string err;
  // A scale factor of 1 keeps one CSS pixel equal to one pixel in a screenshot.
  impl_->call("Emulation.setDeviceMetricsOverride",
              {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}},
              &err);
  return err;
}

std::string Browser::PressKey(const std::string& key) {
  // The same name is sent as key and as code, so this suits keys where the two agree, such as
  // Enter and ArrowUp.
  json down{{"type", "keyDown"}, {"key", key}, {"code", key}};
  if (key == "Enter") {
    down["windowsVirtualKeyCode"] = 13;
    down["text"] = "\r";
  } else if (key == "ArrowUp") {
    down["windowsVirtualKeyCode"] = 38;
  }
  std::string err;
  impl_->call("Input.dispatchKeyEvent", down, &err);
  if (!err.empty()) return err;
  json up = down;
  up["type"] = "keyUp";
  // The text belongs to the press; the release reuses the other fields without it.
  up.erase("text");
  impl_->call("Input.dispatchKeyEvent", up, &err);
  return err;
}

void Browser::Stop() {
  // The socket is empty if Start failed early or Stop has already run, as when the destructor
  // calls it again. Errors from closing are ignored because the process is ended next anyway.
  if (impl_->ws) {
    beast::error_code ec;
    impl_->ws->next_layer().close(ec);
    impl_->ws.reset();
  }
  impl_->chromium.Stop();
}

}  // namespace teambridge::sandbox::testing
