/*
 * Maps the redemption request, its successful answer and the exchange's error record to their JSON
 * keys. The client writes RedeemRequest and reads RedeemedKey or FlatError depending on the HTTP
 * status. Descriptions of what is read skip unknown keys, so an added field does not make an
 * answer unreadable.
 */
#include "sign_in/contract/records.hpp"

#include "util/json/json.hpp"
#include "util/json/wipe.hpp"

namespace sign_in::contract {

// The code and its verifier are declared as SecretText, matching their SecretBuffer members; the
// other two are plain strings.
const util::json::Record<RedeemRequest>& json_record(util::json::Tag<RedeemRequest>) {
  static const auto record = util::json::Record<RedeemRequest>("RedeemRequest")
                                 .required<util::json::SecretText>("code", &RedeemRequest::code)
                                 .required<util::json::SecretText>("code_verifier",
                                                                   &RedeemRequest::code_verifier)
                                 .required("redirect_uri", &RedeemRequest::redirect_uri)
                                 .required("device_name", &RedeemRequest::device_name);
  return record;
}

// Read as the nested "key" object of RedeemedKey. A key that was never used or revoked may lack
// the two optional times.
const util::json::Record<KeyMetadata>& json_record(util::json::Tag<KeyMetadata>) {
  static const auto record = util::json::Record<KeyMetadata>("KeyMetadata")
                                 .required("id", &KeyMetadata::id)
                                 .required("name", &KeyMetadata::name)
                                 .required("kind", &KeyMetadata::kind)
                                 .required("display_prefix", &KeyMetadata::display_prefix)
                                 .required("created_at", &KeyMetadata::created_at)
                                 .optional("last_used_at", &KeyMetadata::last_used_at)
                                 .optional("revoked_at", &KeyMetadata::revoked_at)
                                 .skip_unknown();
  return record;
}

// All three members are required: an answer without one of them does not decode, and the client
// then reports the redemption as failed.
const util::json::Record<RedeemedKey>& json_record(util::json::Tag<RedeemedKey>) {
  static const auto record = util::json::Record<RedeemedKey>("RedeemedKey")
                                 .required("account_id", &RedeemedKey::account_id)
                                 .required<util::json::SecretText>("api_key", &RedeemedKey::api_key)
                                 .required("key", &RedeemedKey::key)
                                 .skip_unknown();
  return record;
}

// Only "code" must be present. A missing "retry_after_ms" stays empty, which classify() tells
// apart from a wait of 0.
const util::json::Record<FlatError>& json_record(util::json::Tag<FlatError>) {
  static const auto record = util::json::Record<FlatError>("FlatError")
                                 .required("code", &FlatError::code)
                                 .optional("field", &FlatError::field)
                                 .optional("rule", &FlatError::rule)
                                 .optional("retry_after_ms", &FlatError::retry_after_ms)
                                 .skip_unknown();
  return record;
}

}  // namespace sign_in::contract
