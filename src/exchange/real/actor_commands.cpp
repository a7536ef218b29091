/*
 * Carries out the connection task's commands, its socket traffic and the ways a connection can
 * end. handle_command and handle_stop_mode_command answer through the reply held in the command,
 * and return true for Disconnect alone. Outgoing frames pass through write_frame with its time
 * limit, and incoming text enters at receive. A STOP tries the WebSocket first and waits in
 * pending_stop_ for its acknowledgement, or falls to an HTTP request that needs no socket. lost,
 * terminal and policy_stop all close through drop_socket but leave different flags and notices
 * behind.
 */
#include "exchange/real/actor_loop.hpp"

namespace exchange::real::detail {

// ---------------------------------------------------------------- commands

asio::awaitable<bool> Actor::handle_command(Command command) {
  if (auto* c = std::get_if<SheetPolicyCommand>(&command)) {
    disconnect_fallback_ = c->disconnect_fallback;
    sync_sheet_policy(true);
    c->reply.send(util::Status{});
  } else if (auto* c = std::get_if<WithdrawCustomCommand>(&command)) {
    co_await withdraw_custom(std::move(*c));
  } else if (auto* c = std::get_if<UpdateCommand>(&command)) {
    // A closed reply means the caller has stopped waiting, so the update is discarded before it
    // can change the lane.
    if (!c->reply.is_closed()) {
      sync_sheet_policy(false);
      auto answer = lane_.update(std::move(c->update), *current());
      c->reply.send(std::move(answer));
    }
  } else if (auto* c = std::get_if<QuoteAssetsCommand>(&command)) {
    c->reply.send(lane_.select_assets(std::move(c->symbols), *current()));
  } else if (auto* c = std::get_if<HeartbeatCommand>(&command)) {
    // With the lane stopped or no desired params, the heartbeat succeeds without a frame, so a
    // heartbeat sent during a STOP does not count as a failure.
    if (lane_.stopped || lane_.desired_params.empty()) {
      c->reply.send(util::Status{});
    } else {
      // The pointer c refers to the coroutine's own by-value parameter, so it stays valid while
      // send is suspended.
      c->reply.send(co_await send(protocol::HeartbeatRequest{}));
    }
  } else if (auto* c = std::get_if<CancelCommand>(&command)) {
    co_await stop(std::move(c->reply));
  } else if (auto* c = std::get_if<ResumeCommand>(&command)) {
    lane_.resume();
    publish([&](ExchangeSnapshot& s) {
      // Resume alone does not make the state connected: both a socket and a ready sheet lane are
      // needed, otherwise waiting_state picks the state.
      s.connection = socket_ && lane_.sheet_lane_ready ? ConnectionState::connected : waiting_state();
      s.notice.reset();
      s.stop_retryable = false;
    });
    c->reply.send(util::Status{});
  } else if (auto* c = std::get_if<RiskResumeCommand>(&command)) {
    util::Status rechecked = refresh_risk(true);
    // A failed recheck asks for fresh reads, and the caller still gets the failure now instead of
    // waiting for them.
    if (!rechecked) request_risk_reads();
    c->reply.send(std::move(rechecked));
  } else if (auto* c = std::get_if<ReconnectCommand>(&command)) {
    c->reply.send(util::Status{});
  } else if (auto* c = std::get_if<DisconnectCommand>(&command)) {
    // The socket closes and the stopped state is published before the reply, so a caller that sees
    // the answer finds both done.
    drop_socket();
    publish([](ExchangeSnapshot& s) {
      s.connection = ConnectionState::stopped;
      s.sheets.clear();
    });
    c->reply.send(util::Status{});
    co_return true;
  }
  co_return false;
}

asio::awaitable<bool> Actor::handle_stop_mode_command(Command command) {
  constexpr std::string_view kManual = "Disconnected by the exchange. Reconnect manually.";
  if (auto* c = std::get_if<SheetPolicyCommand>(&command)) {
    disconnect_fallback_ = c->disconnect_fallback;
    sync_sheet_policy(true);
    c->reply.send(util::Status{});
  } else if (auto* c = std::get_if<WithdrawCustomCommand>(&command)) {
    c->reply.send(util::fail("Maker socket unavailable"));
  } else if (auto* c = std::get_if<UpdateCommand>(&command)) {
    c->reply.send(util::fail(std::string(kManual)));
  } else if (auto* c = std::get_if<QuoteAssetsCommand>(&command)) {
    c->reply.send(lane_.select_assets(std::move(c->symbols), *current()));
  } else if (auto* c = std::get_if<HeartbeatCommand>(&command)) {
    c->reply.send(util::Status{});
  } else if (auto* c = std::get_if<CancelCommand>(&command)) {
    // No WebSocket send is tried here. The new STOP gets its own id and an already due deadline,
    // then goes straight to the HTTP request. An older STOP still waiting is answered first,
    // because the assignment below would destroy its reply.
    update_id_ = protocol::take_id();
    if (pending_stop_) pending_stop_->reply.send(util::fail("Cancellation superseded"));
    pending_stop_ = PendingStop{clock_.now(), update_id_, std::move(c->reply)};
    co_await finish_cancel_fallback();
  } else if (auto* c = std::get_if<ResumeCommand>(&command)) {
    c->reply.send(util::fail(std::string(kManual)));
  } else if (auto* c = std::get_if<RiskResumeCommand>(&command)) {
    c->reply.send(util::fail("Reconnect before rechecking risk pauses"));
  } else if (auto* c = std::get_if<ReconnectCommand>(&command)) {
    // Undoes what policy_stop set, except lane_.stopped, which stays true so that the new
    // connection quotes nothing until Resume. Zeroing the count and setting the time to now makes
    // the attempt due at once, without the delay built up by earlier losses.
    closed_ = false;
    awaiting_reconnect_ = false;
    reconnects_ = 0;
    reconnect_at_ = clock_.now();
    publish([](ExchangeSnapshot& s) {
      s.manual_reconnect = false;
      s.connection = ConnectionState::connecting;
      s.notice = "Reconnecting; quoting remains stopped until Resume";
    });
    c->reply.send(util::Status{});
  } else if (auto* c = std::get_if<DisconnectCommand>(&command)) {
    c->reply.send(util::Status{});
    co_return true;
  }
  co_return false;
}

// ---------------------------------------------------------------- the WebSocket

asio::awaitable<util::Status> Actor::write_frame(const std::string& text) {
  // The caller must have checked that socket_ is set, since it is used here without a test. The
  // local copy keeps the stream alive through the wait even if socket_ is reset.
  auto stream = socket_;
  if (auto queued = stream->queue_text(text); !queued) co_return queued;
  using namespace asio::experimental::awaitable_operators;
  // The flush races the clock, and whichever finishes first cancels the other. Index 0 is the
  // flush, whose own status is returned; index 1 means that kSendLimit ran out.
  auto flushed = co_await (stream->flush() || clock_.sleep_for(kSendLimit));
  if (flushed.index() != 0) co_return util::fail("The WebSocket write timed out");
  co_return std::get<0>(std::move(flushed));
}

asio::awaitable<util::Status> Actor::send(protocol::Request request) {
  bool removals_only = false;
  if (const auto* sheet = std::get_if<protocol::SheetRequest>(&request)) {
    // all_of is true for an empty list, so the empty test keeps a sheet without assets from
    // counting as removals only. Two assets with one withdrawn give false; both withdrawn give
    // true.
    removals_only = !sheet->assets.empty() &&
                    std::all_of(sheet->assets.begin(), sheet->assets.end(),
                                [](const protocol::Asset& a) { return a.withdraw; });
  }
  auto text = protocol_.encode_sheet_mode(request, removals_only);
  if (!text) co_return std::unexpected(std::move(text.error()));
  if (!socket_) co_return util::fail("WebSocket is down");
  auto stream = socket_;
  auto written = co_await write_frame(*text);
  if (!written) {
    // The connection is dropped only if it is still the one written to, so a failure on an old
    // stream cannot tear down its successor.
    if (socket_ == stream) lost();
    co_return util::fail("WebSocket send failed; dropped connection pulls the sheet");
  }
  co_return util::Status{};
}

void Actor::receive(const std::string& text) {
  auto decoded = protocol::wire::decode_ws(text);
  if (!decoded) {
    lost();  // a malformed frame ends the connection
    return;
  }
  if (const auto* unknown = std::get_if<protocol::wire::Unknown>(&decoded->payload)) {
    const auto now = clock_.now();
    // A message of an unknown kind still proves that the peer is alive, so both times advance as
    // for live traffic.
    protocol_.last_message_at = now;
    protocol_.last_live_message_at = now;
    // Once kUnknownKinds digests are stored, new kinds are no longer recorded, which bounds the
    // memory a peer can make this set use. Storing digests also keeps each entry at 32 bytes
    // however long the kind is.
    if (unknown_kinds_.size() < kUnknownKinds) {
      const auto digest = util::sha256::digest(unknown->kind);
      if (unknown_kinds_.insert(digest).second) {
        // The one diagnostic record of this kind, at debug level; no log output is configured,
        // so it is shown nowhere. A kind that does not look like a kind name is not repeated.
        [[maybe_unused]] const std::string record =
            "Ignoring unknown server message kind: " +
            (plain_kind(unknown->kind) ? unknown->kind : std::string("[redacted kind]"));
      }
    }
    publish([](ExchangeSnapshot&) {});
    return;
  }
  apply_message(std::move(*decoded), true);
}

void Actor::drop_socket() {
  if (socket_) socket_->close();
  socket_.reset();
  // The epoch advances even when there was no socket. Items tagged with an earlier epoch then no
  // longer equal socket_epoch_ and can be told from those of the next connection.
  ++socket_epoch_;
}

void Actor::latch_make_lane() {
  if (maker_lifecycle_) maker_lifecycle_->latch();
}

// Ends the current connection and schedules the next one. State that belonged to the connection is
// cleared, while pending_stop_ is left alone so that a waiting STOP can still finish over HTTP.
void Actor::lost() {
  lane_.connection_lost();
  closes_.clear();
  risk_generation_.reset();
  disconnect_fallback_ = false;
  latch_make_lane();
  // No acknowledgement can arrive on a dead socket, so each waiter is answered before the map is
  // cleared.
  for (auto& [id, waiter] : pending_withdraw_all_) {
    waiter.reply.send(util::fail("Maker socket disconnected"));
  }
  pending_withdraw_all_.clear();
  drop_socket();
  ready_deadline_.reset();
  socket_account_at_.reset();
  // The delay uses the count before it grows: a loss at count 0 waits reconnect_delay(0), and the
  // following one waits reconnect_delay(1) unless the count was reset between them.
  reconnect_at_ = clock_.now() + reconnect_delay(reconnects_);
  // The count stops at its maximum, because wrapping to 0 would start the delays over.
  if (reconnects_ < std::numeric_limits<std::uint32_t>::max()) ++reconnects_;
  publish([&](ExchangeSnapshot& s) {
    s.connection = lane_.stopped ? ConnectionState::stopped : ConnectionState::reconnecting;
    s.catalog_assets.reset();
    s.take_assets.set({});
    s.catalog_symbols.clear();
    s.sheets.clear();
    s.realized_vol.clear();
    s.ticker_references.clear();
    // While stopped, the earlier notice stays, so the drop text does not hide the outcome of a
    // STOP.
    if (!lane_.stopped) s.notice = std::string(kDropNotice);
  });
}

void Actor::terminal(CredentialError kind) {
  latch_make_lane();
  const std::string sentence(user_text(kind));
  if (pending_stop_) {
    // The waiting STOP is moved out and the member emptied before the answer, so it cannot be
    // answered a second time.
    auto stop = std::move(*pending_stop_);
    pending_stop_.reset();
    stop.reply.send(util::fail(sentence));
  }
  closed_ = true;
  lane_.stopped = true;
  // This flag separates a credential failure from policy_stop: both set closed_ and stop the lane,
  // but only policy_stop leaves the task awaiting a manual reconnect.
  awaiting_reconnect_ = false;
  drop_socket();
  publish([&](ExchangeSnapshot& s) {
    s.connection = ConnectionState::stopped;
    s.credential_error = kind;
    s.manual_reconnect = false;
    s.stop_retryable = false;
    s.sheets.clear();
    s.realized_vol.clear();
    s.ticker_references.clear();
    s.notice = sentence;
  });
}

void Actor::policy_stop() {
  closed_ = true;
  awaiting_reconnect_ = true;
  lane_.stopped = true;
  drop_socket();
  publish([](ExchangeSnapshot& s) {
    s.connection = ConnectionState::stopped;
    s.manual_reconnect = true;
    s.sheets.clear();
    s.realized_vol.clear();
    s.ticker_references.clear();
    s.notice = std::string(kPolicyStopNotice);
  });
}

// ---------------------------------------------------------------- STOP and withdraw-all

asio::awaitable<void> Actor::stop(Reply reply) {
  // The lane stops and the stopped state is published before the first wait, so quoting ends
  // locally whether or not the exchange confirms.
  lane_.stop();
  publish([](ExchangeSnapshot& s) {
    s.connection = ConnectionState::stopped;
    s.sheets.clear();
    s.stop_retryable = false;
    s.notice = std::string(kStopNotice);
  });
  update_id_ = protocol::take_id();
  bool sent = false;
  if (socket_) {
    // A failed send has already called lost, so the fallback below finds socket_ empty and does
    // not count the same loss twice.
    auto result = co_await send(protocol::CancelAllRequest{update_id_});
    sent = result.has_value();
  }
  // A STOP that a newer one replaces is answered, never left to the closed-reply error.
  if (pending_stop_) pending_stop_->reply.send(util::fail("Cancellation superseded"));
  if (sent) {
    // The STOP now waits for an acknowledgement carrying this id. Past the deadline it is due for
    // the HTTP fallback.
    pending_stop_ = PendingStop{clock_.now() + kStopAckLimit, update_id_, std::move(reply)};
    co_return;
  }
  pending_stop_ = PendingStop{clock_.now(), update_id_, std::move(reply)};
  co_await finish_cancel_fallback();
}

asio::awaitable<void> Actor::finish_cancel_fallback() {
  if (!pending_stop_) co_return;
  // Taking the STOP out before the wait makes a second call return at once. It also means that
  // terminal, if reached from http_cancel, finds nothing pending and leaves the reply to this
  // function.
  PendingStop stop = std::move(*pending_stop_);
  pending_stop_.reset();
  // Dropping the socket first pulls this connection's sheet even if the HTTP request then fails.
  if (socket_) lost();
  util::Status outcome = co_await http_cancel(stop.update_id);
  publish_cancel_result(outcome, true);
  stop.reply.send(std::move(outcome));
}

asio::awaitable<util::Status> Actor::http_cancel(std::uint64_t update_id) {
  constexpr std::string_view kFailed =
      "STOP HTTP fallback failed; dropped WebSocket already pulls its sheet";
  platform::http::Request request(platform::http::Method::post,
                                  join_url(http_url_, "/sheets/cancel-all"));
  request.add_sensitive_header("Authorization", keychain::bearer(key_));
  request.set_body(protocol::http_cancel_body(update_id).dump(), "application/json");
  auto response = co_await http_->send(std::move(request));
  if (!response) co_return util::fail(std::string(kFailed));
  auto read = co_await response->read_body(kErrorBodyCap);
  if (!read) co_return util::fail("Invalid STOP HTTP response");
  const std::string& body = *read;
  const unsigned status = response->status();
  // Credential refusals are looked for before the general status check, since they end the session
  // through terminal while other refusals only fail this STOP.
  if (auto refused = protocol::credential_error::classify(static_cast<int>(status), body)) {
    terminal(*refused);
    co_return util::fail(std::string(user_text(*refused)));
  }
  if (status < 200 || status > 299) {
    co_return util::fail("STOP HTTP fallback rejected; dropped WebSocket already pulls its sheet");
  }
  auto ack = util::json::decode_text<protocol::wire::CancelAck>(body);
  // This is 9007199254740991, the end of the range in which a double holds every integer exactly.
  // A larger count, an unreadable body or another STOP's id is not accepted as confirmation, even
  // with a 2xx status.
  constexpr std::uint64_t kLargestExact = (std::uint64_t{1} << 53) - 1;
  if (!ack || ack->cancelled_count > kLargestExact || ack->update_id != update_id) {
    co_return util::fail(
        "STOP HTTP fallback did not acknowledge cancellation; dropped WebSocket already pulls its "
        "sheet");
  }
  co_return util::Status{};
}

void Actor::publish_cancel_result(const util::Status& outcome, bool over_http) {
  if (current()->credential_error) return;  // the credential sentence stays the notice
  publish([&](ExchangeSnapshot& s) {
    // Retry is offered exactly when the outcome is a failure; a success clears an offer left by an
    // earlier STOP.
    s.stop_retryable = !outcome.has_value();
    if (!outcome) {
      s.notice = std::string(kStopUnconfirmed);
    } else if (over_http) {
      s.notice = "STOP confirmed over HTTP; all sheets on the account cancelled.";
    } else {
      s.notice = "STOP confirmed; all sheets on the account cancelled.";
    }
  });
}

asio::awaitable<void> Actor::withdraw_custom(WithdrawCustomCommand command) {
  if (command.reply.is_closed()) co_return;
  const custom::gateway::Command withdraw{custom::maker::WithdrawAll{command.update_id}};
  // The frame is built from protocol_.custom_rfqs, which the constructor turns on. Without a frame
  // or a socket the command fails at once and nothing is registered.
  auto frame = withdraw.ws(protocol_.custom_rfqs);
  if (!frame || !socket_) {
    command.reply.send(util::fail("Maker socket unavailable"));
    co_return;
  }
  auto written = co_await write_frame(*frame);
  if (!written) {
    command.reply.send(util::fail("Maker socket unavailable"));
    co_return;
  }
  // Waiters are keyed by update id, so a retry with the same id replaces the earlier one. The old
  // waiter is answered and erased first because emplace would not overwrite an existing key.
  const auto found = pending_withdraw_all_.find(command.update_id);
  if (found != pending_withdraw_all_.end()) {
    found->second.reply.send(util::fail("Maker retry superseded"));
    pending_withdraw_all_.erase(found);
  }
  pending_withdraw_all_.emplace(
      command.update_id, PendingWithdraw{clock_.now() + kWithdrawAckLimit, std::move(command.reply)});
}

bool Actor::fallback_withdraw_all() {
  // The drop happens only when all of these hold: everything is withdrawn, the lane's withdrawal
  // attempts are exhausted, the policy command allowed the fallback and a socket exists.
  if (!lane_.everything_withdrawn(*current())) return false;
  if (!lane_.withdrawal_exhausted()) return false;
  if (!disconnect_fallback_ || !socket_) return false;
  // lost publishes its own notice and clears disconnect_fallback_. The specific notice must
  // therefore come after it, and the fallback cannot repeat until a policy command allows it
  // again.
  lost();
  publish([](ExchangeSnapshot& s) { s.notice = std::string(kWithdrawAllNotice); });
  return true;
}

}  // namespace exchange::real::detail
