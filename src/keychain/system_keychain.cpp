/*
 * Keeps one device key as a JSON secret in the desktop keyring. Saving and loading both pass the
 * key through the same namespace check, so a key that does not fit the service is neither written
 * nor handed out. Saving, loading and deleting build the same address from the service and the
 * fixed account name, after checking that the service can serve as an attribute. A libsecret error
 * is freed and replaced by one fixed sentence.
 */
#include "keychain/system_keychain.hpp"

#include "keychain/secret_schema.hpp"

#include <memory>
#include <string>
#include <utility>

#include "config/app_info.hpp"
#include "util/json/json.hpp"
#include "util/json/wipe.hpp"
#include "util/secret.hpp"

namespace keychain {
namespace {

constexpr std::string_view kMismatch = "Device credential does not match the selected mode";
// Compared as a prefix, so whatever follows the colon, the secret is refused on saving and on
// loading.
constexpr std::string_view kMockPrefix = "mock-only-device-key:";

// The stored form of the key: ids as text or null, the secret as text.
struct StoredKey {
  // Optional here so that an item without its ids still decodes, and `load` can call it incomplete
  // instead of invalid.
  std::optional<std::string> key_id;
  std::optional<std::string> account_id;
  util::SecretBuffer secret;
};

const util::json::Record<StoredKey>& json_record(util::json::Tag<StoredKey>) {
  static const auto record = util::json::Record<StoredKey>("DeviceKey")
                                 .optional("key_id", &StoredKey::key_id)
                                 .optional("account_id", &StoredKey::account_id)
                                 .required<util::json::SecretText>("secret", &StoredKey::secret)
                                 .skip_unknown();
  return record;
}

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// The item's address: the service must be usable as an attribute value (UTF-8, not empty).
util::Status open_entry(const std::string& service) {
  // The explicit length makes GLib reject an embedded NUL too, so the later `c_str()` calls pass
  // the whole service and not a shortened one.
  if (service.empty() || !g_utf8_validate(service.data(), static_cast<gssize>(service.size()), nullptr)) {
    return util::fail("Could not open the system keyring entry");
  }
  return {};
}

}  // namespace

// Every failure gives the same sentence, so the caller cannot tell which part was wrong. An id
// that is present but empty counts as missing.
util::Status SystemKeychain::validate_namespace(std::string_view service, const DeviceKey& key) {
  const bool ids = key.key_id && !key.key_id->empty() && key.account_id && !key.account_id->empty();
  const std::string_view secret = key.secret.view();
  const bool secret_ok = !secret.empty() && !secret.starts_with(kMockPrefix);
  if (service != config::kAppIdentifier || !ids || !secret_ok) return util::fail(std::string(kMismatch));
  return {};
}

util::Status SystemKeychain::store(const DeviceKey& key) {
  if (auto valid = validate_namespace(service_, key); !valid) return valid;
  if (auto entry = open_entry(service_); !entry) return entry;
  // The caller keeps its key; the encoder works on a second secret buffer.
  StoredKey stored{key.key_id, key.account_id, key.secret.duplicate()};
  util::SecretBuffer text = util::json::to_secret_text(stored);
  if (text.empty()) return util::fail("Could not encode device credential");
  // The password crosses to libsecret as a C string: a terminated copy in a wiped buffer.
  std::string terminated;
  // Reserving the full size first means the append never reallocates, which would leave a piece of
  // the secret in freed memory that the wipe below cannot reach.
  terminated.reserve(text.size() + 1);
  terminated.append(text.view());
  GError* raw_error = nullptr;
  const gboolean saved = secret_password_store_sync(
      generic_password_schema(), SECRET_COLLECTION_DEFAULT, (std::string(config::kProductName) + " device key").c_str(),
      terminated.c_str(), nullptr, &raw_error, "service", service_.c_str(), "account",
      std::string(kDeviceKeyAccount).c_str(), nullptr);
  // Wiped before the result is looked at, so a failed save clears the copy as well.
  util::wipe_bytes(terminated.data(), terminated.capacity());
  ErrorPtr error(raw_error);
  if (!saved || error) return util::fail("Could not save device key in the system keyring");
  return {};
}

util::Result<std::optional<DeviceKey>> SystemKeychain::load() {
  if (auto entry = open_entry(service_); !entry) return std::unexpected(entry.error());
  GError* raw_error = nullptr;
  // Non-pageable memory that secret_password_free wipes.
  gchar* password = secret_password_lookup_nonpageable_sync(
      generic_password_schema(), nullptr, &raw_error, "service", service_.c_str(), "account",
      std::string(kDeviceKeyAccount).c_str(), nullptr);
  ErrorPtr error(raw_error);
  // Must come before the null test: the lookup returns null both on failure and for a missing
  // item, and only the error tells them apart.
  if (error) {
    if (password != nullptr) secret_password_free(password);
    return util::fail("Could not read device key from the system keyring");
  }
  if (password == nullptr) return std::optional<DeviceKey>();
  auto parsed = util::json::decode_secret_text<StoredKey>(password);
  // Freed before the parse result is checked, so a malformed item does not leak the password.
  secret_password_free(password);
  if (!parsed) return util::fail("Invalid saved device credential");
  DeviceKey key{std::move(parsed->key_id), std::move(parsed->account_id), std::move(parsed->secret)};
  // Tested ahead of `validate_namespace` to give missing parts their own sentence; what is left
  // for the mismatch is a wrong service or a mock secret.
  if (key.secret.empty() || !key.key_id || key.key_id->empty() || !key.account_id ||
      key.account_id->empty()) {
    return util::fail("Incomplete saved device credential");
  }
  if (auto valid = validate_namespace(service_, key); !valid) return std::unexpected(valid.error());
  return std::optional<DeviceKey>(std::move(key));
}

util::Status SystemKeychain::delete_() {
  if (auto entry = open_entry(service_); !entry) return entry;
  GError* raw_error = nullptr;
  secret_password_clear_sync(generic_password_schema(), nullptr, &raw_error, "service", service_.c_str(), "account",
                             std::string(kDeviceKeyAccount).c_str(), nullptr);
  ErrorPtr error(raw_error);
  // FALSE without an error: there was nothing to delete.
  if (error) return util::fail("Could not delete device key from the system keyring");
  return {};
}

}  // namespace keychain
