// A fake ownCloud-style WebDAV server for one account, answering MKCOL and PROPFIND the way the
// captured SabreDAV replies in reference/services/webdav do (Sabre XML errors, 207 multistatus
// with oc:fileid, a missing Depth header read as 1).
//
// Thread safety: every method may be called from any thread while requests are served.
// Failure: faults are switched on by the test; unknown methods answer 501.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/fakes/http/http_server.hpp"

namespace teambridge::fakes {

class FakeWebDAV {
 public:
  // Basic authentication with `user` and `pass`; the account's root folder exists.
  FakeWebDAV(std::string user, std::string pass);

  std::string BaseURL() const;  // "http://127.0.0.1:PORT"

  // Paths are relative to the account root: "/Projects/my-folder" (no trailing "/").
  void AddFolder(const std::string& path);  // the parent must exist
  bool Exists(const std::string& path) const;
  int64_t FileID(const std::string& path) const;  // 0 when absent

  // Faults: the fileid text every PROPFIND reply shows instead of the real id ("00042", "0").
  void SetFileIDText(std::optional<std::string> text);

  std::vector<RecordedRequest> Requests() const { return server_.Requests(); }
  HttpServer& Server() { return server_; }

 private:
  Reply handle(const RecordedRequest& r);
  std::string fileIDText(int64_t id) const;

  mutable std::mutex mu_;
  std::string user_, pass_;
  std::map<std::string, int64_t> folders_;  // path -> file id; "" is the root
  int64_t nextID_ = 1;
  std::optional<std::string> fileIDText_;
  HttpServer server_;  // last: stopped before the state it reads goes away
};

}  // namespace teambridge::fakes
