/*
 * Maps the four connection states to the lowercase words written in JSON, through one table built
 * on the first call and shared afterwards.
 */
#include "exchange/connection_state.hpp"

#include "util/json/json.hpp"

namespace exchange {

const util::json::Enum<ConnectionState>& json_enum(util::json::Tag<ConnectionState>) {
  static const util::json::Enum<ConnectionState> table{
      {ConnectionState::connecting, "connecting"},
      {ConnectionState::connected, "connected"},
      {ConnectionState::reconnecting, "reconnecting"},
      {ConnectionState::stopped, "stopped"}};
  return table;
}

}  // namespace exchange
