#pragma once

// Stand-ins for the Make lane's side of pricing: a market that answers a set frame (after a
// delay on a clock, when given one), a quote sink and a policy-update handle that record what
// reached them.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/rfq/orchestration/interfaces.hpp"
#include "util/async/clock.hpp"

namespace rfq_test {

using agent::rfq::orchestration::Error;
using agent::rfq::orchestration::Frame;
using agent::rfq::orchestration::Pricing;
using agent::rfq::orchestration::QuoteTerms;

class FakeMarket final : public agent::rfq::orchestration::Market {
 public:
  explicit FakeMarket(Frame frame) : answer(std::move(frame)) {}

  std::expected<Frame, Error> answer;
  util::async::Clock* clock = nullptr;  // with a clock, each read waits `delay` on it
  util::async::Clock::duration delay{};
  int reads = 0;

  boost::asio::awaitable<std::expected<Frame, Error>> read(const Pricing&) override {
    ++reads;
    if (clock) co_await clock->sleep_for(delay);
    co_return answer;
  }
};

class FakeQuoteSink final : public agent::rfq::orchestration::QuoteSink {
 public:
  std::expected<void, Error> started_answer;
  std::expected<nlohmann::json, Error> submit_answer = nlohmann::json{{"completed", true}};
  std::vector<QuoteTerms> submitted;
  int started = 0;

  boost::asio::awaitable<std::expected<void, Error>> pricing_started() override {
    ++started;
    co_return started_answer;
  }
  boost::asio::awaitable<std::expected<nlohmann::json, Error>> submit(const Pricing&,
                                                                      QuoteTerms terms) override {
    submitted.push_back(std::move(terms));
    co_return submit_answer;
  }
  bool completed() const override { return !submitted.empty() && submit_answer.has_value(); }
};

class FakePolicyUpdates final : public agent::rfq::orchestration::PolicyUpdates {
 public:
  std::expected<nlohmann::json, Error> answer =
      nlohmann::json{{"status", "applied"}, {"staged", true}, {"version", 1}};
  std::vector<std::string> texts;

  boost::asio::awaitable<std::expected<nlohmann::json, Error>> stage_or_recalibrate(
      const Pricing&, std::string text) override {
    texts.push_back(std::move(text));
    co_return answer;
  }
};

}  // namespace rfq_test
