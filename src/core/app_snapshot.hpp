#pragma once

// The application state sent to the interface: the result of the core commands and the payload of
// the "exchange-snapshot" event. Written as compact JSON with every key present, in the order of
// the members below, the exchange snapshot last as "market".

#include <cstdint>
#include <optional>
#include <string>

#include "exchange/exchange_snapshot.hpp"
#include "profile/account_profile_record.hpp"
#include "util/json/fwd.hpp"

namespace core {

struct AppSnapshot {
  std::uint64_t revision = 0;
  std::uint64_t maker_terminal_revision = 0;
  bool mock = false;
  bool dev_fake_exchange = false;
  bool signed_in = false;
  bool stopped = false;
  bool credential_cleanup_pending = false;
  bool sign_in_pending = false;
  bool server_revocation_pending = false;
  std::optional<std::string> cleanup_key_id;
  std::string device_name;
  std::optional<std::string> account_id;
  std::optional<profile::AccountProfile> account_profile;
  std::optional<std::string> startup_error;
  exchange::ExchangeSnapshot market;

  // The compact JSON bytes a command returns as its body.
  std::string to_text() const;
  void write(util::json::Writer& w) const;
};

}  // namespace core
