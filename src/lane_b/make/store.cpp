#include "lane_b/make/store.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "agent/sanitize.hpp"
#include "lane_b/make/counter.hpp"
#include "lane_b/make/subscriptions.hpp"
#include "util/async/runtime.hpp"
#include "util/fs/atomic_write.hpp"
#include "util/fs/read_file.hpp"
#include "util/json/json.hpp"
#include "util/json/strict_value.hpp"
#include "util/sha256.hpp"

namespace lane_b::make::store {
namespace {

using types::ErrorCode;
using util::json::Absent;
using util::json::Record;
using util::json::Tag;
using Ordered = nlohmann::ordered_json;

constexpr std::size_t kReasonLimit = 160;

std::unexpected<MakeError> corrupt() { return std::unexpected(types::corrupt_store()); }

std::unexpected<MakeError> unavailable() { return std::unexpected(types::storage_unavailable()); }

// A value in the order of its keys as held, through the program's one writer.
void write_ordered(const Ordered& value, util::json::Writer& w) {
  switch (value.type()) {
    case Ordered::value_t::object:
      w.begin_object();
      for (const auto& [key, member] : value.items()) {
        w.key(key);
        write_ordered(member, w);
      }
      w.end_object();
      break;
    case Ordered::value_t::array:
      w.begin_array();
      for (const auto& element : value) write_ordered(element, w);
      w.end_array();
      break;
    case Ordered::value_t::string: w.string(value.get_ref<const std::string&>()); break;
    case Ordered::value_t::boolean: w.boolean(value.get<bool>()); break;
    case Ordered::value_t::number_integer: w.integer(value.get<std::int64_t>()); break;
    case Ordered::value_t::number_unsigned: w.unsigned_integer(value.get<std::uint64_t>()); break;
    case Ordered::value_t::number_float: w.number(value.get<double>()); break;
    default: w.null(); break;
  }
}

// The policy member: any JSON value (no key repeated inside it), held as compact text. The value
// given to `read` has lost its key order, so `load` puts back the text as the file ordered it
// (`policy_as_written`); `write` writes the held text's keys in their order.
struct PolicyCodec {
  using value_type = std::optional<std::string>;
  static bool read(const nlohmann::json& in, value_type& out, util::json::ReadContext& cx) {
    nlohmann::json checked;
    if (!util::json::StrictValueCodec::read(in, checked, cx)) return false;
    out = util::json::dump(checked);
    return true;
  }
  static void write(const value_type& value, util::json::Writer& w) {
    if (!value) {
      w.null();
      return;
    }
    write_ordered(Ordered::parse(*value, nullptr, false), w);  // a discarded parse writes null
  }
  static bool holds_nothing(const value_type& value) { return !value.has_value(); }
};

// Builds the value of the top-level member `policy` of a store text with its keys in the order
// written; everything else of the text is only scanned.
class PolicyExtractor {
 public:
  bool null() { return put(Ordered(nullptr)); }
  bool boolean(bool value) { return put(Ordered(value)); }
  bool number_integer(std::int64_t value) { return put(Ordered(value)); }
  bool number_unsigned(std::uint64_t value) { return put(Ordered(value)); }
  bool number_float(double value, const std::string&) { return put(Ordered(value)); }
  bool string(std::string& value) { return put(Ordered(std::move(value))); }
  bool binary(nlohmann::json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Ordered::object()); }
  bool start_array(std::size_t) { return open(Ordered::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& name) {
    if (capturing_) {
      key_ = std::move(name);
    } else if (depth_ == 1) {
      next_is_policy_ = name == "policy";
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  std::optional<Ordered> take() {
    if (!found_) return std::nullopt;
    return std::move(result_);
  }

 private:
  // Where a value goes: into the open container of the policy, or it is the policy itself (the
  // value after the top-level key "policy"); null for every other value of the text.
  Ordered* place(Ordered value) {
    if (capturing_) {
      Ordered& top = *stack_.back();
      if (top.is_array()) {
        top.push_back(std::move(value));
        return &top.back();
      }
      Ordered& slot = top[key_];
      slot = std::move(value);
      return &slot;
    }
    if (depth_ != 1) return nullptr;
    const bool policy = std::exchange(next_is_policy_, false);
    if (!policy) return nullptr;
    capturing_ = true;
    found_ = true;
    result_ = std::move(value);
    return &result_;
  }
  bool put(Ordered value) {
    place(std::move(value));
    if (capturing_ && stack_.empty()) capturing_ = false;  // the policy was a scalar
    return true;
  }
  bool open(Ordered container) {
    if (Ordered* placed = place(std::move(container)); placed != nullptr) {
      stack_.push_back(placed);
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    if (capturing_) {
      stack_.pop_back();
      if (stack_.empty()) capturing_ = false;
    }
    return true;
  }

  std::size_t depth_ = 0;  // containers open in the whole text
  bool next_is_policy_ = false;
  bool capturing_ = false;
  bool found_ = false;
  Ordered result_;
  std::vector<Ordered*> stack_;  // the open containers of the policy value
  std::string key_;
};

// The policy as the text ordered it, as compact text; none when the text cannot be scanned.
std::optional<std::string> policy_as_written(std::string_view text) {
  PolicyExtractor extractor;
  if (!nlohmann::json::sax_parse(text, &extractor)) return std::nullopt;
  auto policy = extractor.take();
  if (!policy) return std::nullopt;
  util::json::TextWriter w;
  write_ordered(*policy, w);
  return w.take();
}

using SubscriptionsCodec = util::json::KeyedMapCodec<util::json::Codec<types::SubscriptionView>>;
using InboxCodec = util::json::KeyedMapCodec<util::json::Codec<types::InboxItem>>;
using VersionsCodec = util::json::KeyedMapCodec<util::json::Codec<std::uint64_t>>;

std::string_view folder_name(types::Flavor flavor) {
  switch (flavor) {
    case types::Flavor::real: return "real";
    case types::Flavor::mock: return "mock";
    case types::Flavor::devFake: return "devFake";
  }
  return "real";
}

// Loading steps 4 to 10 on a parsed record.
std::expected<void, MakeError> check_and_repair(Saved& saved) {
  if (saved.schema_version != 1 || saved.revision > kMaxRevision ||
      saved.configuration_revision > saved.revision ||
      saved.subscriptions.size() > kMaxSubscriptions || saved.inbox.size() > kMaxInbox ||
      saved.operations.size() > kMaxOperations) {
    return corrupt();
  }
  const auto normalise = [](types::SubscriptionDraft& draft) -> bool {
    auto text = subscriptions::text(draft.description);
    if (!text) return false;
    draft.description = std::move(*text);
    return true;
  };
  for (auto& [id, view] : saved.subscriptions) {
    if (view.server_id) view.remote_state = types::RemoteState::uncertain;
    if (view.reviewed && !normalise(*view.reviewed)) return corrupt();
    if (view.draft && !normalise(*view.draft)) return corrupt();
  }
  for (auto& operation : saved.operations) {
    if (operation.view.phase == types::OperationPhase::inFlight) {
      operation.view.phase = types::OperationPhase::unknown;
    }
    if (operation.subscription && !normalise(*operation.subscription)) return corrupt();
  }
  for (auto& [id, item] : saved.inbox) {
    if (item.reason) item.reason = agent::sanitize::clean_line(*item.reason, kReasonLimit);
  }
  if (auto valid = subscriptions::validate_saved(saved); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  // The policy has no rebuild of its own yet: it is kept as read.
  for (auto& [id, item] : saved.inbox) {
    item.selected_subscription_id.reset();
    item.selection_revision.reset();
    item.draft_quote.reset();
    item.quote_review.reset();
    if (item.quote) item.quote->status = "unknown";
    item.request_token.clear();
    item.mode_choice_required = false;
    item.mode.reset();
    if (item.status != types::InboxStatus::declined && item.status != types::InboxStatus::closed) {
      item.status = types::InboxStatus::restored;
    }
  }
  return {};
}

}  // namespace

const Record<Operation>& json_record(Tag<Operation>) {
  static const auto record = Record<Operation>("Operation")
                                 .required("view", &Operation::view)
                                 .optional("subscription", &Operation::subscription);
  return record;
}

const Record<Saved>& json_record(Tag<Saved>) {
  using S = Saved;
  static const auto record =
      Record<S>("Saved")
          .optional("settingsDraft", &S::settings_draft)
          .defaulted<PolicyCodec>("policy", &S::policy, Absent::omit)
          .required("schemaVersion", &S::schema_version)
          .required("revision", &S::revision)
          .required("configurationRevision", &S::configuration_revision)
          .required("settings", &S::settings)
          .required("limitsChosen", &S::limits_chosen)
          .optional("reviewedConfiguration", &S::reviewed_configuration)
          .optional("activatedConfiguration", &S::activated_configuration)
          .required<SubscriptionsCodec>("subscriptions", &S::subscriptions)
          .required<InboxCodec>("inbox", &S::inbox)
          .required("operations", &S::operations)
          .defaulted<VersionsCodec>("serverSubscriptionVersions",
                                    &S::server_subscription_versions);
  return record;
}

std::filesystem::path path(const std::filesystem::path& data_directory, types::Flavor flavor,
                           std::string_view identity) {
  return data_directory / folder_name(flavor) / (util::sha256::hex(identity) + ".json");
}

std::expected<Saved, MakeError> load(const std::filesystem::path& path) {
  auto bytes = util::fs::read_at_most(path, kMaxFileBytes + 1, "the Make store");
  if (!bytes) return unavailable();
  if (!*bytes) return Saved{};
  const std::string& text = **bytes;
  if (text.size() > kMaxFileBytes) return corrupt();
  auto saved = util::json::decode_text<Saved>(text, {.max_bytes = kMaxFileBytes});
  if (!saved) return corrupt();
  if (saved->policy) {
    auto ordered = policy_as_written(text);
    if (!ordered) return corrupt();
    saved->policy = std::move(*ordered);
  }
  if (auto checked = check_and_repair(*saved); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return std::move(*saved);
}

std::expected<void, MakeError> save(const std::filesystem::path& path, const Saved& saved) {
  const std::string text = util::json::to_text(saved);
  if (text.size() > kMaxFileBytes) return unavailable();
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) return unavailable();
  if (!util::fs::create_private_directory(folder, "the Make folder")) return unavailable();
  if (!util::fs::atomic_write(path, text, "the Make store")) return unavailable();
  return {};
}

boost::asio::awaitable<std::expected<void, MakeError>> save_new_revision(
    util::async::Runtime& runtime, std::filesystem::path path, Saved& saved) {
  auto revision = co_await next_number(runtime, path);
  if (!revision) co_return std::unexpected(std::move(revision.error()));
  saved.revision = *revision;
  co_return save(path, saved);
}

bool open_operation(const Saved& saved, std::string_view resource_id) {
  return std::any_of(saved.operations.begin(), saved.operations.end(), [&](const Operation& op) {
    return op.view.resource_id == resource_id &&
           (op.view.phase == types::OperationPhase::inFlight ||
            op.view.phase == types::OperationPhase::unknown);
  });
}

void remove_unsent(Saved& saved, std::string_view resource_id) {
  std::erase_if(saved.operations, [&](const Operation& op) {
    return op.view.resource_id == resource_id && op.view.phase == types::OperationPhase::unsent;
  });
}

}  // namespace lane_b::make::store
