// The WebDAV client of the ownCloud-compatible file service: makes a folder under the configured
// root directory and finds its private link by file id.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "adapters/adapters.hpp"
#include "internal/domain/config.hpp"
#include "internal/external/client.hpp"

namespace teambridge::external {

inline constexpr std::chrono::milliseconds kCloudTimeout{5000};

// The 124-byte PROPFIND body that asks for the file id alone.
inline constexpr std::string_view kPropfindFileID =
    R"(<?xml version="1.0"?><a:propfind xmlns:a="DAV:" xmlns:oc="http://owncloud.org/ns">)"
    R"(<a:prop><oc:fileid/></a:prop></a:propfind>)";

// Thread safety: safe for concurrent use; holds no mutable state.
// Failure: never fails outright; problems are carried in the Response's ErrMessage (of kind
// kAlreadyExists when the folder was already there).
class Cloud : public adapters::ICloud {
 public:
  Cloud(domain::CloudConfig conf, std::chrono::milliseconds timeout);

  domain::Response CreateFolder(const std::string& name) override;

 private:
  MaybeError setPrivateURL(const std::string& davPath, domain::Folder& f);

  std::shared_ptr<external::CommonClient> CommonClient;
  const domain::CloudConfig Config;
};

std::shared_ptr<Cloud> NewCloud(domain::CloudConfig conf,
                                std::chrono::milliseconds timeout = kCloudTimeout);

}  // namespace teambridge::external
