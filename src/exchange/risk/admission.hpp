#pragma once

// How the quote sheet is held to the account's maker risk policy: which policy applies to the
// session, whether one sheet change is admitted, whether an asset's quoting parameters meet the
// policy's quote constraints, and how large an asset may be quoted. Pure decisions over their
// arguments; the connection task supplies its sheets and the published pause set and view.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "exchange/partial_sheet_update.hpp"
#include "maker_risk/policy.hpp"
#include "util/result.hpp"

namespace agent::workflow {
class PolicySource;
}  // namespace agent::workflow

namespace maker_risk::monitor {
struct View;
}  // namespace maker_risk::monitor

namespace exchange::risk {

inline constexpr std::string_view kSettingsGone = "Native risk settings are unavailable";
inline constexpr std::string_view kNoIdentity = "Risk account identity is unavailable";
inline constexpr std::string_view kNotScoped = "Account-scoped risk policy is unavailable";
inline constexpr std::string_view kNeedVolatility = "Quote constraints need complete volatility";
inline constexpr std::string_view kNeedEdge = "Quote constraints need an edge";

// The outcome of a policy lookup: no source (maker risk does not apply), unavailable with a
// sentence, or a copy of the account's policy.
struct PolicyLookup {
  enum class Kind { no_source, unavailable, available };

  Kind kind = Kind::no_source;
  std::string sentence;               // when unavailable
  std::optional<maker_risk::Policy> policy;  // when available

  static PolicyLookup none();
  static PolicyLookup unavailable(std::string_view sentence);
  static PolicyLookup of(maker_risk::Policy policy);

  bool operator==(const PolicyLookup&) const = default;
};

// The policy of the session's account: the device key's account id, else the one the exchange
// gave; the workflow must have loaded cleanly and be bound to exactly that account.
PolicyLookup lookup(const agent::workflow::PolicySource& source,
                    const std::optional<std::string>& key_account,
                    const std::optional<std::string>& exchange_account);

// One sheet change, after the refresh: policy availability, configured limits, size, quote
// constraints, then the pause, in that order. `desired` is the wanted sheet, `paused` the
// published pause set. The error is a refusal record or a plain sentence.
util::Status admit(const PolicyLookup& policy, const PartialSheetUpdate& update,
                   const std::map<std::string, AssetParams>& desired,
                   const std::set<std::string>& paused);

// Whether the parameters meet the policy's quote constraints (true without a source or profile,
// false while the policy is unavailable).
bool quote_ok(const PolicyLookup& policy, const AssetParams& params);

// ⌊size × taper⌋ in 64-bit floating point, 0 for a negative or not-a-number product and the
// largest value above it.
std::uint64_t tapered(std::uint64_t size, double taper);

// The size to quote for `asset`: 0 while paused; `size` while the view is not enabled; 0 without
// a view entry; else the smallest of the tapered size, the size and the allowance.
std::uint64_t size(const std::set<std::string>& paused, const maker_risk::monitor::View& view,
                   const std::string& asset, std::uint64_t size);

}  // namespace exchange::risk
