// The seams through which the controller and the front ends reach the outside services. Each has
// one implementation in internal/external; all implementations are safe for concurrent use.
#pragma once

#include <memory>
#include <string>

#include "internal/domain/models.hpp"
#include "platform/core/error.hpp"

namespace teambridge::adapters {

class IGit {
 public:
  virtual ~IGit() = default;
  // Creates a private repository named by the slug of `name` and gives the developers' team push
  // rights on it.
  virtual Result<std::shared_ptr<domain::Git>> CreateRepo(const std::string& name) = 0;
};

class ICloud {
 public:
  virtual ~ICloud() = default;
  virtual domain::Response CreateFolder(const std::string& name) = 0;
};

class ICoda {
 public:
  virtual ~ICoda() = default;
  // The request id Coda gave the accepted record.
  virtual Result<std::string> CreateApp(const domain::CodaApplication& app) = 0;
};

class IDummyTelegram {
 public:
  virtual ~IDummyTelegram() = default;
  // Fire and forget: the outcome is not reported.
  virtual void DummyNotification(const std::string& id, const std::string& text) = 0;
};

}  // namespace teambridge::adapters
