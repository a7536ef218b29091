#include "updater/facility.hpp"

#include <sys/stat.h>

#include <charconv>

#include <nlohmann/json.hpp>

#include "config/app_info.hpp"
#include "platform/http/client.hpp"
#include "util/async/runtime.hpp"
#include "util/fs/atomic_write.hpp"

namespace updater {
namespace {

// GET of `url`; the body when the answer is 200 and its body is at most `cap` bytes.
boost::asio::awaitable<util::Result<std::string>> fetch(platform::http::Client& client,
                                                        std::string url, std::size_t cap) {
  // Arguments of an awaited coroutine are named locals here: GCC 12 destroys twice a lambda or an
  // aggregate made as a temporary in the awaiting statement.
  platform::http::Request request(platform::http::Method::get, std::move(url));
  auto response = co_await client.send(std::move(request));
  if (!response) co_return util::fail(response.error());
  if (response->status() != 200) {
    co_return util::fail("The download site answered " + std::to_string(response->status()) + ".");
  }
  if (auto length = response->header("Content-Length")) {
    std::uint64_t announced = 0;
    auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), announced);
    if (error == std::errc() && end == length->data() + length->size() && announced > cap) {
      co_return util::fail("The download is too large.");
    }
  }
  auto body = co_await response->read_body(cap);
  if (!body) co_return util::fail(body.error().sentence);
  co_return std::move(*body);
}

}  // namespace

util::Result<std::shared_ptr<Facility>> Facility::create(util::async::Runtime& runtime,
                                                         const nlohmann::json& section,
                                                         const FacilityOptions& options) {
  if (!section.is_object() || !section.contains("endpoints") || !section["endpoints"].is_array() ||
      section["endpoints"].empty() || !section["endpoints"][0].is_string() ||
      !section.contains("pubkey") || !section["pubkey"].is_string()) {
    return util::fail("The updater settings are not complete.");
  }
  auto key = minisign::decode_public_key(section["pubkey"].get<std::string>());
  if (!key) return util::fail(key.error());
  platform::http::ClientOptions client_options;
  client_options.timeout = options.request_limit;
  client_options.extra_trust_anchor_pem = options.extra_trust_anchor_pem;
  auto client = platform::http::Client::create(runtime.executor(), std::move(client_options));
  if (!client) return util::fail(client.error());
  return std::make_shared<Facility>(runtime, *client, section["endpoints"][0].get<std::string>(),
                                    *key);
}

boost::asio::awaitable<util::Result<std::optional<Release>>> Facility::check() {
  auto text = co_await fetch(*client_, endpoint_, kManifestLimit);
  if (!text) co_return util::fail(text.error());
  auto release = read_manifest(*text);
  if (!release) co_return util::fail(release.error());
  const auto announced = parse_version(release->version);
  const auto running = parse_version(config::kVersion);
  if (!announced || !running) co_return util::fail("Invalid version");
  if (*announced <= *running) co_return std::optional<Release>();
  co_return std::optional<Release>(std::move(*release));
}

boost::asio::awaitable<util::Result<std::shared_ptr<const std::string>>> Facility::download(
    const Release& release) {
  auto archive = co_await fetch(*client_, release.url, kArchiveLimit);
  if (!archive) co_return util::fail(archive.error());
  auto shared = std::make_shared<const std::string>(std::move(*archive));
  // The work is a named local (see `fetch`).
  const Release* announced = &release;
  auto work = [this, announced, shared]() -> util::Status {
    if (auto verified = verify(*announced, *shared); !verified) return verified;
    if (auto unpacked = unpack(*shared); !unpacked) return util::fail(unpacked.error());
    return {};
  };
  const util::Status checked = co_await runtime_.blocking(std::move(work));
  if (!checked) co_return util::fail(checked.error());
  co_return shared;
}

util::Status Facility::verify(const Release& release, std::string_view archive) const {
  return minisign::verify(key_, release.signature_file, archive, release.version);
}

boost::asio::awaitable<util::Status> Facility::install(const Release& release,
                                                       std::shared_ptr<const std::string> archive,
                                                       std::filesystem::path target) {
  // The work is a named local (see `fetch`).
  const Release* announced = &release;
  auto work = [this, announced, bytes = std::move(archive), file = std::move(target)]() -> util::Status {
    if (auto verified = verify(*announced, *bytes); !verified) return verified;
    auto unpacked = unpack(*bytes);
    if (!unpacked) return util::fail(unpacked.error());
    return replace_executable(file, *unpacked);
  };
  util::Status installed = co_await runtime_.blocking(std::move(work));
  co_return installed;
}

util::Status replace_executable(const std::filesystem::path& target, std::string_view content) {
  struct stat status{};
  if (::lstat(target.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return util::fail("The program's file is not a regular file.");
  }
  util::fs::WriteOptions options;
  options.mode = status.st_mode & 07777;
  auto written = util::fs::atomic_write(target, content, "the program's file", options);
  if (!written && written.error().step != util::fs::WriteStep::sync_directory) {
    return util::fail(written.error().sentence);
  }
  return {};
}

}  // namespace updater
