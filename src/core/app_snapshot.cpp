/*
 * Serializes the application state field by field into a JSON writer. The text form runs the same
 * write against a text writer, so both routes give the same document, and nested parts write
 * themselves into that one writer.
 */
#include "core/app_snapshot.hpp"

#include "util/json/json.hpp"

namespace core {
namespace {

// Follows the key with one value in either case, so an unset id reads as null.
void optional_text(util::json::Writer& w, std::string_view key, const std::optional<std::string>& value) {
  w.key(key);
  if (value) {
    w.string(*value);
  } else {
    w.null();
  }
}

}  // namespace

std::string AppSnapshot::to_text() const {
  util::json::TextWriter w;
  write(w);
  return w.take();
}

void AppSnapshot::write(util::json::Writer& w) const {
  w.begin_object();
  w.key("revision");
  w.unsigned_integer(revision);
  w.key("makerTerminalRevision");
  w.unsigned_integer(maker_terminal_revision);
  w.key("mock");
  w.boolean(mock);
  w.key("devFakeExchange");
  w.boolean(dev_fake_exchange);
  w.key("signedIn");
  w.boolean(signed_in);
  w.key("stopped");
  w.boolean(stopped);
  w.key("credentialCleanupPending");
  w.boolean(credential_cleanup_pending);
  w.key("signInPending");
  w.boolean(sign_in_pending);
  w.key("serverRevocationPending");
  w.boolean(server_revocation_pending);
  optional_text(w, "cleanupKeyId", cleanup_key_id);
  w.key("deviceName");
  w.string(device_name);
  optional_text(w, "accountId", account_id);
  w.key("accountProfile");
  util::json::Codec<std::optional<profile::AccountProfile>>::write(account_profile, w);
  optional_text(w, "startupError", startup_error);
  w.key("market");
  // Gets the writer with the key already written, so it has to emit one complete value before the
  // object is closed.
  market.write(w);
  w.end_object();
}

}  // namespace core
