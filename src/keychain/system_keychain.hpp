#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "keychain/key_store.hpp"

namespace keychain {

// The device key in the desktop's secret store (the Secret Service, through libsecret): one item
// with the attributes service = the application identifier and account "device-key", whose secret
// is the key as compact JSON {"key_id","account_id","secret"}. A missing item is "no key"; when no
// Secret Service answers, every operation fails and nothing is written anywhere else.
class SystemKeychain final : public KeyStore {
 public:
  explicit SystemKeychain(std::string service) : service_(std::move(service)) {}

  util::Status store(const DeviceKey& key) override;
  util::Result<std::optional<DeviceKey>> load() override;
  util::Status delete_() override;

  // A key belongs to this application's store only when the service is the application identifier,
  // both ids are present and non-empty, and the secret is non-empty and not a stand-in key of the
  // mock mode.
  static util::Status validate_namespace(std::string_view service, const DeviceKey& key);

  const std::string& service() const { return service_; }

 private:
  std::string service_;
};

inline constexpr std::string_view kDeviceKeyAccount = "device-key";

}  // namespace keychain
