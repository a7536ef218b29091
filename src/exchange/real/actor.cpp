/*
 * Runs an exchange session as one event loop. Timers, the command receiver, the socket reader and
 * one-shot network operations run as coroutines on the loop's own executor and hand their results
 * over through a shared mailbox. The loop takes one event at a time and waits for its handling to
 * finish before taking the next. Serial numbers and a socket epoch tie results to the operation or
 * socket that produced them, so late ones can be told apart. Time limits are checked on a frequent
 * housekeeping tick, and state reaches readers through published snapshots.
 */
#include "exchange/real/actor.hpp"

#include "exchange/real/actor_loop.hpp"

namespace exchange::real::detail {

// ---------------------------------------------------------------- plumbing

template <typename T, typename Make>
void Actor::start(Slot& slot, asio::awaitable<T> operation, Make make) {
  // Whatever the slot was running is dropped first, so a slot has one current operation. The new
  // serial travels with the event and comes back to handle, where finish decides whether the
  // result still counts.
  slot.drop();
  slot.busy = true;
  const std::uint64_t serial = ++slot.serial;
  // The completion handler holds a share of the signal, so the cancellation slot it is bound to
  // stays valid until the operation completes, even if the slot has moved on to another signal.
  auto signal = std::make_shared<asio::cancellation_signal>();
  slot.signal = signal;
  // The lambda captures nothing: parameters are moved into the coroutine frame, whereas captures
  // would be destroyed with the temporary lambda at the end of this statement, while the coroutine
  // is still suspended.
  asio::co_spawn(
      strand_,
      [](asio::awaitable<T> operation, Make make, std::uint64_t serial,
         std::shared_ptr<Feed> feed) -> asio::awaitable<void> {
        T result = co_await std::move(operation);
        // Named first: g++ 12 destroys a temporary of a co_await expression twice.
        Event event = make(serial, std::move(result));
        co_await feed->mailbox.async_send(boost::system::error_code{}, std::move(event), asio::use_awaitable);
      }(std::move(operation), std::move(make), serial, feed_),
      asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
}

void Actor::spawn_helper(asio::awaitable<void> body) {
  auto signal = std::make_shared<asio::cancellation_signal>();
  // Gives the actor its own handle for cancelling the helper, beside the share in the completion
  // handler.
  helpers_.push_back(signal);
  asio::co_spawn(strand_, std::move(body),
                 asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
}

asio::awaitable<void> Actor::tick_source(TickKind kind, Clock::duration period, bool first_at_once) {
  // The local share keeps the mailbox and the tick flags alive across suspensions, whatever
  // becomes of feed_.
  auto feed = feed_;
  util::async::Interval interval(period, util::async::MissedTicks::skip, clock_);
  // Uses up one tick without an event, so the first event comes a tick later.
  if (!first_at_once) co_await interval.tick();
  for (;;) {
    co_await interval.tick();
    bool& queued = feed->tick_queued[static_cast<std::size_t>(kind)];
    if (queued) continue;  // the previous tick of this kind still waits: this one is skipped
    // Set before the send and cleared by the loop when it takes the event, so at most one tick of
    // each kind waits in the mailbox however long a handler runs.
    queued = true;
    Event event = TickEvent{kind};
    co_await feed->mailbox.async_send(boost::system::error_code{}, std::move(event), asio::use_awaitable);
  }
}

asio::awaitable<void> Actor::command_source() {
  auto feed = feed_;
  auto commands = commands_;
  for (;;) {
    auto received = co_await commands->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    const boost::system::error_code error = std::get<0>(received);
    auto& command = std::get<1>(received);
    if (error) {
      // An aborted receive means that this helper itself was cancelled, so nothing is reported.
      // Any other error is passed on as the end of the commands, which ends the loop.
      if (error == asio::error::operation_aborted) co_return;
      Event closed = CommandsClosed{};
      co_await feed->mailbox.async_send(boost::system::error_code{}, std::move(closed), asio::use_awaitable);
      co_return;
    }
    Event event = CommandEvent{std::move(*command)};
    co_await feed->mailbox.async_send(boost::system::error_code{}, std::move(event), asio::use_awaitable);
  }
}

asio::awaitable<void> Actor::socket_reader(std::shared_ptr<platform::ws::Stream> stream,
                                           std::uint64_t epoch) {
  auto feed = feed_;
  for (;;) {
    auto item = co_await stream->next();
    // The final item is still delivered, since the loop learns of the lost connection from it;
    // reading on after it would be pointless.
    const bool end = !item.has_value() || std::holds_alternative<platform::ws::Close>(*item);
    Event event = SocketEvent{epoch, std::move(item)};
    co_await feed->mailbox.async_send(boost::system::error_code{}, std::move(event), asio::use_awaitable);
    if (end) co_return;
  }
}

// ---------------------------------------------------------------- publication

void Actor::refresh(ExchangeSnapshot& snapshot) const {
  // Health depends on the time since the last message, so it is worked out afresh at every
  // publication instead of being stored when a message arrives.
  const auto now = clock_.now();
  snapshot.connection_healthy = socket_ != nullptr && now - protocol_.last_message_at < kSilence;
  if (!socket_) {
    snapshot.last_live_message.reset();
    snapshot.key_confirmed = false;
  } else if (protocol_.last_live_message_at) {
    snapshot.last_live_message = LastLiveMessage{protocol_.generation, *protocol_.last_live_message_at};
  } else {
    snapshot.last_live_message.reset();
  }
}

// What the snapshot shows while no connection is ready: "reconnecting" once a connection was lost
// since the last ready one, else "connecting".
ConnectionState Actor::waiting_state() const {
  return reconnects_ > 0 ? ConnectionState::reconnecting : ConnectionState::connecting;
}

// The refresh comes after the change, so its fields override what the change wrote. A publication
// with an empty change therefore still updates health and the last live message.
void Actor::publish(const std::function<void(ExchangeSnapshot&)>& change) {
  publisher_->publish(session_, [&](ExchangeSnapshot& snapshot) {
    change(snapshot);
    refresh(snapshot);
  });
}

// ---------------------------------------------------------------- the loop

asio::awaitable<void> Actor::run() {
  // The executor and the feed must both be set before the first helper is spawned, because the
  // helpers run on the one and copy the other.
  strand_ = co_await asio::this_coro::executor;
  feed_ = std::make_shared<Feed>(strand_);
  // This tick also wakes the loop when nothing else happens. Without it the loop would sleep in
  // the mailbox past reconnect_at_ and the deadlines that housekeeping checks.
  spawn_helper(tick_source(TickKind::housekeeping, 125ms, true));
  spawn_helper(tick_source(TickKind::heartbeat, 3s, true));
  spawn_helper(tick_source(TickKind::minute, 60s, false));
  spawn_helper(tick_source(TickKind::window, 300s, false));
  spawn_helper(command_source());

  for (;;) {
    // Once closed, the loop goes on only while awaiting_reconnect_ is set. The flag is read again
    // after the fallback, as it may have changed during that wait.
    if (closed_) {
      upgrade_.drop();
      fetch_.drop();
      catalog_.drop();
      identity_.drop();
      profile_.drop();
      if (!awaiting_reconnect_) co_return;
      co_await finish_cancel_fallback();
      if (!awaiting_reconnect_) co_return;
      // Commands only: everything else that arrives belongs to the connection that ended.
      Event event = co_await feed_->mailbox.async_receive(asio::use_awaitable);
      if (auto* tick = std::get_if<TickEvent>(&event)) {
        // Discarded ticks must clear their flag too, or the source of that kind would skip every
        // later tick.
        feed_->tick_queued[static_cast<std::size_t>(tick->kind)] = false;
        continue;
      }
      if (std::holds_alternative<CommandsClosed>(event)) co_return;
      if (auto* command = std::get_if<CommandEvent>(&event)) {
        const bool end = co_await handle_stop_mode_command(std::move(command->command));
        if (end) co_return;
      }
      continue;
    }
    // Reads started for a lost connection are dropped here. The upgrade starts on the first pass
    // at or after reconnect_at_, and the busy test prevents a second one from replacing it.
    if (!socket_) {
      fetch_.drop();
      identity_.drop();
      profile_.drop();
      short_closes_at_.reset();
      if (!upgrade_.busy && clock_.now() >= reconnect_at_) start_upgrade();
    }
    Event event = co_await feed_->mailbox.async_receive(asio::use_awaitable);
    const bool end = co_await handle(std::move(event));
    if (end) co_return;
  }
}

asio::awaitable<bool> Actor::handle(Event event) {
  if (auto* tick = std::get_if<TickEvent>(&event)) {
    const auto index = static_cast<std::size_t>(tick->kind);
    feed_->tick_queued[index] = false;
    switch (tick->kind) {
      case TickKind::housekeeping:
        co_await housekeeping();
        break;
      case TickKind::heartbeat:
        co_await heartbeat_tick();
        break;
      case TickKind::minute:
        if (!socket_) {
          deferred_ticks_[index] = true;
        } else {
          minute_tick();
        }
        break;
      case TickKind::window:
        if (!socket_) {
          deferred_ticks_[index] = true;
        } else {
          // Only notes that the read is due; housekeeping starts it when the fetch slot is free.
          window_due_ = true;
        }
        break;
    }
    co_return false;
  }
  if (auto* item = std::get_if<SocketEvent>(&event)) {
    // After a reconnect the mailbox may still hold items of the earlier socket. Their epoch is
    // lower, so they cannot end or feed the new connection.
    if (socket_ && item->epoch == socket_epoch_) co_await socket_item(std::move(*item));
    co_return false;
  }
  if (auto* upgrade = std::get_if<UpgradeEvent>(&event)) {
    if (!upgrade_.finish(upgrade->serial)) co_return false;
    // A credential refusal is kept apart from the remaining failures, which are treated like a
    // lost connection.
    if (auto* stream = std::get_if<std::shared_ptr<platform::ws::Stream>>(&upgrade->outcome)) {
      upgraded(std::move(*stream));
    } else if (auto* refused = std::get_if<CredentialError>(&upgrade->outcome)) {
      terminal(*refused);
    } else {
      lost();
    }
    co_return false;
  }
  if (auto* catalog = std::get_if<CatalogEvent>(&event)) {
    if (catalog_.finish(catalog->serial)) catalog_result(std::move(catalog->catalog));
    co_return false;
  }
  if (auto* identity = std::get_if<IdentityEvent>(&event)) {
    if (!identity_.finish(identity->serial)) co_return false;
    // A failed read leaves the id the snapshot had, but no longer vouches for it.
    publish([&](ExchangeSnapshot& s) {
      s.key_confirmed = identity->id.has_value();
      if (identity->id) s.device_key_id = identity->id;
    });
    co_return false;
  }
  if (auto* read = std::get_if<ProfileEvent>(&event)) {
    if (profile_.finish(read->serial)) {
      publish([&](ExchangeSnapshot& s) { s.account_profile = std::move(read->profile); });
    }
    co_return false;
  }
  if (auto* fetched = std::get_if<FetchEvent>(&event)) {
    if (fetch_.finish(fetched->serial)) apply_fetch_result(std::move(fetched->result));
    co_return false;
  }
  if (auto* command = std::get_if<CommandEvent>(&event)) {
    co_return co_await handle_command(std::move(command->command));
  }
  co_return true;  // CommandsClosed: no sender is left
}

void Actor::start_upgrade() {
  const std::string url = protocol_.websocket_url(ws_url_);
  // The URL, client and authorization go in as parameters for the same reason as in start: they
  // must live in the coroutine frame.
  start(upgrade_,
        [](std::shared_ptr<platform::http::Client> http, std::string url,
           util::SecretBuffer authorization) -> asio::awaitable<UpgradeOutcome> {
          co_return co_await upgrade_socket(std::move(http), std::move(url), authorization);
        }(http_, url, keychain::bearer(key_)),
        [](std::uint64_t serial, UpgradeOutcome outcome) {
          return Event(UpgradeEvent{serial, std::move(outcome)});
        });
}

void Actor::upgraded(std::shared_ptr<platform::ws::Stream> stream) {
  const auto now = clock_.now();
  // This time is later compared with the arrival of a catalog over the socket. With catalog_known_
  // false, catalog_result applies the answer to this first request without that comparison.
  catalog_sent_at_ = now;
  catalog_known_ = false;
  start(catalog_, fetch_catalog(http_, http_url_), [](std::uint64_t serial, auto catalog) {
    return Event(CatalogEvent{serial, std::move(catalog)});
  });
  catalog_due_ = now + catalog_refresh_delay();
  start(identity_, key_identity::fetch(http_, http_url_, key_.duplicate()),
        [](std::uint64_t serial, std::optional<std::string> id) {
          return Event(IdentityEvent{serial, std::move(id)});
        });
  start(profile_, profile::fetch(http_, http_url_, key_, clock_),
        [](std::uint64_t serial, std::optional<profile::AccountProfile> profile) {
          return Event(ProfileEvent{serial, std::move(profile)});
        });
  publish([](ExchangeSnapshot& s) { s.account_profile.reset(); });
  drop_socket();
  socket_ = std::move(stream);
  // The epoch must rise before the reader is spawned, since the reader stamps its items with the
  // value it is given; with the old value handle would drop them all.
  ++socket_epoch_;
  spawn_helper(socket_reader(socket_, socket_epoch_));
  lane_.connection_opened();
  // The back-off is reset, and "connected" shown, only once the new connection is ready for the
  // sheet lane: a server that upgrades and then fails is still being connected to.
  publish([&](ExchangeSnapshot& s) {
    // A stopped lane stays shown as stopped across a reconnect, and its notice is left in place.
    if (lane_.stopped) {
      s.connection = ConnectionState::stopped;
    } else {
      s.connection = waiting_state();
      s.notice.reset();
    }
  });
  lane_.sheet_lane_ready = false;
  // If this limit passes while still set, housekeeping gives the connection up as lost, so an
  // upgrade that leads nowhere does not hold the loop.
  ready_deadline_ = now + kReadyLimit;
  protocol_.connected();
  // Requests and reads queued before this connection are not carried over to it.
  request_queue_.clear();
  read_queue_.clear();
  start_fetch({"/account"});
  short_closes_at_ = now + kShortClosesDelay;
  // The fetch slot is now taken by the account read, so the full-day closes wait for housekeeping
  // to find it free.
  window_due_ = true;
  if (std::exchange(deferred_ticks_[static_cast<std::size_t>(TickKind::minute)], false)) {
    minute_tick();
  }
  // A window tick noted while there was no socket needs no action of its own, as window_due_ is
  // already set.
  deferred_ticks_[static_cast<std::size_t>(TickKind::window)] = false;
}

// Replaces any fetch still running, because start drops the slot's operation. The periodic callers
// therefore test fetch_.busy first.
void Actor::start_fetch(std::vector<std::string> paths) {
  start(fetch_, fetch_messages(http_, http_url_, key_.duplicate(), std::move(paths), clock_),
        [](std::uint64_t serial, FetchResult result) {
          return Event(FetchEvent{serial, std::move(result)});
        });
}

std::vector<std::string> Actor::closes_paths(std::string_view suffix) const {
  // One path per symbol of the current snapshot: symbol ABC with "/closes?limit=60" gives
  // "/market/ABC/closes?limit=60".
  std::vector<std::string> paths;
  for (const std::string& symbol : current()->symbols()) {
    paths.push_back("/market/" + symbol + std::string(suffix));
  }
  return paths;
}

asio::awaitable<void> Actor::socket_item(SocketEvent event) {
  // No item means that the stream ended without a close frame.
  if (!event.item) {
    lost();
    co_return;
  }
  auto& item = *event.item;
  if (auto* text = std::get_if<platform::ws::Text>(&item)) {
    receive(text->data);
  } else if (std::holds_alternative<platform::ws::Ping>(item) ||
             std::holds_alternative<platform::ws::Pong>(item)) {
    // Control frames carry no data but prove that the peer is alive, so they reset the silence
    // limit, and the empty publication shows it.
    const auto now = clock_.now();
    protocol_.last_message_at = now;
    protocol_.last_live_message_at = now;
    publish([](ExchangeSnapshot&) {});
    if (std::holds_alternative<platform::ws::Ping>(item)) {
      using namespace asio::experimental::awaitable_operators;
      // The copy keeps the stream alive during the wait and identifies it afterwards: if socket_
      // has changed by then, a failed flush says nothing about the new connection.
      auto stream = socket_;
      auto flushed = co_await (stream->flush() || clock_.sleep_for(kSendLimit));
      // Index 0 means that the flush finished before the time limit; its own result must then also
      // be a success.
      if (flushed.index() != 0 || !std::get<0>(flushed)) {
        if (socket_ == stream) lost();
      }
    }
  } else if (auto* close = std::get_if<platform::ws::Close>(&item)) {
    // Only a policy close is told apart by its reason; a close with another code counts as a lost
    // connection.
    if (close->code == platform::ws::kClosePolicyViolation) {
      if (close->reason == "key_revoked") {
        terminal(CredentialError::key_revoked);
      } else {
        policy_stop();
      }
    } else {
      lost();
    }
  }
  // Binary frames are ignored.
}

void Actor::catalog_result(std::optional<protocol::wire::Decoded> catalog) {
  const auto now = clock_.now();
  if (socket_ && catalog) {
    // A request sent at 10 s must not overwrite a catalog that the socket delivered at 12 s, as
    // its answer may be older. One delivered at 8 s gives way to the answer.
    const bool newer_over_socket =
        catalog_known_ && socket_catalog_at_ && *socket_catalog_at_ >= catalog_sent_at_;
    if (!newer_over_socket) apply_message(std::move(*catalog), false);
  }
  // Counted from the arrival of the result, failed or not, so a failure also waits out the full
  // delay.
  catalog_due_ = now + catalog_refresh_delay();
}

void Actor::minute_tick() {
  // Skipped instead of replacing the running fetch; a later minute tick asks again.
  if (fetch_.busy) return;
  start_fetch(closes_paths("/closes?limit=60"));
}

asio::awaitable<void> Actor::heartbeat_tick() {
  // A heartbeat goes out only while the lane is ready and there are desired parameters to keep
  // alive.
  if (lane_.stopped || !lane_.sheet_lane_ready || lane_.desired_params.empty() || !socket_) co_return;
  (void)co_await send(protocol::HeartbeatRequest{});
}

asio::awaitable<void> Actor::housekeeping() {
  auto now = clock_.now();
  // 1. catalog
  if (!socket_) {
    // The loop drops the other reads itself when the socket is gone, but leaves the catalog
    // request to this step.
    catalog_.drop();
  } else if (!catalog_.busy && now >= catalog_due_) {
    catalog_sent_at_ = now;
    catalog_known_ = protocol_.listed_assets.has_value();
    start(catalog_, fetch_catalog(http_, http_url_), [](std::uint64_t serial, auto catalog) {
      return Event(CatalogEvent{serial, std::move(catalog)});
    });
  }
  // 2. closes that aged out
  expire_closes();
  // 3. withdraw-all waiters
  for (auto it = pending_withdraw_all_.begin(); it != pending_withdraw_all_.end();) {
    if (it->second.deadline <= now || it->second.reply.is_closed()) {
      // A waiter past its deadline and one whose receiver is gone leave the same way; erase
      // returns the next entry, so the walk stays valid.
      it->second.reply.send(util::fail("Maker acknowledgment unavailable"));
      it = pending_withdraw_all_.erase(it);
    } else {
      ++it;
    }
  }
  // 4. silence
  if (socket_ && now - protocol_.last_message_at >= kSilence) lost();
  // 5. queued requests, then due positions reads
  while (socket_ && !request_queue_.empty()) {
    // Taken off the queue before the wait, so a request whose send fails is not repeated from
    // here, and the rest stay queued in order.
    protocol::Request next = std::move(request_queue_.front());
    request_queue_.pop_front();
    auto sent = co_await send(std::move(next));
    if (!sent) break;
  }
  if (socket_) {
    // Appended before step 6, so due positions reads can join the batch of this same pass.
    for (std::string& path : protocol_.poll_positions()) read_queue_.push_back(std::move(path));
  }
  // The sends above may have taken time, and the later deadlines need the present instant.
  now = clock_.now();
  // 6. read batch
  if (!fetch_.busy && socket_ && !read_queue_.empty()) {
    std::vector<std::string> paths(std::make_move_iterator(read_queue_.begin()),
                                   std::make_move_iterator(read_queue_.end()));
    // Moving the strings out leaves their emptied elements in the queue, so it must be cleared as
    // well.
    read_queue_.clear();
    start_fetch(std::move(paths));
  }
  // 7. full-day closes
  if (window_due_ && socket_ && !fetch_.busy) {
    // Cleared only when the read really starts; while the slot is busy, for instance with the
    // batch of step 6, the flag stays set for a later pass.
    window_due_ = false;
    start_fetch(closes_paths("/closes?limit=1440"));
  }
  // 8. readiness
  if (ready_deadline_ && now >= *ready_deadline_) lost();
  // 9. assets short of an hour of closes
  if (short_closes_at_ && now >= *short_closes_at_ && !fetch_.busy) {
    // Runs once for each time it is set. Symbols with no series, or with fewer than
    // closes::kWindow closes, are asked for again; complete ones are left out.
    short_closes_at_.reset();
    std::vector<std::string> paths;
    for (const std::string& symbol : current()->symbols()) {
      const auto kept = closes_.series.find(symbol);
      if (kept == closes_.series.end() || kept->second.size() < closes::kWindow) {
        paths.push_back("/market/" + symbol + "/closes?limit=60");
      }
    }
    if (!paths.empty()) start_fetch(std::move(paths));
  }
  // 10. old attempts
  lane_.forget_old_attempts(now);
  // 11. the connection state while no connection is ready
  if ((!socket_ || !lane_.sheet_lane_ready) && !lane_.stopped) {
    publish([&](ExchangeSnapshot& s) { s.connection = waiting_state(); });
  }
  // 12. a STOP whose socket is gone or whose acknowledgment is late
  if (pending_stop_ && (!socket_ || now >= pending_stop_->deadline)) co_await finish_cancel_fallback();
  // 13. the sheet flush
  co_await flush();
}

}  // namespace exchange::real::detail

namespace exchange::real {

boost::asio::awaitable<void> run_actor(ActorSetup setup) {
  // The actor belongs to this coroutine's frame, so it lives exactly until run returns or the
  // coroutine is destroyed.
  auto actor = std::make_unique<detail::Actor>(std::move(setup));
  co_await actor->run();
}

}  // namespace exchange::real
