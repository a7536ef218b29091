#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/json/fwd.hpp"
#include "util/secret.hpp"

namespace sign_in::contract {

// The body of POST /auth/desktop/redeem.
struct RedeemRequest {
  util::SecretBuffer code;
  util::SecretBuffer code_verifier;
  std::string redirect_uri;
  std::string device_name;
};

struct KeyMetadata {
  std::string id;
  std::string name;
  std::string kind;
  std::string display_prefix;
  std::uint64_t created_at = 0;
  std::optional<std::uint64_t> last_used_at;
  std::optional<std::uint64_t> revoked_at;
};

// The answer to a successful redemption (201). The key's secret never leaves a wiped buffer.
struct RedeemedKey {
  std::string account_id;
  util::SecretBuffer api_key;
  KeyMetadata key;
};

// The exchange's error record.
struct FlatError {
  std::string code;
  std::optional<std::string> field;
  std::optional<std::string> rule;
  std::optional<std::uint64_t> retry_after_ms;
};

const util::json::Record<RedeemRequest>& json_record(util::json::Tag<RedeemRequest>);
const util::json::Record<KeyMetadata>& json_record(util::json::Tag<KeyMetadata>);
const util::json::Record<RedeemedKey>& json_record(util::json::Tag<RedeemedKey>);
const util::json::Record<FlatError>& json_record(util::json::Tag<FlatError>);

}  // namespace sign_in::contract
