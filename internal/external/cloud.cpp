#include "internal/external/cloud.hpp"

#include <fmt/format.h>

#include "internal/helpers/helpers.hpp"
#include "platform/core/log.hpp"

namespace teambridge::external {

namespace http = platform::http;
namespace log = platform::log;

namespace {

// The error record of a MKCOL reply: Sabre's XML <s:message> or a JSON "message". Nothing reads
// it afterwards; an unreadable reply still fails the request, as the policy expects.
http::Decoder errorMessageInto(helpers::ErrorMessage& out) {
  return [&out](const http::Response& r) -> MaybeError {
    if (r.Kind() == http::ContentKind::kXml) {
      pugi::xml_document doc;
      if (auto err = http::ParseXml(r, doc)) return err;
      for (pugi::xml_node n : doc.document_element().children()) {
        std::string_view name = n.name();
        auto colon = name.find(':');
        if (colon != std::string_view::npos) name.remove_prefix(colon + 1);
        if (name == "message") out.Message = n.child_value();
      }
      return std::nullopt;
    }
    try {
      auto j = nlohmann::json::parse(r.body);
      if (auto it = j.find("message"); it != j.end() && it->is_string()) {
        out.Message = it->get<std::string>();
      }
      return std::nullopt;
    } catch (const std::exception& e) {
      return Error(e.what(), ErrorKind::kDecode);
    }
  };
}

// WebDAV refuses MKCOL on a name that is taken (a folder or a file) with 405 (RFC 4918, 9.3.1).
Error mkcolError(const Error& e) {
  Error out = e;
  if (e.Is(ErrorKind::kClientError) && e.status == 405) out.kind = ErrorKind::kAlreadyExists;
  return out;
}

}  // namespace

Cloud::Cloud(domain::CloudConfig c, std::chrono::milliseconds timeout)
    : CommonClient(NewClient()), Config(std::move(c)) {
  auto& h = *CommonClient->Client;
  h.SetTimeout(timeout);
  h.SetBasicAuth(Config.User, Config.Pass);
  h.SetBaseURL(Config.BaseUrl);
  h.SetService("webdav");
}

std::shared_ptr<Cloud> NewCloud(domain::CloudConfig conf, std::chrono::milliseconds timeout) {
  return std::make_shared<Cloud>(std::move(conf), timeout);
}

domain::Response Cloud::CreateFolder(const std::string& name) {
  const std::string slug = helpers::Cut(name);
  const std::string& base = CommonClient->Client->BaseURL();
  auto folder = std::make_shared<domain::Folder>();
  folder->Title = slug;
  folder->PathTo = "/apps/files/?dir=" + Config.RootDir + slug;
  domain::Response resp{folder, std::nullopt};
  // MKCOL with an empty slug would target the root folder itself.
  if (slug.empty()) {
    resp.ErrMessage =
        Error("the folder name has no Latin letters or digits", ErrorKind::kInvalidInput);
    return resp;
  }

  const std::string davPath = "/remote.php/dav/files/" + Config.User + Config.RootDir + slug;
  helpers::ErrorMessage em;
  http::Request mkcol;
  mkcol.method = "MKCOL";
  mkcol.path = davPath;
  mkcol.error = errorMessageInto(em);
  auto res = CommonClient->Client->Do(mkcol);
  if (res.error) {
    log::Printf("error: {}", res.error->message);
    Error err = mkcolError(*res.error);
    if (!err.Is(ErrorKind::kAlreadyExists)) {
      // No folder was made: say so rather than hand back an empty link as a success.
      resp.ErrMessage = std::move(err);
      return resp;
    }
    folder->PrivateURL = base + folder->PathTo;
    resp.ErrMessage = Error("guess, that folder already exists", ErrorKind::kAlreadyExists);
    if (auto err = setPrivateURL(davPath, *folder)) resp.ErrMessage = err;
    return resp;
  }
  folder->PrivateURL = base + folder->PathTo;
  if (auto err = setPrivateURL(davPath, *folder)) resp.ErrMessage = err;
  return resp;
}

MaybeError Cloud::setPrivateURL(const std::string& davPath, domain::Folder& f) {
  http::Request req;
  req.method = "PROPFIND";
  req.path = davPath;
  req.headers = {{"Content-Type", "text/xml; charset=utf-8"}};
  req.body = std::string(kPropfindFileID);
  auto res = CommonClient->Client->Do(req);
  if (res.error) return res.error;
  const int64_t id = helpers::GetFileIDFromRespBody(res.response.body, davPath);
  if (id == 0) return Error("unable to get fileid");
  f.PrivateURL = fmt::format("{}/f/{}", CommonClient->Client->BaseURL(), id);
  return std::nullopt;
}

}  // namespace teambridge::external
