/*
 * Builds the service from its endpoints and key store, ends it, and lets a caller wait for a
 * sign-out's background request.
 */
#include <nlohmann/json.hpp>

#include "platform/keyring/secret_service.hpp"
#include "sso/sso.hpp"

namespace parlix::sso {

SsoEndpoints SsoEndpoints::built_in() {
  SsoEndpoints endpoints;
  endpoints.issuer = std::string(kOpenAiIssuer);
  endpoints.backend_base_url = std::string(kChatGptBackendBaseUrl);
  endpoints.catalogue_origin = std::string(kModelCatalogueOrigin);
  endpoints.client_id = std::string(kClientId);
  return endpoints;
}

OpenAiSso::OpenAiSso(SsoEndpoints endpoints, std::shared_ptr<keyring::KeyringLike> key_store,
                     SsoOptions options)
    : endpoints_(std::move(endpoints)),
      key_store_(std::move(key_store)),
      options_(std::move(options)) {}

OpenAiSso::~OpenAiSso() {
  // The threads move to this local vector under the lock and are joined when it goes out of scope,
  // after the lock is released. Stop is requested on all of them before the first join, so they
  // wind down together.
  std::vector<std::pair<std::shared_ptr<Revocation>, std::jthread>> threads;
  {
    std::lock_guard lock(revocations_mutex_);
    threads.swap(revocation_threads_);
  }
  // A revocation's outcome is never reported: stopping it only ends the transfer sooner.
  for (auto& entry : threads) entry.second.request_stop();
}

std::shared_ptr<OpenAiSso> OpenAiSso::prod() {
  // A function-local static is built exactly once even when threads race to the first call.
  static const std::shared_ptr<OpenAiSso> instance = std::make_shared<OpenAiSso>(
      SsoEndpoints::built_in(), std::make_shared<keyring::SecretServiceKeyring>());
  return instance;
}

std::chrono::steady_clock::time_point OpenAiSso::now() const {
  return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

bool Revocation::wait_for(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The flag is checked before sleeping, so a request that ended earlier gives true at once.
  return done_cv_.wait_for(lock, limit, [&] { return done_; });
}

void Revocation::finish() {
  {
    // Written under the mutex so that a waiter cannot test the flag, miss the notification and
    // then sleep on.
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  done_cv_.notify_all();
}

}  // namespace parlix::sso
