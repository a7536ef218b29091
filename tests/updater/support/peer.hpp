#pragma once

// The updater against the release peer: its settings, a release file to serve, and the peer's
// count of manifest requests.

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/http/client.hpp"
#include "support/child_process.hpp"
#include "updater/settings.hpp"
#include "updater/support/signing.hpp"
#include "util/support/temp_dir.hpp"
#include "util/async/runtime.hpp"

namespace updater_test {

// A release file in a temporary folder of its own.
class ReleaseFile {
 public:
  explicit ReleaseFile(const std::string& content = "#!/bin/sh\necho 'the release'\n") {
    write_file(path(), content);
  }

  std::filesystem::path path() const { return folder_.path() / "release"; }
  std::string content() const { return read_file(path()); }

 private:
  util_test::TempDir folder_;
};

// The updater's settings for the peer.
inline updater::UpdaterSettings settings_for(const test_support::ReleaseServerProcess& peer,
                                             const std::string& pubkey = "") {
  updater::UpdaterSettings settings;
  settings.section = std::make_shared<const nlohmann::json>(
      nlohmann::json{{"endpoints", {peer.manifest_url()}},
                     {"pubkey", pubkey.empty() ? peer.public_key() : pubkey},
                     {"requireSignedVersion", true}});
  settings.extra_trust_anchor_pem = peer.authority_pem();
  return settings;
}

// How many manifest requests the peer has answered.
inline int manifest_requests(util::async::Runtime& runtime,
                             const test_support::ReleaseServerProcess& peer) {
  platform::http::ClientOptions options;
  options.use_proxy = false;
  options.extra_trust_anchor_pem = peer.authority_pem();
  auto client = platform::http::Client::create(options).value();
  return runtime.block_on(
      [](std::shared_ptr<platform::http::Client> client, std::string url) -> boost::asio::awaitable<int> {
        platform::http::Request request(platform::http::Method::get, std::move(url));
        auto response = co_await client->send(std::move(request));
        if (!response) co_return -1;
        auto body = co_await response->read_body(4096);
        if (!body) co_return -1;
        co_return nlohmann::json::parse(*body).at("count").get<int>();
      }(client, peer.control_url() + "/manifest-requests"));
}

}  // namespace updater_test
