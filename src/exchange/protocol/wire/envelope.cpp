/*
 * Maps the outer frame object and the heartbeat payload to their structs. The payload member goes
 * through a codec of its own that demands its presence but ignores its content, so the envelope
 * can be read before the kind of payload is known.
 */
#include "exchange/protocol/wire/envelope.hpp"

#include "util/json/json.hpp"

namespace exchange::protocol::wire {
namespace {

// A member that must be there, whatever its value, and is not kept.
struct PresentOnly {
  using value_type = nlohmann::json;
  // Succeeds without touching the target or the context, so a payload of any kind passes and the
  // field keeps its default null.
  static bool read(const nlohmann::json&, nlohmann::json&, util::json::ReadContext&) {
    return true;
  }
  // Writes the field as it stands: an envelope that was read and is written again carries a null
  // payload.
  static void write(const nlohmann::json& value, util::json::Writer& w) { w.value(value); }
};

}  // namespace

const util::json::Record<Envelope>& json_record(util::json::Tag<Envelope>) {
  static const auto record = util::json::Record<Envelope>("Envelope")
                                 .required("type", &Envelope::type)
                                 .optional("id", &Envelope::id)
                                 .required("server_ts", &Envelope::server_ts)
                                 .optional("received_at", &Envelope::received_at)
                                 .optional("cursor", &Envelope::cursor)
                                 .required<PresentOnly>("payload", &Envelope::payload)
                                 .skip_unknown()
                                 .array_form();
  return record;
}

const util::json::Record<ServerHeartbeat>& json_record(util::json::Tag<ServerHeartbeat>) {
  static const auto record = util::json::Record<ServerHeartbeat>("ServerHeartbeat")
                                 .required("server_ts", &ServerHeartbeat::server_ts)
                                 .skip_unknown()
                                 .array_form();
  return record;
}

}  // namespace exchange::protocol::wire
