/*
 * Folders are held as a flat map from path to id, where the empty path is the user's home and
 * other paths are matched in the form "/a/b", without a trailing slash. Each request is checked
 * for Basic credentials, then its path is decoded and made relative to the home, and MKCOL or
 * PROPFIND works on the map under the lock. The tree exists just in the keys: parents and children
 * are found by cutting a path at its last slash.
 */
#include "sandbox/fakes/services/fake_webdav.hpp"

#include <fmt/format.h>

#include <cctype>
#include <mutex>

#include "platform/core/text.hpp"

namespace teambridge::fakes {

namespace {

std::string sabreError(std::string_view exception, std::string_view message) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<d:error xmlns:d=\"DAV:\" xmlns:s=\"http://sabredav.org/ns\">\n"
      "  <s:exception>Sabre\\DAV\\Exception\\{}</s:exception>\n"
      "  <s:message>{}</s:message>\n"
      "</d:error>\n",
      exception, message);
}

Reply xmlReply(int status, std::string body) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/xml; charset=utf-8"}};
  r.body = std::move(body);
  return r;
}

// Gathers six bits per character and emits a byte whenever eight are ready. For "TWE=": T (19) and
// W (22) make 12 bits, giving 'M' with 4 left; E (4) makes 10, giving 'a' with 2 left, which are
// dropped at the '='. Old high bits shift out of the unsigned accumulator harmlessly.
std::string base64Decode(std::string_view in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  int bits = 0;
  uint32_t acc = 0;
  for (char c : in) {
    int v = val(c);
    // Padding or a foreign character ends decoding without an error; a malformed credential then
    // simply fails the comparison.
    if (v < 0) break;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

std::string percentDecode(std::string_view s) {
  return *platform::PercentDecode(s, platform::BadEscape::kKeep);
}

// "/a/b" gives "/a", and "/a" gives the empty path, which is the home. The home is its own parent.
std::string parentOf(const std::string& p) {
  auto slash = p.rfind('/');
  return slash == std::string::npos ? std::string() : p.substr(0, slash);
}

}  // namespace

FakeWebDAV::FakeWebDAV(std::string user, std::string pass)
    : user_(std::move(user)), pass_(std::move(pass)) {
  // The home must exist from the start, or every top-level MKCOL would fail for want of a parent.
  folders_[""] = nextID_++;
  server_.SetHandler([this](const RecordedRequest& r) { return handle(r); });
}

std::string FakeWebDAV::BaseURL() const { return server_.BaseURL(); }

// Expects a leading slash, as in "/a", since that is how request paths are looked up. An existing
// folder keeps its id.
void FakeWebDAV::AddFolder(const std::string& path) {
  std::lock_guard lock(mu_);
  std::string p = path;
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (!folders_.contains(p)) folders_[p] = nextID_++;
}

bool FakeWebDAV::Exists(const std::string& path) const {
  std::lock_guard lock(mu_);
  return folders_.contains(path);
}

int64_t FakeWebDAV::FileID(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = folders_.find(path);
  // Returns 0 for an unknown path. The path is matched exactly, so a trailing slash finds nothing.
  return it == folders_.end() ? 0 : it->second;
}

void FakeWebDAV::SetFileIDText(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  fileIDText_ = std::move(text);
}

// Reads guarded state without locking, so the caller must hold the mutex. The override reaches
// PROPFIND but not the OC-FileId header of MKCOL.
std::string FakeWebDAV::fileIDText(int64_t id) const {
  return fileIDText_ ? *fileIDText_ : std::to_string(id);
}

Reply FakeWebDAV::handle(const RecordedRequest& r) {
  const std::string auth = r.Header("Authorization");
  if (auth.size() < 6 || auth.substr(0, 6) != "Basic ") {
    Reply rep =
        xmlReply(401, sabreError("NotAuthenticated", "No basic authentication headers were found"));
    rep.headers.emplace_back("WWW-Authenticate", "Basic realm=\"SabreDAV-peer\"");
    return rep;
  }
  // Compares the joined text without splitting it, so a password may contain a colon.
  if (base64Decode(auth.substr(6)) != user_ + ":" + pass_) {
    Reply rep =
        xmlReply(401, sabreError("NotAuthenticated", "Username or password does not match"));
    rep.headers.emplace_back("WWW-Authenticate", "Basic realm=\"SabreDAV-peer\"");
    return rep;
  }

  const std::string home = "/remote.php/dav/files/" + user_;
  std::string path = percentDecode(r.path);
  // The added slash keeps user "bob" from matching the folder of "bobby".
  if (path != home && !path.starts_with(home + "/")) {
    std::string rest = path.starts_with("/remote.php/dav/files/")
                           ? path.substr(std::string("/remote.php/dav/files/").size())
                           : path;
    rest = rest.substr(0, rest.find('/'));
    return xmlReply(404,
                    sabreError("NotFound", fmt::format("File not found: {} in 'files'", rest)));
  }
  std::string rel = path.substr(home.size());
  while (!rel.empty() && rel.back() == '/') rel.pop_back();

  std::lock_guard lock(mu_);
  if (r.method == "MKCOL") {
    if (!r.body.empty()) {
      return xmlReply(415, sabreError("UnsupportedMediaType",
                                      "The request body for the MKCOL request must have an xml "
                                      "Content-Type"));
    }
    // Tested before the parent, so MKCOL on the home itself answers 405.
    if (folders_.contains(rel)) {
      Reply rep = xmlReply(
          405, sabreError("MethodNotAllowed", "The resource you tried to create already exists"));
      rep.headers.emplace_back("Allow",
                               "OPTIONS, GET, HEAD, DELETE, PROPFIND, PUT, PROPPATCH, COPY, MOVE, "
                               "REPORT");
      return rep;
    }
    // Just one level is created per call: "/a/b" without "/a" is a conflict.
    if (!folders_.contains(parentOf(rel))) {
      return xmlReply(409, sabreError("Conflict", "Parent node does not exist"));
    }
    const int64_t id = nextID_++;
    folders_[rel] = id;
    Reply rep;
    rep.status = 201;
    // Id 7 appears here as "00000007oclocalpeer1", but as plain "7" in PROPFIND.
    rep.headers = {{"OC-FileId", fmt::format("{:08d}oclocalpeer1", id)},
                   {"Content-Type", "text/html; charset=UTF-8"}};
    return rep;
  }
  if (r.method == "PROPFIND") {
    auto it = folders_.find(rel);
    if (it == folders_.end()) {
      return xmlReply(
          404, sabreError("NotFound", fmt::format("File with name {} could not be located", rel)));
    }
    // Sabre reads a missing Depth as 1 and does not honour infinity.
    const bool deep = r.Header("Depth") != "0";
    std::vector<std::pair<std::string, int64_t>> nodes = {{rel, it->second}};
    if (deep) {
      for (const auto& [p, id] : folders_) {
        // Takes direct children only. The home is skipped because its parent is also the empty
        // path, and it would list itself.
        if (!p.empty() && parentOf(p) == rel) nodes.emplace_back(p, id);
      }
    }
    std::string body =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<d:multistatus xmlns:d=\"DAV:\" "
        "xmlns:s=\"http://sabredav.org/ns\" xmlns:oc=\"http://owncloud.org/ns\">";
    for (const auto& [p, id] : nodes) {
      body += fmt::format(
          "<d:response><d:href>{}</d:href><d:propstat><d:prop><oc:fileid>{}</oc:fileid>"
          "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>",
          platform::PercentEncode(home + p + "/", "/"), fileIDText(id));
    }
    body += "</d:multistatus>";
    Reply rep = xmlReply(207, std::move(body));
    rep.headers.emplace_back("DAV", "1, 3, extended-mkcol");
    return rep;
  }
  // Reached by any other method, though only after credentials and path have passed.
  return xmlReply(501,
                  sabreError("NotImplemented",
                             "There was no plugin in the system that was willing to handle this " +
                                 r.method + " method."));
}

}  // namespace teambridge::fakes
