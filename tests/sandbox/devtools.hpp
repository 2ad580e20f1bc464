// A headless Chromium driven over the DevTools protocol on its WebSocket: start it with an empty
// profile, evaluate JavaScript in its page, wait for a condition, take screenshots.
//
// Thread safety: one thread at a time. Failure: calls return an error text (empty on success).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace teambridge::sandbox::testing {

class Browser {
 public:
  Browser();
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Chromium from the CHROMIUM setting, else "chromium" on PATH; empty when there is none.
  static std::string Find();

  // Starts `chromium` with a new profile under `work` and connects to its page.
  std::string Start(const std::string& chromium, const std::filesystem::path& work);
  std::string Navigate(const std::string& url);
  // The value of a JavaScript expression (awaited when it is a promise), or an error text.
  nlohmann::json Eval(const std::string& expression, std::string* error = nullptr);
  // Evaluates `expression` until it gives true; false on the time-out.
  bool WaitFor(const std::string& expression,
               std::chrono::milliseconds timeout = std::chrono::seconds(15));
  std::string Screenshot(const std::filesystem::path& png);
  // The window's size in CSS pixels, as a phone or a wide screen would have it.
  std::string SetViewport(int width, int height);
  // A key typed as a person types it ("Enter", "ArrowUp"), into the focused element.
  std::string PressKey(const std::string& key);
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace teambridge::sandbox::testing
