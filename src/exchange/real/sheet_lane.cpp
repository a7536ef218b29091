/*
 * Keeps the wanted quotes per asset beside those the exchange has acknowledged, and works out the
 * next sheet message from the difference. Commands, withdrawals and risk hooks change the wanted
 * side and raise an asset's generation; build_frame turns the gap into a frame, record_attempt
 * stores it under its id, and accepted or rejected settles it by that id. Generations tie an
 * answer or a retry limit to the intent it was sent for, so a newer intent is not judged by an
 * older answer. While sheet reads are running, quotes wait and only removals are built.
 */
#include "exchange/real/sheet_lane.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "exchange/protocol/sheet_update.hpp"

namespace exchange::real {
namespace {

// One to 32 characters, capital letters and digits, starting with a letter: "A1" passes, "1A" and
// "a1" do not.
bool symbol_ok(const std::string& symbol) {
  if (symbol.empty() || symbol.size() > 32 || symbol[0] < 'A' || symbol[0] > 'Z') return false;
  return std::all_of(symbol.begin(), symbol.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

bool listed_row(const ExchangeSnapshot& snapshot, const std::string& symbol) {
  return std::any_of(snapshot.sheets.begin(), snapshot.sheets.end(),
                     [&](const Sheet& row) { return row.symbol == symbol; });
}

}  // namespace

// An asset never raised reads as 0, without creating an entry in the map.
std::uint64_t SheetLane::generation(const std::string& asset) const {
  const auto found = asset_generations.find(asset);
  return found == asset_generations.end() ? 0 : found->second;
}

// The counter stays at its maximum instead of wrapping to 0, because a wrapped value could match
// one recorded in an old attempt or retry.
void SheetLane::raise(const std::string& asset) {
  auto& counter = asset_generations[asset];
  if (counter < std::numeric_limits<std::uint64_t>::max()) ++counter;
}

// The count and the deadline move on even when no request hook is set, so poll_sheet_read still
// reaches its limit and ends the sequence.
void SheetLane::queue_sheet_read() {
  if (queue_sheet_read_request) queue_sheet_read_request();
  ++sheet_reads_sent;
  sheet_read_deadline = clock_->now() + kSheetReadSpacing;
}

void SheetLane::start_sheet_read() {
  sheet_read_active = true;
  sheet_reads_sent = 0;
  queue_sheet_read();
}

void SheetLane::stop_sheet_read() {
  if (drop_sheet_reads) drop_sheet_reads();
  sheet_read_active = false;
  sheet_read_deadline.reset();
  sheet_reads_sent = 0;
}

// ---- commands

util::Status SheetLane::select_assets(std::vector<std::string> symbols,
                                      const ExchangeSnapshot& snapshot) {
  // Checked before anything is changed, so a refused list leaves the previous selection in force.
  if (!std::all_of(symbols.begin(), symbols.end(), symbol_ok)) return util::fail("Unknown quote asset");
  const std::set<std::string> requested(symbols.begin(), symbols.end());
  requested_assets = std::move(symbols);
  const std::set<std::string> old = deselected_assets;
  // Only assets the lane wants or has acknowledged can be deselected; one found in neither map has
  // nothing to remove and is left out.
  std::set<std::string> fresh;
  for (const auto* sheet : {&desired_params, &acknowledged_params}) {
    for (const auto& [asset, params] : *sheet) {
      if (!requested.contains(asset) || !snapshot.is_listed(asset)) fresh.insert(asset);
    }
  }
  // Assets that entered or left the deselected set: with old {A, B} and fresh {B, C} this gives A
  // and C. B keeps its generation, its confirmation and its retry state, so repeating a selection
  // does not restart its removal.
  std::set<std::string> changed;
  std::set_symmetric_difference(old.begin(), old.end(), fresh.begin(), fresh.end(),
                                std::inserter(changed, changed.end()));
  for (const std::string& asset : changed) {
    raise(asset);
    confirmed_removals.erase(asset);
    sheet_retries.erase(asset);
  }
  deselected_assets = std::move(fresh);
  // The parameters are dropped, not parked: an asset selected again later needs a first update
  // with all its parameters.
  std::erase_if(desired_params, [&](const auto& entry) {
    return withdrawn_assets.contains(entry.first) || deselected_assets.contains(entry.first);
  });
  const auto& paused = snapshot.maker_ledger->paused;
  // A confirmation holds only while the asset stays deselected or paused. Kept longer, it would
  // make build_frame skip the removal the next time the asset is excluded.
  std::erase_if(confirmed_removals, [&](const std::string& asset) {
    return !deselected_assets.contains(asset) && !paused.contains(asset);
  });
  return {};
}

util::Status SheetLane::update(PartialSheetUpdate u, const ExchangeSnapshot& snapshot) {
  // The task has read the withdrawal policy again just before.
  const std::string& a = u.symbol;
  // An unknown withdrawal state refuses every asset, since the lane cannot tell whether the user
  // has withdrawn this one.
  if (!withdrawal_state_known || withdrawn_assets.contains(a)) {
    return util::fail("Asset withdrawn by you or withdrawal state unavailable");
  }
  if (deselected_assets.contains(a)) return util::fail("Asset is not selected for quoting");
  if (stopped) return util::fail("Sheet updates disabled while STOP is active");
  if (!snapshot.is_listed(a)) return util::fail(a + " is not listed in the current exchange catalog");
  // Each volatility must be finite and above zero, whereas an edge of exactly zero is accepted
  // below.
  const bool bad_vol = u.vol && std::any_of(u.vol->begin(), u.vol->end(),
                                            [](double v) { return !std::isfinite(v) || !(v > 0); });
  const bool bad_edge = u.edge && (!std::isfinite(*u.edge) || *u.edge < 0);
  const bool bad_size = u.max_size && *u.max_size == 0;
  if (bad_vol || bad_edge || bad_size) return util::fail("Invalid sheet asset or parameters");
  if (u.reason && !protocol::sheet_reason(*u.reason)) {
    return util::fail("Sheet reason exceeds 140 characters");
  }
  // Risk admission comes after the plain checks and before any change to the wanted quotes; its
  // own error goes back to the caller.
  if (risk_admit) {
    auto admitted = risk_admit(u);
    if (!admitted) return admitted;
  }
  // One reason serves the whole lane: build_frame puts it on every quote update it makes, and an
  // update without a reason clears the earlier one.
  sheet_reason = u.reason;
  const auto found = desired_params.find(a);
  if (found != desired_params.end()) {
    // Fields left out keep their wanted value: with edge 5 and size 100 stored, an update of size
    // 50 alone gives edge 5 and size 50.
    AssetParams next = found->second;
    if (u.vol) next.vol = *u.vol;
    if (u.edge) next.edge = *u.edge;
    if (u.max_size) next.max_size = *u.max_size;
    if (next == found->second) {
      // The same parameters asked for again after the lane gave up on them (a refusal, or
      // retries used up) are a new try: a new generation is sent once. Otherwise the caller would
      // be told its update was taken while it stays held back for good.
      const auto retry = sheet_retries.find(a);
      const bool given_up = retry != sheet_retries.end() && retry->second.exhausted &&
                            retry->second.generation == generation(a);
      if (given_up) raise(a);
      return {};
    }
    found->second = next;
    raise(a);
    return {};
  }
  // There is no earlier value to fill a gap from, so a partial first update cannot form a quote.
  if (!u.vol || !u.edge || !u.max_size) return util::fail("First asset update needs all parameters");
  desired_params.emplace(a, AssetParams{a, *u.vol, *u.edge, *u.max_size});
  raise(a);
  return {};
}

// The wanted quotes survive for resume, but build_frame admits none of them while stopped;
// removals can still go out. With the attempts cleared, late answers to them find no entry and are
// ignored.
void SheetLane::stop() {
  stopped = true;
  acknowledged_params.clear();
  confirmed_removals.clear();
  in_flight_sheet.reset();
  sheet_attempts.clear();
}

// With nothing acknowledged, the next frame sends each admitted quote with all its fields, and
// cleared retries mean no earlier refusal delays it.
void SheetLane::resume() {
  stopped = false;
  acknowledged_params.clear();
  confirmed_removals.clear();
  sheet_attempts.clear();
  sheet_retries.clear();
  in_flight_sheet.reset();
}

// ---- the connection

void SheetLane::connection_opened() {
  acknowledged_params.clear();
  confirmed_removals.clear();
}

// Everything learned from this connection is dropped, while wanted quotes, selections,
// withdrawals, generations and pending removals carry over to the next one.
void SheetLane::connection_lost() {
  stop_sheet_read();
  acknowledged_params.clear();
  confirmed_removals.clear();
  sheet_lane_ready = false;
  sheet_attempts.clear();
  in_flight_sheet.reset();
  sheet_retries.clear();
}

// An answer that arrives after its attempt is forgotten has no effect in accepted or rejected.
void SheetLane::forget_old_attempts(Instant now) {
  std::erase_if(sheet_attempts,
                [&](const auto& entry) { return now - entry.second.sent_at >= kAttemptLifetime; });
}

// ---- answers

void SheetLane::reselect(const ExchangeSnapshot& snapshot) {
  // Until a selection has been made, every symbol of the snapshot counts as requested.
  std::vector<std::string> symbols = requested_assets ? *requested_assets : snapshot.symbols();
  (void)select_assets(std::move(symbols), snapshot);
}

// The loaded rows replace the lane's own idea of the sheet, so pending removals are no longer
// needed: build_frame sees from the rows what is still there. The selection is worked out last
// because it reads the acknowledged quotes filled in here.
void SheetLane::sheet_loaded(const ExchangeSnapshot& snapshot) {
  stop_sheet_read();
  pending_removals.clear();
  acknowledged_params.clear();
  for (const Sheet& row : snapshot.sheets) {
    acknowledged_params[row.symbol] = AssetParams{row.symbol, row.vol, row.edge, row.size};
  }
  reselect(snapshot);
}

void SheetLane::accepted(std::uint64_t id, const ExchangeSnapshot& snapshot) {
  const auto found = sheet_attempts.find(id);
  if (found == sheet_attempts.end() || found->second.settled) return;
  SheetAttempt& attempt = found->second;
  // The attempt holds the complete sheet expected after the frame, not just its changes, so it
  // replaces the acknowledged quotes as a whole.
  acknowledged_params = attempt.params;
  for (const PartialSheetUpdate& u : attempt.updates) {
    const std::string& a = u.symbol;
    // A removal is confirmed only if the asset is still excluded and its generation has not moved
    // since sending. If it left at generation 3 and the counter now reads 4, the answer belongs to
    // an older intent and confirms nothing.
    if (!attempt.params.contains(a) && (withdrawn_assets.contains(a) || deselected_assets.contains(a) ||
                                        snapshot.maker_ledger->paused.contains(a))) {
      const auto recorded = attempt.generations.find(a);
      const auto now = asset_generations.find(a);
      const bool both_absent = recorded == attempt.generations.end() && now == asset_generations.end();
      const bool equal = recorded != attempt.generations.end() && now != asset_generations.end() &&
                         recorded->second == now->second;
      // A counter never raised reads 0 on both sides.
      const bool zero = recorded != attempt.generations.end() && recorded->second == 0 &&
                        now == asset_generations.end();
      if (both_absent || equal || zero) {
        confirmed_removals.insert(a);
        pending_removals.erase(a);
      }
    }
    sheet_retries.erase(a);
  }
  attempt.settled = true;
  attempt.accepted = true;
  if (in_flight_sheet == id) in_flight_sheet.reset();
  if (sheet_read_active && pending_removals.empty()) stop_sheet_read();
}

void SheetLane::rejected(std::uint64_t id, const std::optional<std::string>& asset,
                         protocol::wire::ApiErrorKind kind, const ExchangeSnapshot& snapshot) {
  const auto found = sheet_attempts.find(id);
  // Only acceptance closes an attempt to refusals, so several refusals naming different assets of
  // one frame are each handled.
  if (found == sheet_attempts.end() || found->second.accepted) return;
  SheetAttempt& attempt = found->second;
  // An updated asset missing from the attempt's parameters is one the frame was removing.
  std::vector<std::string> removed;
  for (const PartialSheetUpdate& u : attempt.updates) {
    if (!attempt.params.contains(u.symbol)) removed.push_back(u.symbol);
  }
  const bool all_removed_listed = std::all_of(
      removed.begin(), removed.end(), [&](const std::string& a) { return snapshot.is_listed(a); });
  attempt.settled = true;
  const bool any_withdrawn = std::any_of(attempt.updates.begin(), attempt.updates.end(),
                                         [&](const auto& u) { return withdrawn_assets.contains(u.symbol); });
  std::vector<std::pair<std::string, std::uint64_t>> retry;
  for (const PartialSheetUpdate& u : attempt.updates) {
    // A refusal that names no asset, or hits a frame touching a withdrawn asset, counts against
    // every asset in it. The insert below keeps a repeated refusal from counting twice.
    if (any_withdrawn || !asset || *asset == u.symbol) {
      if (attempt.rejected.insert(u.symbol).second) {
        retry.emplace_back(u.symbol, attempt.generations[u.symbol]);
      }
    }
  }
  if (in_flight_sheet == id) in_flight_sheet.reset();
  const auto now = clock_->now();
  for (const auto& [a, gen] : retry) {
    const auto previous = sheet_retries.find(a);
    // Refusals add up only within one generation; a newer one starts again at 1.
    const std::uint32_t count =
        previous != sheet_retries.end() && previous->second.generation == gen ? previous->second.count + 1 : 1;
    const bool immediate = kind == protocol::wire::ApiErrorKind::validation && all_removed_listed;
    // The wait doubles from 1 to 2, 4 and at most 8 seconds. The fourth refusal also marks the
    // asset exhausted, as does a first validation refusal when all removed assets are listed,
    // since sending the same content again would not help.
    const auto delay =
        immediate ? std::chrono::seconds(0) : std::chrono::seconds(1 << std::min<std::uint32_t>(count - 1, 3));
    sheet_retries[a] = SheetRetry{now + delay, gen, count, count >= 4 || immediate};
  }
  // One unlisted removal makes all removals of the frame pending, and the sheet is read to learn
  // what is really there.
  if (!all_removed_listed) {
    pending_removals.insert(removed.begin(), removed.end());
    if (!sheet_read_active) start_sheet_read();
  }
}

// ---- the user's withdrawals

bool SheetLane::apply_withdrawals(const withdrawal::Read& read, bool pushed) {
  switch (read.kind) {
    case withdrawal::Read::Kind::no_source:
      return false;
    // The last known withdrawals are kept, but update and build_frame let no quote through until a
    // clean read.
    case withdrawal::Read::Kind::unknown:
      withdrawal_state_known = false;
      return false;
    case withdrawal::Read::Kind::read:
      break;
  }
  withdrawal_state_known = read.clean;
  // The comparison needs the old set, so it must run before withdrawn_assets is replaced below.
  for (const std::string& asset : withdrawal::changed(withdrawn_assets, read.assets)) {
    raise(asset);
    confirmed_removals.erase(asset);
    sheet_retries.erase(asset);
  }
  // A pushed read gives every withdrawn asset fresh tries, even those whose state did not change.
  if (pushed) {
    if (sheet_read_active) queue_sheet_read();
    for (const std::string& asset : read.assets) sheet_retries.erase(asset);
  }
  withdrawn_assets = read.assets;
  std::erase_if(desired_params,
                [&](const auto& entry) { return withdrawn_assets.contains(entry.first); });
  return true;
}

std::set<std::string> SheetLane::in_flight_assets() const {
  std::set<std::string> out;
  if (!in_flight_sheet) return out;
  const auto attempt = sheet_attempts.find(*in_flight_sheet);
  if (attempt == sheet_attempts.end()) return out;
  for (const auto& [asset, params] : attempt->second.params) out.insert(asset);
  // Removed assets appear only among the updates, so the parameters alone would miss them.
  for (const PartialSheetUpdate& u : attempt->second.updates) out.insert(u.symbol);
  return out;
}

std::map<std::string, SheetWithdrawalStatus> SheetLane::withdrawal_statuses(
    const ExchangeSnapshot& snapshot) const {
  std::set<std::string> exhausted;
  for (const std::string& asset : withdrawn_assets) {
    const auto retry = sheet_retries.find(asset);
    if (retry != sheet_retries.end() && retry->second.exhausted) exhausted.insert(asset);
  }
  const std::set<std::string> in_flight = in_flight_assets();
  return withdrawal::statuses(withdrawal::StatusInput{
      withdrawn_assets, pending_removals, exhausted, acknowledged_params, snapshot.sheets,
      in_flight, sheet_read_active, sheet_lane_ready});
}

// ---- the flush

void SheetLane::poll_sheet_read() {
  if (!sheet_read_active || !sheet_read_deadline || clock_->now() < *sheet_read_deadline) return;
  // After the last permitted read one more spacing passes before the lane gives up, leaving that
  // read time to be answered.
  if (sheet_reads_sent >= kSheetReads) {
    stop_sheet_read();
    return;
  }
  queue_sheet_read();
}

// Having nothing in flight also reads as waiting. Withdrawal is judged by the current set, so an
// asset withdrawn after the frame was sent counts too.
SheetLane::Overdue SheetLane::overdue(Instant now) const {
  const auto found = in_flight_sheet ? sheet_attempts.find(*in_flight_sheet) : sheet_attempts.end();
  if (found == sheet_attempts.end() || now - found->second.sent_at < kOverdue) return Overdue::waiting;
  const bool withdrawal = std::any_of(found->second.updates.begin(), found->second.updates.end(),
                                      [&](const auto& u) { return withdrawn_assets.contains(u.symbol); });
  return withdrawal ? Overdue::withdrawal : Overdue::drop;
}

// The removal is marked exhausted at the current generation, so build_frame does not resend it
// until the generation rises or the retry entry is erased. Settling the attempt makes a late
// acceptance ineffective; the sheet read finds out the outcome instead.
void SheetLane::fail_human_removal(std::uint64_t id) {
  const auto found = sheet_attempts.find(id);
  if (found != sheet_attempts.end()) {
    SheetAttempt& attempt = found->second;
    attempt.settled = true;
    for (const PartialSheetUpdate& u : attempt.updates) {
      if (!withdrawn_assets.contains(u.symbol)) continue;
      pending_removals.insert(u.symbol);
      if (!attempt.params.contains(u.symbol)) {
        sheet_retries[u.symbol] = SheetRetry{clock_->now(), generation(u.symbol), 4, true};
      }
    }
  }
  in_flight_sheet.reset();
  if (!sheet_read_active) start_sheet_read();
}

// The time limit applies to any generation, the exhausted mark only to its own: exhausted at 3, an
// asset raised to 4 may go once not_before has passed.
bool SheetLane::held_back(const std::string& asset, Instant now) const {
  const auto retry = sheet_retries.find(asset);
  if (retry == sheet_retries.end()) return false;
  return now < retry->second.not_before ||
         (retry->second.exhausted && retry->second.generation == generation(asset));
}

std::optional<SheetFrame> SheetLane::build_frame(const ExchangeSnapshot& snapshot, Instant now) const {
  SheetFrame frame;
  frame.base = acknowledged_params;
  // Maker risk caps each size and keeps out quotes that break its constraints.
  std::map<std::string, AssetParams> admitted;
  if (!sheet_read_active && !stopped && withdrawal_state_known) {
    for (const auto& [a, wanted] : desired_params) {
      if (withdrawn_assets.contains(a) || !snapshot.is_listed(a)) continue;
      if (risk_quote_ok && !risk_quote_ok(wanted)) continue;
      AssetParams p = wanted;
      if (risk_size) p.max_size = risk_size(a, p.max_size);
      if (p.max_size == 0) continue;
      admitted.emplace(a, std::move(p));
    }
  }
  frame.excluded = deselected_assets;
  frame.excluded.insert(snapshot.maker_ledger->paused.begin(), snapshot.maker_ledger->paused.end());
  frame.excluded.insert(withdrawn_assets.begin(), withdrawn_assets.end());
  // A wanted quote that breaks the risk rules is not merely withheld: excluding it also removes it
  // if it is already on the sheet.
  if (risk_quote_ok) {
    for (const auto& [a, p] : desired_params) {
      if (!risk_quote_ok(p)) frame.excluded.insert(a);
    }
  }
  for (const auto& [a, p] : acknowledged_params) {
    if (!snapshot.is_listed(a)) frame.excluded.insert(a);
  }
  for (const Sheet& row : snapshot.sheets) {
    if (!snapshot.is_listed(row.symbol)) frame.excluded.insert(row.symbol);
  }
  for (const auto& [a, p] : admitted) {
    if (held_back(a, now)) continue;
    PartialSheetUpdate u;
    u.symbol = a;
    const auto known = acknowledged_params.find(a);
    if (known == acknowledged_params.end()) {
      u.vol = p.vol;
      u.edge = p.edge;
      u.max_size = p.max_size;
    } else {
      // Only differing fields are sent: edge 5 and size 100 acknowledged against edge 5 and size
      // 50 wanted sends the size alone.
      const AssetParams& q = known->second;
      bool vol_differs = false;
      for (std::size_t i = 0; i < p.vol.size(); ++i) vol_differs |= !(p.vol[i] == q.vol[i]);
      if (vol_differs) u.vol = p.vol;
      if (!(p.edge == q.edge)) u.edge = p.edge;
      if (p.max_size != q.max_size) u.max_size = p.max_size;
      if (!u.vol && !u.edge && !u.max_size) continue;
    }
    u.reason = sheet_reason;
    frame.updates.push_back(std::move(u));
    // The base takes the full parameters even for a partial update, because accepted adopts it as
    // the acknowledged sheet.
    frame.base[a] = p;
    frame.generations[a] = generation(a);
  }
  std::vector<std::string> removals;
  for (const std::string& a : frame.excluded) {
    if (confirmed_removals.contains(a) || held_back(a, now)) continue;
    // A removal needs a sign that the asset may still be on the sheet: a pending removal, an
    // acknowledged quote or a snapshot row.
    if (pending_removals.contains(a) || acknowledged_params.contains(a) || listed_row(snapshot, a)) {
      removals.push_back(a);
    }
  }
  if (!removals.empty()) {
    // Removals go first, alone.
    frame.updates.clear();
    frame.generations.clear();
    frame.base = acknowledged_params;
    // An update with a symbol and no parameters is a removal; erasing it from the base is how
    // accepted and rejected recognise it later.
    for (const std::string& a : removals) {
      PartialSheetUpdate u;
      u.symbol = a;
      frame.updates.push_back(std::move(u));
      frame.base.erase(a);
      frame.generations[a] = generation(a);
    }
  }
  if (frame.updates.empty()) return std::nullopt;
  return frame;
}

// The newest attempt becomes the one in flight; earlier ones stay stored, so their answers can
// still be matched by id.
void SheetLane::record_attempt(std::uint64_t id, SheetFrame frame, Instant now) {
  sheet_attempts[id] = SheetAttempt{std::move(frame.updates), std::move(frame.base),
                                    std::move(frame.generations), {}, now, false, false};
  in_flight_sheet = id;
}

bool SheetLane::everything_withdrawn(const ExchangeSnapshot& snapshot) const {
  for (const auto* sheet : {&desired_params, &acknowledged_params}) {
    for (const auto& [a, p] : *sheet) {
      if (!withdrawn_assets.contains(a)) return false;
    }
  }
  // With no withdrawals and both maps empty, an empty sheet also counts as everything withdrawn.
  if (withdrawn_assets.empty()) return snapshot.sheets.empty();
  return std::all_of(snapshot.sheets.begin(), snapshot.sheets.end(),
                     [&](const Sheet& row) { return withdrawn_assets.contains(row.symbol); });
}

// Unlike held_back, this counts an exhausted entry whatever its generation.
bool SheetLane::withdrawal_exhausted() const {
  for (const std::string& a : withdrawn_assets) {
    const auto retry = sheet_retries.find(a);
    if (retry != sheet_retries.end() && retry->second.exhausted) return true;
  }
  return false;
}

}  // namespace exchange::real
