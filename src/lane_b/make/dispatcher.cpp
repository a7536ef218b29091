#include "lane_b/make/dispatcher.hpp"

namespace lane_b::make::dispatcher {

bool Retry::waiting(const types::InboxItem& item, std::chrono::steady_clock::time_point now) const {
  return item.request_token == request_token && item.quote == quote && now < until;
}

}  // namespace lane_b::make::dispatcher
