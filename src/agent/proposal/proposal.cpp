/*
 * Turns an agent's JSON sheet change into one update per altered asset, stopping with a single
 * sentence at the first problem. parse settles keys and types alone and rewords the reader's
 * error. validate lays each patch over the live row, has validate_merged judge the result, and
 * keeps just the differences. with_effective writes a preview's values back into the patches and
 * yields a proposal that validate can take. Both methods consume the proposal they are called on,
 * and a failure returns no partial result.
 */
#include "agent/proposal/proposal.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "agent/workflow/preview.hpp"
#include "agent/workflow/text.hpp"
#include "exchange/exchange_snapshot.hpp"
#include "exchange/protocol/asset.hpp"
#include "util/json/json.hpp"
#include "util/text/utf8.hpp"

namespace agent::proposal {
namespace {

// The horizons in minutes, and the 525,600-minute year.
constexpr std::array<double, 6> kMinutes{1, 5, 15, 60, 240, 1440};
constexpr double kYearMinutes = 525'600;
// 2^53 − 1: up to here a reader that holds JSON numbers as doubles keeps every integer exact.
constexpr std::uint64_t kMaxSize = 9'007'199'254'740'991;

// `point` indexes kMinutes, which must stay in the same order as kGridLabels and the vol arrays. A
// vol of 0.5 at 1h gives 0.25 × 60 ÷ 525,600, about 0.0000285.
double total_variance(double vol, std::size_t point) {
  return vol * vol * kMinutes[point] / kYearMinutes;
}

// The smallest volatility with four decimals whose total variance at `point` is not below
// `floor`, with exactly four decimals. It starts from √(floor × year ÷ minutes) rounded up and
// steps by 0.0001 where the rounding of that estimate went astray.
std::string smallest_vol(double floor, std::size_t point) {
  // For a 1m vol of 0.5 and the 5m point this is √(0.25 ÷ 5) ≈ 0.22361, so steps starts at 2237;
  // 2236 fails the test and the answer is "0.2237".
  const double estimate = std::sqrt(floor * kYearMinutes / kMinutes[point]);
  auto steps = static_cast<std::uint64_t>(std::ceil(estimate * 10'000));
  // Uses the same arithmetic as the check in validate_merged, so the minimum quoted in its message
  // passes when sent back.
  const auto passes = [&](std::uint64_t n) {
    return total_variance(static_cast<double>(n) / 10'000, point) >= floor;
  };
  while (steps > 0 && passes(steps - 1)) --steps;
  while (!passes(steps)) ++steps;
  std::string fraction = std::to_string(steps % 10'000);
  // Restores leading zeros lost by to_string: 500 steps must read "0.0500", not "0.500". The
  // remainder has at most four digits, so the count cannot wrap.
  fraction.insert(0, 4 - fraction.size(), '0');
  return std::to_string(steps / 10'000) + "." + fraction;
}

// A member that may be left out but, when given, must hold a value: null is refused.
template <typename T>
struct NotNull {
  using value_type = std::optional<T>;
  // Reads into a local first, so `out` changes only once the whole value has been accepted.
  static bool read(const nlohmann::json& in, value_type& out, util::json::ReadContext& cx) {
    if (in.is_null()) return cx.invalid_type(in, expected());
    T value{};
    if (!util::json::Codec<T>::read(in, value, cx)) return false;
    out = std::move(value);
    return true;
  }
  static void write(const value_type& value, util::json::Writer& w) {
    if (value) {
      util::json::Codec<T>::write(*value, w);
    } else {
      w.null();
    }
  }
  static std::string_view expected() {
    if constexpr (std::is_same_v<T, double>) {
      return "f64";
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
      return "u64";
    } else {
      return "a map";
    }
  }
};

// Numbers in messages: the shortest decimal that reads back, without an exponent.
std::string number_text(double value) {
  // Fixed notation of an extreme double runs to over 300 characters, which 512 holds; 1e-7 comes
  // out as "0.0000001".
  char buffer[512];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (end.ec != std::errc()) return std::to_string(value);
  return std::string(buffer, end.ptr);
}

// The reader's path with every member named after a dot ("assets.BTCUSDT.vol.1m"), where the
// reader quotes names that are not plain ("vol[\"1m\"]"); list indexes stay "[n]".
std::string dotted_path(std::string_view path) {
  std::string out;
  for (std::size_t i = 0; i < path.size();) {
    if (path.compare(i, 2, "[\"") == 0) {
      // Looks for the closing quote, stepping two characters over a backslash so that an escaped
      // quote inside the name does not end it.
      std::size_t end = i + 2;
      while (end < path.size() && path[end] != '"') end += path[end] == '\\' ? 2 : 1;
      if (end + 1 < path.size() && path[end + 1] == ']') {
        // Parsed as a JSON string, quotes included, to undo the escapes. With exceptions off, bad
        // text gives a discarded value, and the bracket is then copied as it stands.
        const auto name = nlohmann::json::parse(path.substr(i + 1, end - i), nullptr, false);
        if (name.is_string()) {
          if (!out.empty()) out += '.';
          out += name.get_ref<const std::string&>();
          i = end + 2;
          continue;
        }
      }
    }
    out += path[i++];
  }
  return out;
}

// The tests run in order on the end or middle of the path, and the first match decides the
// sentence. A wrong type at vol["1m"] becomes ".vol.1m" and gets the vol sentence; a path that
// matches none keeps the reader's own message.
std::string parse_message(const util::json::ReadError& error) {
  std::string path = dotted_path(error.path);
  // A key the record does not define is named by its own path.
  constexpr std::string_view kUnknown = "unknown field `";
  // The reader's path stops at the enclosing object here, so the key is cut from between the
  // backquotes and appended: `foo` under assets.BTCUSDT is reported at assets.BTCUSDT.foo.
  if (error.message.starts_with(kUnknown)) {
    const std::size_t end = error.message.find('`', kUnknown.size());
    if (end != std::string::npos) {
      if (!path.empty()) path += '.';
      path += error.message.substr(kUnknown.size(), end - kUnknown.size());
    }
  }
  if (path.empty()) path = ".";
  if (path.ends_with("max_size")) {
    return path + ": max_size must be a whole number \u2265 1 (JSON-safe u64 schema)";
  }
  if (path.ends_with("edge")) return path + ": edge must be a finite number in [0, 0.999]";
  if (path.find(".vol") != std::string::npos) {
    return path + ": vol must be a number in (0, 10] at a named grid point";
  }
  return "Invalid sheet schema at " + path + ": " + error.message;
}

// The index of a horizon point name, or none.
std::optional<std::size_t> point_index(std::string_view name) {
  const auto& points = exchange::protocol::kGridLabels;
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (points[i] == name) return i;
  }
  return std::nullopt;
}

// The pointer refers into `snapshot` and lasts no longer than its rows; null means the asset has
// no sheet yet.
const exchange::Sheet* live_row(const exchange::ExchangeSnapshot& snapshot, std::string_view symbol) {
  for (const auto& row : snapshot.sheets) {
    if (row.symbol == symbol) return &row;
  }
  return nullptr;
}

// A reason on one trimmed line of 1 to 140 characters.
bool one_line_reason(std::string_view reason) {
  if (workflow::text::trim(reason) != reason || reason.empty()) return false;
  if (workflow::text::length(reason) > 140) return false;
  for (std::size_t i = 0; i < reason.size();) {
    const auto sequence = util::text::decode_at(reason, i);
    // A zero length must end the loop, since `i` would otherwise never advance.
    if (sequence.length == 0) return false;
    const char32_t c = sequence.code_point;
    // Refuses control characters, line feed and tab among them, and the Unicode line and paragraph
    // separators, which also break a line.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) return false;
    i += sequence.length;
  }
  return true;
}

}  // namespace

util::Result<Proposal> parse(const nlohmann::json& value) {
  auto read = util::json::decode_detailed<Proposal>(value);
  if (!read) return util::fail(parse_message(read.error()));
  return std::move(*read);
}

util::Result<Validated> Proposal::validate(const std::vector<std::string>& selected,
                                           const exchange::ExchangeSnapshot& snapshot) && {
  if (!one_line_reason(reason)) {
    return util::fail("reason must be trimmed, on one line, and contain 1\u2013140 characters; got " +
                      std::to_string(workflow::text::length(workflow::text::trim(reason))));
  }
  if (assets.empty()) return util::fail(std::string("assets must contain at least one selected asset"));
  const auto& points = exchange::protocol::kGridLabels;
  Validated out;
  for (const auto& [symbol, patch] : assets) {
    if (!snapshot.is_listed(symbol)) {
      return util::fail(symbol +
                        " is no longer listed in the exchange catalog; prepare a new plan using "
                        "listed assets");
    }
    if (std::ranges::find(selected, symbol) == selected.end()) {
      return util::fail(symbol + " is not selected for quoting");
    }
    const exchange::Sheet* live = live_row(snapshot, symbol);
    if (!patch.vol && !patch.edge && !patch.max_size) {
      return util::fail(symbol + ": supply vol, edge or max_size");
    }
    // Starts from the live vols so that points the patch leaves out keep their current value;
    // without a live row the zeros are all overwritten, as six points are then demanded.
    std::array<double, 6> grid{};
    if (live) grid = live->vol;
    if (patch.vol) {
      if (patch.vol->empty()) return util::fail(std::string("vol accepts only 1m, 5m, 15m, 1h, 4h, 1d"));
      for (const auto& [name, value] : *patch.vol) {
        const auto index = point_index(name);
        if (!index) return util::fail(std::string("vol accepts only 1m, 5m, 15m, 1h, 4h, 1d"));
        grid[*index] = value;
      }
      if (!live) {
        // Map keys are unique and each name was matched above, so a count of six means that every
        // point was given.
        if (patch.vol->size() != points.size()) {
          return util::fail(symbol + ": first sheet requires all six vol points");
        }
        if (!patch.edge || !patch.max_size) {
          return util::fail(symbol + ": first sheet requires vol, edge and max_size");
        }
      }
    } else if (!live) {
      return util::fail(symbol + ": first sheet requires vol, edge and max_size");
    }
    // `live` is read only when a member is missing, and the checks above have already refused that
    // for an asset without a live row.
    const double edge = patch.edge ? *patch.edge : live->edge;
    const std::uint64_t size = patch.max_size ? *patch.max_size : live->size;
    // Checks the merged row, not the patch, so one new point can clash with a live neighbour. With
    // a live 5m vol of 0.3, raising 1m to 0.7 fails: 0.49 × 1 exceeds 0.09 × 5, and 5m would need
    // 0.3131.
    if (auto merged = validate_merged(symbol, grid, size, edge); !merged) {
      return util::fail(std::move(merged.error()));
    }

    std::vector<std::string> changes;
    // Without a live row the argument is ignored and the old value shows as ∅, as in "1m vol
    // ∅→0.5"; the zeros passed below merely avoid reading a null `live`.
    const auto old_text = [&](double value) { return live ? number_text(value) : "\u2205"; };
    bool grid_changed = false;
    for (std::size_t i = 0; i < points.size(); ++i) {
      if (live && grid[i] == live->vol[i]) continue;
      grid_changed = true;
      changes.push_back(std::string(points[i]) + " vol " + old_text(live ? live->vol[i] : 0) +
                        "\u2192" + number_text(grid[i]));
    }
    ValidatedUpdate update;
    update.update.symbol = symbol;
    // One changed point sends all six, while the summary names only the points that differ.
    if (grid_changed) update.update.vol = grid;
    if (patch.edge && (!live || *patch.edge != live->edge)) {
      changes.push_back("edge " + old_text(live ? live->edge : 0) + "\u2192" + number_text(edge));
      update.update.edge = edge;
    }
    if (patch.max_size && (!live || *patch.max_size != live->size)) {
      changes.push_back("max_size " + (live ? std::to_string(live->size) : std::string("\u2205")) +
                        "\u2192" + std::to_string(size));
      update.update.max_size = size;
    }
    // A patch that repeats the live values yields no update, so validation can succeed with an
    // empty list.
    if (changes.empty()) continue;
    update.summary = symbol + ": ";
    for (std::size_t i = 0; i < changes.size(); ++i) {
      if (i > 0) update.summary += ", ";
      update.summary += changes[i];
    }
    out.updates.push_back(std::move(update));
  }
  out.reason = std::move(reason);
  return out;
}

// max_size is left as the patch gave it. A preview without proposed rows returns the proposal
// unchanged.
util::Result<Proposal> Proposal::with_effective(const workflow::Preview& preview) && {
  if (preview.proposed_assets.empty()) return std::move(*this);
  const auto& points = exchange::protocol::kGridLabels;
  const auto find = [](const std::vector<workflow::PreviewAsset>& rows, const std::string& symbol) {
    const auto row = std::ranges::find(rows, symbol, &workflow::PreviewAsset::symbol);
    return row == rows.end() ? nullptr : &*row;
  };
  for (auto& [symbol, patch] : assets) {
    const workflow::PreviewAsset* proposed = find(preview.proposed_assets, symbol);
    if (!proposed) return util::fail(std::string("Proposed quote row missing"));
    const workflow::PreviewAsset* effective = find(preview.assets, symbol);
    if (!effective) return util::fail(std::string("Effective quote row missing"));
    // A patch that gave a single point still receives the full effective grid. One without vol
    // gains a grid only if the effective row departs from the proposed one.
    if (patch.vol || effective->vol != proposed->vol) {
      std::map<std::string, double> grid;
      for (std::size_t i = 0; i < points.size(); ++i) grid[std::string(points[i])] = effective->vol[i];
      patch.vol = std::move(grid);
    }
    // With edge left out, proposed 0.01 and effective 0.02 set the patch to 0.02; if both are 0.01
    // it stays absent.
    if (patch.edge || effective->edge != proposed->edge) patch.edge = effective->edge;
  }
  return std::move(*this);
}

util::Status validate_merged(std::string_view symbol, const std::array<double, 6>& vols,
                             std::uint64_t max_size, double edge) {
  const std::string prefix = std::string(symbol) + ": ";
  const auto& points = exchange::protocol::kGridLabels;
  for (std::size_t i = 0; i < vols.size(); ++i) {
    // Comes before the variance test because NaN compares false there and would slip through.
    if (!(std::isfinite(vols[i]) && vols[i] > 0 && vols[i] <= 10)) {
      return util::fail(prefix + std::string(points[i]) + " vol must be in (0, 10]");
    }
  }
  for (std::size_t i = 1; i < vols.size(); ++i) {
    const double earlier = total_variance(vols[i - 1], i - 1);
    // Equal variance passes; only a fall is refused. The first falling pair is reported, so a
    // corrected sheet may still fail at a later point.
    if (total_variance(vols[i], i) < earlier) {
      return util::fail(prefix + "total variance falls from " + std::string(points[i - 1]) +
                        " to " + std::string(points[i]) + "; " + std::string(points[i]) +
                        " vol must be ≥ " + smallest_vol(earlier, i));
    }
  }
  if (!(std::isfinite(edge) && edge >= 0 && edge <= 0.999)) {
    return util::fail(prefix + "edge must be in [0, 0.999]");
  }
  if (max_size < 1 || max_size > kMaxSize) {
    return util::fail(prefix + "max_size must be a whole number >= 1");
  }
  return {};
}

// Built on the first call and shared afterwards; the language runs the initialisation once even
// when threads arrive together.
const util::json::Record<AssetPatch>& json_record(util::json::Tag<AssetPatch>) {
  static const auto record =
      util::json::Record<AssetPatch>("AssetPatch")
          .defaulted<NotNull<std::map<std::string, double>>>("vol", &AssetPatch::vol,
                                                             util::json::Absent::omit)
          .defaulted<NotNull<double>>("edge", &AssetPatch::edge, util::json::Absent::omit)
          .defaulted<NotNull<std::uint64_t>>("max_size", &AssetPatch::max_size,
                                             util::json::Absent::omit);
  return record;
}

// Unlike the patch members, both keys must be present; an empty `assets` object is left for
// validate to refuse.
const util::json::Record<Proposal>& json_record(util::json::Tag<Proposal>) {
  static const auto record = util::json::Record<Proposal>("Proposal")
                                 .required("assets", &Proposal::assets)
                                 .required("reason", &Proposal::reason);
  return record;
}

}  // namespace agent::proposal
