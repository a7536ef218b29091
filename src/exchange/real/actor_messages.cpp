/*
 * Applies decoded messages, from the socket or from HTTP reads, to a copy of the current snapshot
 * and publishes the result whole, then carries the consequences into the sheet lane, the pending
 * replies and the request and read queues. When the publish is refused because the session was
 * retired, apply_message stops before it touches the lane. Policy, risk and closes keep their own
 * refresh steps, which publish only through the same snapshot. flush() works in the other
 * direction: it brings withdrawals and risk up to date first and then builds the next outgoing
 * sheet frame from that state.
 */
#include "exchange/real/actor_loop.hpp"

namespace exchange::real::detail {

// ---------------------------------------------------------------- messages

void Actor::apply_message(protocol::wire::Decoded message, bool live) {
  const auto now = clock_.now();
  const bool is_catalog = std::holds_alternative<protocol::wire::Catalog>(message.payload);
  if (live && is_catalog) socket_catalog_at_ = now;
  // The chart series and the path are taken here because the message is moved into protocol_.apply
  // below.
  auto chart = protocol::chart_series(message);
  const std::string path = message.path.value_or("");
  // Only a live account sets these two marks. apply_fetch_result compares them with an account
  // read over HTTP to decide whether that one is outdated.
  if (const auto* account = std::get_if<protocol::wire::Account>(&message.payload); live && account) {
    socket_account_at_ = now;
    socket_account_as_of_ = account->as_of;
  }
  const auto before = current();
  ExchangeSnapshot copy = *before;
  auto outcome = protocol_.apply(std::move(message), copy);
  // The copy is dropped unpublished, so a message that failed halfway never shows.
  if (!outcome) {
    lost();
    return;
  }
  if (chart) {
    std::vector<charts::Close> series;
    series.reserve(chart->second.size());
    // The pairs hold the close first and the time second, while charts::Close takes the time
    // first.
    for (auto& [close, time] : chart->second) series.push_back(charts::Close{time, std::move(close)});
    charts::record(copy, chart->first, series);
  }
  // While the lane is stopped, a message may update other state but cannot replace the notice or
  // bring sheets back into the snapshot.
  if (lane_.stopped) {
    copy.notice = before->notice;
    copy.sheets.clear();
  }
  const bool catalog_changed = copy.catalog_assets != before->catalog_assets;
  if (catalog_changed) {
    auto& series = copy.closes.edit();
    std::erase_if(series, [&](const auto& entry) { return !copy.is_listed(entry.first); });
  }
  const bool ready = protocol_.listed_assets.has_value() && protocol_.sheet_known;
  // lane_.sheet_lane_ready still holds the value from before this message, so this fires only on
  // the change to ready. The flag must therefore be stored after this test and after the reconnect
  // reset below.
  if (ready && !lane_.sheet_lane_ready && !lane_.stopped) copy.connection = ConnectionState::connected;
  refresh(copy);
  if (!publisher_->replace(session_, copy)) return;
  if (catalog_changed) lane_.reselect(copy);
  if (outcome->sheet_loaded) {
    lane_.sheet_loaded(copy);
  }
  if (ready && !lane_.sheet_lane_ready) reconnects_ = 0;  // the connection proved itself
  lane_.sheet_lane_ready = ready;
  if (ready) ready_deadline_.reset();
  sync_sheet_policy(false);
  publish_sheet_withdrawals();
  if (outcome->withdraw_all_ack) {
    const auto found = pending_withdraw_all_.find(outcome->withdraw_all_ack->update_id);
    // An acknowledgment whose id nobody waits for is ignored; a match is answered once and then
    // erased.
    if (found != pending_withdraw_all_.end()) {
      found->second.reply.send(*outcome->withdraw_all_ack);
      pending_withdraw_all_.erase(found);
    }
  }
  for (auto& request : outcome->requests) request_queue_.push_back(std::move(request));
  for (auto& read : outcome->reads) read_queue_.push_back(std::move(read));

  if (const auto* accepted = std::get_if<protocol::SheetAcceptedEffect>(&outcome->effect)) {
    lane_.accepted(accepted->update_id, *current());
    publish_sheet_withdrawals();
    if (pending_stop_ && pending_stop_->update_id == accepted->update_id) {
      // The stop is moved out and its slot cleared before the publish and the reply, so it cannot
      // be answered twice.
      PendingStop stop = std::move(*pending_stop_);
      pending_stop_.reset();
      publish_cancel_result(util::Status{}, false);
      stop.reply.send(util::Status{});
    }
  } else if (const auto* refused = std::get_if<protocol::SheetRefusedEffect>(&outcome->effect)) {
    lane_.rejected(refused->update_id, refused->asset, refused->kind, *current());
    if (pending_stop_ && pending_stop_->update_id == refused->update_id) {
      // The notice is published after lost(), so it stands whatever lost() itself writes.
      lost();
      publish([](ExchangeSnapshot& s) { s.notice = std::string(kStopRejectedNotice); });
    }
  } else if (const auto* closes = std::get_if<protocol::ClosesEffect>(&outcome->effect)) {
    // A full-day read gives the ticker reference; any other closes give the realized vol.
    publish([&](ExchangeSnapshot& s) {
      closes_.handle(s, closes->asset, closes->closes, path, wall_clock_, now);
    });
  }
}

// A credential refusal discards the rest of the batch, including messages already read. Otherwise
// failures are handled before messages, so the good reads are applied on top of what the failures
// cleared.
void Actor::apply_fetch_result(FetchResult result) {
  if (result.credential) {
    terminal(*result.credential);
    return;
  }
  for (const std::string& path : result.failed_paths) {
    if (path.ends_with("?limit=1440")) {
      if (const auto asset = protocol::closes_asset(path)) {
        publish([&](ExchangeSnapshot& s) { s.ticker_references.erase(*asset); });
      }
    }
    if (protocol_.positions_batch && protocol_.positions_batch->path == path) {
      protocol_.positions_failed();
    }
  }
  // A failed hour of closes forgets the asset's realized vol unless one was computed since.
  for (const auto& [asset, started] : result.closes_failures) {
    const auto computed = closes_.computed_at.find(asset);
    // With a read started at second 5, a vol computed at second 7 stays, while one computed at
    // second 3, or exactly at 5, is dropped.
    if (computed == closes_.computed_at.end() || computed->second <= started) {
      invalidate_closes(asset);
    }
  }
  for (auto& [message, started] : result.messages) {
    if (const auto* account = std::get_if<protocol::wire::Account>(&message.payload)) {
      // Both tests must hold for the read to be skipped. If it started at second 5 and the socket
      // delivered an account at second 6 with as_of 100, a read with as_of 90 or 100 is skipped
      // and one with 101 is applied.
      if (socket_account_at_ && *socket_account_at_ >= started &&
          account->as_of <= socket_account_as_of_) {
        continue;
      }
    }
    apply_message(std::move(message), false);
  }
}

// ---------------------------------------------------------------- the user's withdrawals

void Actor::sync_sheet_policy(bool pushed) {
  if (!sheet_policy_) return;
  const auto read = withdrawal::read(*sheet_policy_, key_.account_id, protocol_.account_id);
  if (lane_.apply_withdrawals(read, pushed)) publish_sheet_withdrawals();
}

void Actor::publish_sheet_withdrawals() {
  const auto published = current();
  auto statuses = lane_.withdrawal_statuses(*published);
  // This runs after each applied message, so equal statuses return without waking subscribers.
  if (statuses == published->sheet_withdrawals) return;
  publish([&](ExchangeSnapshot& s) { s.sheet_withdrawals = std::move(statuses); });
}

// ---------------------------------------------------------------- recent closes

void Actor::expire_closes() {
  const auto now = clock_.now();
  for (const std::string& asset : closes_.stale(wall_clock_, closes::system_seconds(), now)) {
    invalidate_closes(asset);
  }
}

void Actor::invalidate_closes(const std::string& asset) {
  publish([&](ExchangeSnapshot& s) { closes_.invalidate(s, asset); });
}

// ---------------------------------------------------------------- maker risk

risk::PolicyLookup Actor::risk_policy() const {
  if (!risk_policy_) return risk::PolicyLookup::none();
  return risk::lookup(*risk_policy_, key_.account_id, protocol_.account_id);
}

// Risk is refreshed first and a failed refresh refuses the update. The snapshot is read only
// afterwards, because the refresh may have published a new ledger.
util::Status Actor::risk_admit(const PartialSheetUpdate& update) {
  auto refreshed = refresh_risk(false);
  if (!refreshed) return refreshed;
  const auto published = current();
  return risk::admit(risk_policy(), update, lane_.desired_params, published->maker_ledger->paused);
}

bool Actor::risk_quote_ok(const AssetParams& params) const {
  return risk::quote_ok(risk_policy(), params);
}

std::uint64_t Actor::risk_size(const std::string& asset, std::uint64_t size) const {
  const auto published = current();
  return risk::size(published->maker_ledger->paused, published->maker_risk, asset, size);
}

// Recomputes the ledger and view from the snapshot and the lane's parameters. Without a policy
// source, or when the result is quiet, it succeeds and publishes nothing. The new generation is
// kept even when an error is returned.
util::Status Actor::refresh_risk(bool recheck) {
  const risk::PolicyLookup policy = risk_policy();
  if (policy.kind == risk::PolicyLookup::Kind::no_source) return {};
  const auto published = current();
  // Passed below as null when no sheet is in flight, which keeps that case apart from a sheet in
  // flight with an empty set.
  const std::set<std::string> in_flight = lane_.in_flight_assets();
  const auto now = clock_.now();
  risk::Refresh out = risk::refresh(risk::RefreshInput{
      policy, recheck, *published, *published->maker_ledger, published->maker_risk,
      lane_.desired_params, lane_.acknowledged_params, lane_.in_flight_sheet ? &in_flight : nullptr,
      risk_generation_, now});
  if (out.quiet) return {};
  risk_generation_ = out.risk_generation;
  if (out.error) return util::fail(*out.error);
  for (const std::string& asset : out.toggled) {
    std::uint64_t& generation = lane_.asset_generations[asset];
    // The count stays at its maximum instead of wrapping to 0.
    if (generation < std::numeric_limits<std::uint64_t>::max()) ++generation;
    lane_.sheet_retries.erase(asset);
    lane_.confirmed_removals.erase(asset);
  }
  const bool failed_before = published->maker_ledger->checkpoint_failed;
  publish([&](ExchangeSnapshot& s) {
    // The new ledger replaces the old one whole, so this flag is carried over by hand; an earlier
    // failed checkpoint would otherwise be forgotten.
    const bool keep_failed = s.maker_ledger->checkpoint_failed;
    s.maker_ledger.edit() = out.ledger;
    s.maker_ledger.edit().checkpoint_failed = keep_failed;
    s.maker_risk = out.view;
    if (risk::persist_due(out, failed_before, now, persist_at_)) {
      persist_at_ = now + risk::kPersistRetry;
      protocol_.persist(s);
    }
    // Read after the persist step, so a failure recorded there takes effect in this same publish:
    // the hold changes `out`, and its paused state and view are copied a second time.
    const bool failed = s.maker_ledger->checkpoint_failed;
    if (failed) {
      risk::hold_after_checkpoint(out, failed);
      s.maker_ledger.edit().paused = out.ledger.paused;
      s.maker_risk = out.view;
    }
  });
  return {};
}

// A recheck that failed asks for fresh inputs (inventory, fill history, closes), at most once in
// 5 s and only on an open connection; paths already queued are not queued twice.
void Actor::request_risk_reads() {
  const auto now = clock_.now();
  if (!socket_ || now < risk_reads_at_) return;
  risk_reads_at_ = now + kRiskReadsGap;
  ExchangeSnapshot copy = *current();
  for (std::string& path : protocol_.refresh_risk_reads(copy)) {
    if (std::find(read_queue_.begin(), read_queue_.end(), path) == read_queue_.end()) {
      read_queue_.push_back(std::move(path));
    }
  }
  refresh(copy);
  publisher_->replace(session_, std::move(copy));
}

// ---------------------------------------------------------------- the sheet flush

asio::awaitable<void> Actor::flush() {
  sync_sheet_policy(false);
  lane_.poll_sheet_read();
  if (fallback_withdraw_all()) co_return;
  (void)refresh_risk(false);  // its sentence only matters to an admission or a recheck
  const auto now = clock_.now();
  if (!lane_.sheet_lane_ready || !socket_ || now < lane_.next_flush_at) co_return;
  if (lane_.in_flight_sheet) {
    // Each case ends the call, so no new frame is built while one is outstanding. An overdue
    // withdrawal is only marked failed and the connection stays; an overdue drop gives the
    // connection up.
    switch (lane_.overdue(now)) {
      case SheetLane::Overdue::waiting:
        co_return;
      case SheetLane::Overdue::withdrawal: {
        const std::uint64_t id = *lane_.in_flight_sheet;
        protocol_.in_flight.erase(id);
        lane_.fail_human_removal(id);
        publish_sheet_withdrawals();
        co_return;
      }
      case SheetLane::Overdue::drop:
        lost();
        co_return;
    }
  }
  auto frame = lane_.build_frame(*current(), now);
  if (!frame) co_return;
  update_id_ = protocol::take_id();
  // Set before the send suspends, so a failed send waits its turn too. A gap of 125 ms means at
  // most 8 frames a second from here.
  lane_.next_flush_at = now + 125ms;
  auto request = protocol::update(update_id_, 12, frame->updates);
  for (protocol::Asset& asset : request.assets) asset.withdraw = frame->excluded.contains(asset.symbol);
  auto sent = co_await send(std::move(request));
  if (!sent) co_return;
  // Recorded only once the send succeeded, with the time read again because the send may have
  // taken a while.
  lane_.record_attempt(update_id_, std::move(*frame), clock_.now());
}

}  // namespace exchange::real::detail
