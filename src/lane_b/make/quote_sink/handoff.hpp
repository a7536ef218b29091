#pragma once

// What a sink's publication task and the submission waiting for it share.

#include <expected>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "lane_b/make/quote_sink/sink.hpp"
#include "util/async/oneshot.hpp"

namespace lane_b::make::quote_sink {

struct Sink::Handoff {
  using Reply = std::expected<nlohmann::json, agent::rfq::orchestration::Error>;

  std::mutex mutex;
  bool abandoned = false;  // the submission was dropped before the quote was journaled
  bool journaled = false;
  bool ended = false;
  std::optional<util::async::Oneshot<Reply>::Sender> reply;
};

}  // namespace lane_b::make::quote_sink
