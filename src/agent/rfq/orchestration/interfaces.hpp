#pragma once

// The three ways pricing reaches the Make lane, declared here and implemented by it for every job:
// where a priced quote goes (QuoteSink), where fresh facts come from (Market), and the policy
// update an agent may ask for when the user granted it (PolicyUpdates). Implementations
// synchronise themselves; callers hold them as shared handles.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "agent/rfq/orchestration/error.hpp"
#include "agent/rfq/orchestration/frame.hpp"

namespace agent::rfq::orchestration {

struct Pricing;

class QuoteSink {
 public:
  virtual ~QuoteSink() = default;

  // An agent is about to price: a failure stops the AI run before its program starts.
  virtual boost::asio::awaitable<std::expected<void, Error>> pricing_started() = 0;
  // The only way a priced quote reaches the Make lane, which alone decides about review, risk
  // and publication. The answer is passed on unchanged.
  virtual boost::asio::awaitable<std::expected<nlohmann::json, Error>> submit(
      const Pricing& pricing, QuoteTerms terms) = 0;
  // A submitted quote has been taken in; false before any submission and while one runs.
  virtual bool completed() const = 0;
};

class Market {
 public:
  virtual ~Market() = default;

  // One fresh read; never cached. Pricing waits at most 3 seconds for it.
  virtual boost::asio::awaitable<std::expected<Frame, Error>> read(const Pricing& pricing) = 0;
};

class PolicyUpdates {
 public:
  virtual ~PolicyUpdates() = default;

  // Stages or recalibrates the policy with the text an agent sent; the answer goes back to it.
  virtual boost::asio::awaitable<std::expected<nlohmann::json, Error>> stage_or_recalibrate(
      const Pricing& pricing, std::string text) = 0;
};

}  // namespace agent::rfq::orchestration
