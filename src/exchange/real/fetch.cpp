/*
 * Performs HTTP GETs as coroutines and sorts each response into a decoded message, a credential
 * refusal or a plain failure. fetch_messages starts one coroutine per path, gathers their outcomes
 * through a shared channel and cancels the rest at the first refusal. fetch_catalog and
 * key_identity::fetch are single reads that return nothing on failure. The random helpers share
 * one engine per thread.
 */
#include "exchange/real/fetch.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <random>

#include "exchange/protocol/client_protocol.hpp"
#include "exchange/protocol/credential_error.hpp"
#include "keychain/bearer.hpp"
#include "platform/http/client.hpp"
#include "util/json/json.hpp"
#include "util/random.hpp"
#include "util/text/utf8.hpp"

namespace exchange::real {
namespace {

namespace asio = boost::asio;

// At most one field is set. Both empty means an ordinary failure: no response, an unreadable body,
// a bad status or content that does not decode or match.
struct ReadOutcome {
  std::optional<protocol::wire::Decoded> message;
  std::optional<CredentialError> credential;
};

platform::http::Request get(std::string url, const util::SecretBuffer* authorization) {
  platform::http::Request request(platform::http::Method::get, std::move(url));
  if (authorization != nullptr) request.add_sensitive_header("Authorization", authorization->duplicate());
  request.set_timeout(std::chrono::duration_cast<std::chrono::milliseconds>(kReadLimit));
  return request;
}

// `authorization` is held by reference across suspensions, so the caller must keep the buffer
// alive until this finishes. The coroutine in fetch_messages does so by owning its own duplicate.
asio::awaitable<ReadOutcome> read_one(std::shared_ptr<platform::http::Client> http, std::string url,
                                      std::string path, const util::SecretBuffer& authorization) {
  auto response = co_await http->send(get(std::move(url), &authorization));
  if (!response) co_return ReadOutcome{};
  auto body = co_await response->read_body(kReadBodyCap);
  if (!body) co_return ReadOutcome{};
  const auto status = response->status();
  // Classified before the status test, which would turn a refusal with a non-2xx status into a
  // plain failure.
  if (auto refused = protocol::credential_error::classify(static_cast<int>(status), *body)) {
    co_return ReadOutcome{std::nullopt, refused};
  }
  if (status < 200 || status > 299) co_return ReadOutcome{};
  auto decoded = protocol::wire::decode_http(path, *body);
  if (!decoded) co_return ReadOutcome{};
  // The closes must name the asset the path asked for; otherwise one asset's prices could be
  // stored under another.
  if (const auto asset = protocol::closes_asset(path)) {
    const auto* closes = std::get_if<protocol::wire::Closes>(&decoded->payload);
    if (closes == nullptr || closes->asset != *asset) co_return ReadOutcome{};
  }
  co_return ReadOutcome{std::move(*decoded), std::nullopt};
}

struct Done {
  std::size_t index = 0;
  ReadOutcome outcome;
};

// A per-thread generator seeded from the operating system.
std::mt19937_64& generator() {
  thread_local std::mt19937_64 engine = [] {
    std::uint64_t seed = 0;
    if (!util::random::fill(std::span(reinterpret_cast<std::uint8_t*>(&seed), sizeof seed))) {
      seed = std::random_device{}();
    }
    return std::mt19937_64(seed);
  }();
  return engine;
}

struct Metadata {
  std::string id;
  std::string kind;
  std::string display_prefix;
  // Kept as raw JSON because only null versus anything else matters: null means the key is not
  // revoked.
  nlohmann::json revoked_at;
};
struct Keys {
  std::vector<Metadata> keys;
};

const util::json::Record<Metadata>& json_record(util::json::Tag<Metadata>) {
  static const auto record = util::json::Record<Metadata>("Metadata")
                                 .required("id", &Metadata::id)
                                 .required("kind", &Metadata::kind)
                                 .required("display_prefix", &Metadata::display_prefix)
                                 .required("revoked_at", &Metadata::revoked_at)
                                 .skip_unknown();
  return record;
}

const util::json::Record<Keys>& json_record(util::json::Tag<Keys>) {
  static const auto record =
      util::json::Record<Keys>("Keys").required("keys", &Keys::keys).skip_unknown();
  return record;
}

}  // namespace

// The path must bring its own leading slash: "host//" with "/catalog" gives "host/catalog", but
// "host/" with "catalog" gives "hostcatalog".
std::string join_url(std::string_view http_url, std::string_view path) {
  while (!http_url.empty() && http_url.back() == '/') http_url.remove_suffix(1);
  return std::string(http_url) + std::string(path);
}

asio::awaitable<FetchResult> fetch_messages(std::shared_ptr<platform::http::Client> http,
                                            std::string http_url, keychain::DeviceKey key,
                                            std::vector<std::string> paths,
                                            util::async::Clock& clock) {
  FetchResult result;
  if (paths.empty()) co_return result;
  const util::SecretBuffer authorization = keychain::bearer(key);
  auto executor = co_await asio::this_coro::executor;
  using Channel = asio::experimental::channel<void(boost::system::error_code, Done)>;
  // There is one slot per path and each coroutine sends at most once, so try_send never finds the
  // channel full. Shared ownership keeps the channel alive for a coroutine that finishes after
  // this function has returned.
  auto done = std::make_shared<Channel>(executor, paths.size());
  // Every read shares one cancellation: dropping the batch (or a refusal) cancels them all.
  std::vector<std::shared_ptr<asio::cancellation_signal>> signals;
  std::vector<Instant> started(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // Taken before the read begins and returned with its result, so apply_fetch_result can tell
    // whether newer data arrived in the meantime.
    started[i] = clock.now();
    auto signal = std::make_shared<asio::cancellation_signal>();
    signals.push_back(signal);
    asio::co_spawn(
        executor,
        [](std::shared_ptr<platform::http::Client> http, std::string url, std::string path,
           util::SecretBuffer authorization, std::size_t index,
           std::shared_ptr<Channel> done) -> asio::awaitable<void> {
          auto outcome = co_await read_one(std::move(http), std::move(url), std::move(path), authorization);
          done->try_send(boost::system::error_code{}, Done{index, std::move(outcome)});
        }(http, join_url(http_url, paths[i]), paths[i], authorization.duplicate(), i, done),
        asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
  }
  // Declared after `signals`, so it is destroyed first and the reference is still good. It runs on
  // every exit, including when the caller drops this coroutine while it waits.
  struct CancelAll {
    std::vector<std::shared_ptr<asio::cancellation_signal>>& signals;
    ~CancelAll() {
      for (auto& s : signals) s->emit(asio::cancellation_type::terminal);
    }
  } cancel_all{signals};
  for (std::size_t left = paths.size(); left > 0; --left) {
    // Outcomes arrive in completion order; the index leads back to the path and its start time.
    Done next = co_await done->async_receive(asio::use_awaitable);
    const std::string& path = paths[next.index];
    if (next.outcome.credential) {
      result.credential = next.outcome.credential;
      co_return result;
    }
    if (next.outcome.message) {
      result.messages.emplace_back(std::move(*next.outcome.message), started[next.index]);
      continue;
    }
    result.failed_paths.push_back(path);
    // A failed 1440 read is listed only in failed_paths, so it cannot cost the asset its realized
    // vol.
    if (const auto asset = protocol::closes_asset(path); asset && !path.ends_with("?limit=1440")) {
      result.closes_failures.emplace_back(*asset, started[next.index]);
    }
  }
  co_return result;
}

asio::awaitable<std::optional<protocol::wire::Decoded>> fetch_catalog(
    std::shared_ptr<platform::http::Client> http, std::string http_url) {
  auto response = co_await http->send(get(join_url(http_url, "/catalog"), nullptr));
  if (!response) co_return std::nullopt;
  const auto status = response->status();
  auto body = co_await response->read_body(kReadBodyCap);
  if (!body || status < 200 || status > 299) co_return std::nullopt;
  auto decoded = protocol::wire::decode_http("/catalog", *body);
  if (!decoded || !std::holds_alternative<protocol::wire::Catalog>(decoded->payload)) {
    co_return std::nullopt;
  }
  co_return std::move(*decoded);
}

std::chrono::seconds catalog_refresh_delay() {
  std::uniform_int_distribution<int> seconds(50, 70);
  return std::chrono::seconds(seconds(generator()));
}

std::uint64_t random_between(std::uint64_t low, std::uint64_t high) {
  std::uniform_int_distribution<std::uint64_t> value(low, high);
  return value(generator());
}

namespace key_identity {

std::optional<std::string> confirmed_id(std::string_view body, const keychain::DeviceKey& key) {
  if (!key.key_id || key.key_id->empty()) return std::nullopt;
  const std::string_view secret = key.secret.view();
  // The cut at byte 17 can fall inside a multi-byte character, and such a prefix is rejected
  // before it is compared with the listing's text.
  if (secret.size() < 17 || !util::text::is_valid_utf8(secret.substr(0, 17))) return std::nullopt;
  const std::string_view prefix = secret.substr(0, 17);
  auto keys = util::json::decode_text<Keys>(body);
  if (!keys) return std::nullopt;
  const Metadata* found = nullptr;
  std::size_t candidates = 0;
  for (const Metadata& entry : keys->keys) {
    if (entry.kind == "device" && entry.revoked_at.is_null() && entry.display_prefix == prefix) {
      ++candidates;
      found = &entry;
    }
  }
  // Two live device keys with the same prefix are ambiguous, so nothing is confirmed even if one
  // has the right id. The count is tested first, which guarantees that `found` is set when it is
  // dereferenced.
  if (candidates != 1 || found->id != *key.key_id) return std::nullopt;
  return found->id;
}

asio::awaitable<std::optional<std::string>> fetch(std::shared_ptr<platform::http::Client> http,
                                                  std::string http_url, keychain::DeviceKey key) {
  // Checked before the request, so a key that confirmed_id would turn down anyway costs no network
  // call.
  if (!key.key_id || key.key_id->empty() || key.secret.size() < 17) co_return std::nullopt;
  const util::SecretBuffer authorization = keychain::bearer(key);
  auto response = co_await http->send(get(join_url(http_url, "/api-keys"), &authorization));
  if (!response || response->status() != 200) co_return std::nullopt;
  auto body = co_await response->read_body(kIdentityBodyCap);
  if (!body) co_return std::nullopt;
  auto id = confirmed_id(*body, key);
  // The id is already a separate string, so it survives wiping the listing.
  util::wipe_bytes(body->data(), body->size());
  co_return id;
}

}  // namespace key_identity

}  // namespace exchange::real
