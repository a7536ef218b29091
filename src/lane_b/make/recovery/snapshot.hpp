#pragma once

// What a completed reconciliation read from the exchange: the binding it was made for, the maker
// risk snapshot it ended with, every entry of the maker's quotes snapshot (each request once, in
// page order) and the maker's subscriptions.

#include <vector>

#include "exchange/custom/maker/quotes_page.hpp"
#include "exchange/custom/maker/risk.hpp"
#include "exchange/custom/maker/subscriptions_page.hpp"
#include "lane_b/make/lifecycle/gate.hpp"

namespace lane_b::make::recovery {

struct Snapshot {
  lifecycle::Binding binding;
  exchange::custom::maker::FreshRisk risk;
  std::vector<exchange::custom::maker::Entry> entries;
  std::vector<exchange::custom::maker::Subscription> subscriptions;
};

}  // namespace lane_b::make::recovery
