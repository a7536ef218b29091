/*
 * Folds one typed change into the exchange snapshot and answers with the effect for the connection
 * task. The dispatcher moves the change's fields into a helper per kind, and only the two sheet
 * answers yield an effect other than NoEffect. Price changes also raise the terminal's revision,
 * but only when a value really differs. The remaining helpers format contract text and read the
 * wall clock.
 */
#include "exchange/protocol/change.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "assets/short_name.hpp"

namespace exchange::protocol {
namespace {

std::string_view kind_text(wire::ApiErrorKind kind) {
  switch (kind) {
    case wire::ApiErrorKind::rate_limited:
      return "rate_limited";
    case wire::ApiErrorKind::validation:
      return "validation";
    case wire::ApiErrorKind::price_unavailable:
      return "price_unavailable";
    case wire::ApiErrorKind::intent_unclear:
      return "Intent unclear. Rephrase your request.";
    case wire::ApiErrorKind::intent_unavailable:
      return "Intent service unavailable. Try again later.";
  }
  return {};
}

// The whole part grouped in threes from the right; a fraction after a point kept unchanged.
std::string grouped(std::string_view strike) {
  const std::size_t point = strike.find('.');
  const std::string_view whole = strike.substr(0, point);
  std::string out;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    // A comma goes before a digit when the digits left, itself included, are a multiple of three:
    // in 65000 that holds at index 2 (5 - 2 = 3), giving 65,000. The test on `i` prevents a
    // leading comma.
    if (i > 0 && (whole.size() - i) % 3 == 0) out += ',';
    out += whole[i];
  }
  if (point != std::string_view::npos && point + 1 < strike.size()) {
    out += '.';
    out += strike.substr(point + 1);
  }
  return out;
}

void apply_price(PriceChange change, ExchangeSnapshot& snapshot, std::uint64_t now_ms) {
  const auto row = std::find_if(snapshot.prices.begin(), snapshot.prices.end(),
                                [&](const Price& p) { return p.symbol == change.symbol; });
  // Compared before the new price is stored, since afterwards old and new would be equal. The time
  // below is refreshed even when the price repeats.
  if (row == snapshot.prices.end() || row->price != change.price) {
    snapshot.maker_terminal.raise_revision();
  }
  snapshot.price_updated_at[change.symbol] = now_ms;
  if (row == snapshot.prices.end()) {
    snapshot.prices.push_back(Price{std::move(change.symbol), std::move(change.price)});
  } else if (row->price != change.price) {
    row->price = std::move(change.price);
  }
}

void apply_fill(FillChange change, ExchangeSnapshot& snapshot) {
  auto& fills = snapshot.fills.edit();
  // Dropping the row with this id first lets the same fill be applied again without showing twice.
  std::erase_if(fills, [&](const Fill& row) { return row.id == change.display_id; });
  fills.insert(fills.begin(),
               Fill{change.display_id, contract_line(change.contract), change.size,
                    std::move(change.price), std::move(change.fee), std::move(change.role)});
}

void apply_sheets(const SheetsChange& change, ExchangeSnapshot& snapshot) {
  std::vector<Sheet> rows;
  for (const Asset& asset : change.assets) {
    // A sheet row needs grid, edge and size; an asset lacking one of them gets no row.
    if (!asset.vol || !asset.edge || !asset.max_size) continue;
    Sheet row{asset.symbol, *asset.vol, *asset.edge, *asset.max_size, std::nullopt};
    const auto realized =
        std::find_if(snapshot.realized_vol.begin(), snapshot.realized_vol.end(),
                     [&](const RealizedVol& r) { return r.symbol == asset.symbol; });
    if (realized != snapshot.realized_vol.end()) row.realized_vol = realized->value;
    rows.push_back(std::move(row));
  }
  snapshot.sheets = std::move(rows);
}

}  // namespace

std::string contract_line(const wire::ContractDisplay& contract) {
  std::string expiry = contract.expiry;
  // In a time such as 14:05:00 after a `T` at index 10, characters 11 to 15 are 14:05. More than
  // 15 characters guarantees index 15 exists; other text is shown unchanged.
  if (expiry.size() > 15 && expiry[10] == 'T') expiry = expiry.substr(11, 5) + " UTC";
  return assets::short_name(contract.asset) + (contract.below ? " ≤ " : " ≥ ") +
         grouped(contract.strike) + " at " + expiry;
}

void status(ExchangeSnapshot& snapshot, std::uint64_t update_id, std::optional<std::string> asset,
            std::string text) {
  auto& lines = snapshot.sheet_status.edit();
  lines.insert(lines.begin(), SheetStatus{update_id, std::move(asset), std::move(text)});
  if (lines.size() > ExchangeSnapshot::kMaxSheetStatus)
    lines.resize(ExchangeSnapshot::kMaxSheetStatus);
}

Effect apply(Change change, ExchangeSnapshot& snapshot, std::uint64_t now_ms) {
  return std::visit(
      [&](auto& c) -> Effect {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, PriceChange>) {
          apply_price(std::move(c), snapshot, now_ms);
        } else if constexpr (std::is_same_v<C, FillChange>) {
          apply_fill(std::move(c), snapshot);
        } else if constexpr (std::is_same_v<C, AccountChange>) {
          // The whole account is replaced with its last member empty; the caller fills the pots in
          // afterwards if it has them.
          snapshot.account =
              Account{std::move(c.balance), std::move(c.locked_collateral),
                      std::move(c.today_profit), std::move(c.all_time_profit), std::nullopt};
        } else if constexpr (std::is_same_v<C, SheetsChange>) {
          apply_sheets(c, snapshot);
        } else if constexpr (std::is_same_v<C, SheetAcceptedChange>) {
          status(snapshot, c.update_id, std::nullopt, c.unchanged ? "unchanged" : "accepted");
          return SheetAcceptedEffect{c.update_id};
        } else {
          // The asset is copied here because the next line moves it into the effect.
          status(snapshot, c.update_id, c.asset, std::string(kind_text(c.kind)));
          return SheetRefusedEffect{std::move(c.asset), c.update_id, c.kind};
        }
        return NoEffect{};
      },
      change);
}

std::uint64_t sent_timestamp_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A negative count cast to unsigned would become a huge time.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace exchange::protocol
