#pragma once

// What the Make lane last learned of the exchange's live-quote cap: the reading of the maker
// settings, a cap a write left unconfirmed, and the quotes the exchange reported live for the
// inbox's RFQs. Kept in the session's runtime state; the capacity reads of the observation step
// fill it and the snapshot shows it.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace lane_b::make::capacity_sync {

// `max_live_quotes` and `current_live_quotes` of one good read of the exchange's maker settings.
struct Reading {
  std::uint64_t max_live_quotes = 0;
  std::uint64_t current_live_quotes = 0;

  bool operator==(const Reading&) const = default;
};

// The inputs a reading belongs to.
struct Key {
  std::string account_id;
  std::string key_id;
  std::uint64_t catalog_cap = 0;
  std::uint64_t connection_generation = 0;

  bool operator==(const Key&) const = default;
};

struct State {
  std::optional<std::uint64_t> pending_limit;  // asked for by an unresolved settings update
  std::optional<Reading> server;
  std::optional<Key> key;
  std::optional<std::chrono::steady_clock::time_point> read_at;  // good or not
  // "synced", "notSynced", "unconfirmed", "credentialChanged", "localOnly", "unavailable";
  // empty before the first read.
  std::string status;
  std::map<std::string, std::string> publications;  // RFQ id to the quote id live on the exchange
  std::uint64_t reads = 0;                            // saturating
  bool local_only = false;

  bool operator==(const State&) const = default;
};

}  // namespace lane_b::make::capacity_sync
