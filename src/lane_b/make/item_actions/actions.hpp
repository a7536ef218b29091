#pragma once

// The actions on one inbox item or on the lane's live state, each run inside the frame of
// `Session::handle_active`, which has read the snapshot, checked the expected revision and the
// latch epoch and taken the account's controller. Each answers success (the frame then replies
// with fresh state) or the action's refusal.

#include <cstdint>
#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "lane_b/make/facts.hpp"
#include "lane_b/make/race_marker.hpp"
#include "lane_b/make/session.hpp"
#include "lane_b/make/types/error.hpp"
#include "lane_b/make/types/request.hpp"
#include "lane_b/make/types/snapshot.hpp"

namespace lane_b::make::item_actions {

struct Frame {
  const Session& session;
  util::async::Runtime& runtime;
  const Facts& facts;
  std::shared_ptr<core::LockedCore> core;
  std::shared_ptr<agent::AgentControl> control;
  std::uint64_t epoch = 0;              // the latch epoch read when the request began
  const types::MakeSnapshot& snapshot;  // read at the start of the action
  std::shared_ptr<controller::Controller> controller;
  // The routing's race marker of a raced request; none when the action is not raced.
  std::shared_ptr<RaceMarker> marker;
};

using Done = std::expected<void, types::MakeError>;

// unavailable "Make is unavailable. Check exchange access and reconciliation."
types::MakeError unavailable();
// notFound "The local Make item no longer exists. Refresh and try again."
types::MakeError not_found();

boost::asio::awaitable<Done> approve_request(Frame& frame, types::ApproveRequest action);
boost::asio::awaitable<Done> stage_quote(Frame& frame, types::StageQuote action);
boost::asio::awaitable<Done> review_quote(Frame& frame, types::ReviewQuote action);
boost::asio::awaitable<Done> approve_quote(Frame& frame, types::ApproveQuote action);
boost::asio::awaitable<Done> withdraw(Frame& frame, types::Withdraw action);
Done review_go_live(Frame& frame);
boost::asio::awaitable<Done> go_live(Frame& frame, types::GoLive action);
boost::asio::awaitable<Done> resume(Frame& frame);

// Runs `core::Core::resume_guarded` for the frame's epoch under the core's lock; its sentence is
// dropped for unavailable.
boost::asio::awaitable<Done> resume_guarded(Frame& frame);

}  // namespace lane_b::make::item_actions
