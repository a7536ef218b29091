/*
 * Loads and replaces the receipt file of one account, and holds the JSON names of the write
 * states. `load` reads a bounded number of bytes, decodes them and passes the record through
 * `Saved::valid`; without a file it makes up a fresh record. `save` runs the same check before it
 * encodes and replaces the file, so a record it writes is held to the rules the next `load`
 * applies. Changes are made by the caller between the two calls, on a whole record.
 */
#include "exchange_maker_risk/store/store.hpp"

#include <array>
#include <system_error>
#include <utility>

#include "util/fs/atomic_write.hpp"
#include "util/fs/read_file.hpp"
#include "util/json/json.hpp"
#include "util/random.hpp"
#include "util/sha256.hpp"

namespace exchange_maker_risk::session {

// The strings are stored in receipt files as well as shown in the view, so changing one also
// affects receipts already written under the old name.
const util::json::Enum<WriteState>& json_enum(util::json::Tag<WriteState>) {
  static const util::json::Enum<WriteState> table{
      {WriteState::saved, "saved"},
      {WriteState::conflict, "conflict"},
      {WriteState::refused, "refused"},
      {WriteState::unknown, "unknown"},
      {WriteState::observed_unknown, "observedUnknown"},
      {WriteState::not_available_yet, "notAvailableYet"},
  };
  return table;
}

}  // namespace exchange_maker_risk::session

namespace exchange_maker_risk::store {
namespace {

constexpr const char* kStoreUnavailable = "Exchange risk receipt storage unavailable";
constexpr const char* kStoreInvalid = "Exchange risk receipt storage invalid";
constexpr const char* kStoreCouldNotSave = "Could not save exchange risk receipt";

// Even the highest start leaves 2^52 further ids before `kMaxCounter`, 2^53 - 2, is reached.
constexpr std::uint64_t kMaxFirstCounter = 4'503'599'627'370'494;  // 2^52 - 2

// Uniform from 1 to 2^52 - 2, by rejection from the operating system's randomness.
util::Result<std::uint64_t> first_counter() {
  constexpr std::uint64_t span = kMaxFirstCounter;  // values 0 .. span - 1, then + 1
  // The mask yields 0 to 2^52 - 1, of which only the top two values, 2^52 - 2 and 2^52 - 1, are
  // drawn again. Taking a remainder instead would favour the lowest values. The largest accepted
  // draw, 2^52 - 3, returns 2^52 - 2.
  constexpr std::uint64_t mask = (std::uint64_t{1} << 52) - 1;
  for (;;) {
    std::array<std::uint8_t, 8> bytes{};
    if (auto filled = util::random::fill(bytes); !filled) return util::fail(kStoreUnavailable);
    std::uint64_t value = 0;
    for (const std::uint8_t b : bytes) value = (value << 8) | b;
    value &= mask;
    if (value < span) return value + 1;
  }
}

}  // namespace

// Comparing the account catches a file that lies under another account's name. Ids must rise
// strictly and stay within 1 and the counter, gaps allowed: with counter 12, ids 10, 12 pass,
// while 12, 10 or 10, 10 or a 13 fail.
bool Saved::valid(std::string_view account_id) const {
  if (schema_version != 1 || account != account_id || counter > kMaxCounter) return false;
  if (operations.size() > kMaxOperations) return false;
  if (last && !Settings::check(*last)) return false;
  // Zero can stand for "no receipt yet", because ids below 1 are refused before the comparison.
  std::uint64_t previous = 0;
  for (const Operation& op : operations) {
    const std::uint64_t id = op.update.update_id;
    if (id < 1 || id > counter) return false;
    if (op.key_id.empty() || op.key_id.size() > 128) return false;
    if (!validate("maker_risk_settings_update", op.update)) return false;
    if (id <= previous) return false;
    previous = id;
  }
  return true;
}

// Hashing gives a fixed-length name free of the URL's slashes. The exact text counts: the same
// base with a trailing "/" would lead to another folder and so to other receipts.
Store::Store(std::filesystem::path folder, std::string_view base_url)
    : folder_(std::move(folder) / util::sha256::hex(base_url)) {}

std::filesystem::path Store::file_of(std::string_view account_id) const {
  return folder_ / (util::sha256::hex(account_id) + ".json");
}

util::Result<Saved> Store::load(std::string_view account_id) const {
  // One byte beyond the limit is requested so that a file of exactly 2,097,152 bytes can be told
  // from a larger one, which is refused below.
  auto bytes = util::fs::read_at_most(file_of(account_id), kMaxFileBytes + 1, "the receipt file");
  if (!bytes) return util::fail(kStoreUnavailable);
  // A failed read and a missing file are kept apart: taking the first for the second would start a
  // new counter and forget an unresolved write. The fresh record is not written here, so until it
  // is saved each load draws another counter.
  if (!*bytes) {
    auto counter = first_counter();
    if (!counter) return std::unexpected(std::move(counter.error()));
    Saved fresh;
    fresh.account = std::string(account_id);
    fresh.counter = *counter;
    return fresh;
  }
  if ((*bytes)->size() > kMaxFileBytes) return util::fail(kStoreInvalid);
  util::json::Limits limits;
  limits.max_bytes = kMaxFileBytes;
  auto saved = util::json::decode_text<Saved>(**bytes, limits);
  if (!saved || !saved->valid(account_id)) return util::fail(kStoreInvalid);
  return std::move(*saved);
}

util::Status Store::save(const Saved& saved) const {
  // Checked against its own account, so the account comparison holds trivially and the other rules
  // do the work. Without this a bad record would replace a good file and be refused at the next
  // load.
  if (!saved.valid(saved.account)) return util::fail(kStoreInvalid);
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  if (ec) return util::fail(kStoreCouldNotSave);
  const std::string text = util::json::to_text(saved);
  // The same limit as in `load`, tested before the write, since a larger file could never be read
  // back.
  if (text.size() > kMaxFileBytes) return util::fail("Exchange risk receipt storage full");
  auto written = util::fs::atomic_write(file_of(saved.account), text, "the receipt file");
  if (written) return {};
  // Listing every step without a default lets the compiler warn when a new one is added. The four
  // last steps share the general sentence after the switch.
  switch (written.error().step) {
    case util::fs::WriteStep::protect: return util::fail("Could not protect exchange risk receipt");
    case util::fs::WriteStep::sync_directory: return util::fail("Could not sync exchange risk receipt");
    case util::fs::WriteStep::create:
    case util::fs::WriteStep::write:
    case util::fs::WriteStep::flush:
    case util::fs::WriteStep::rename: break;
  }
  return util::fail(kStoreCouldNotSave);
}

// `update` is nested through its own table in settings.cpp, so a change to the update's keys
// changes the receipts too.
const util::json::Record<Operation>& json_record(util::json::Tag<Operation>) {
  static const auto record = util::json::Record<Operation>("Operation")
                                 .required("update", &Operation::update)
                                 .required("key_id", &Operation::key_id)
                                 .required("state", &Operation::state)
                                 .optional("observed_version", &Operation::observed_version);
  return record;
}

const util::json::Record<Saved>& json_record(util::json::Tag<Saved>) {
  static const auto record = util::json::Record<Saved>("Saved")
                                 .required("schema_version", &Saved::schema_version)
                                 .required("account", &Saved::account)
                                 .required("counter", &Saved::counter)
                                 .optional("last", &Saved::last)
                                 .required("operations", &Saved::operations);
  return record;
}

}  // namespace exchange_maker_risk::store
