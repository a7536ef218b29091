#pragma once

// The bounded command channel between the exchange client and its connection task (128 entries).
// Included only by the two sides' .cpp files.

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>
#include <memory>

#include "exchange/real/command.hpp"

namespace exchange::real {

inline constexpr std::size_t kCommandCapacity = 128;

struct CommandQueue {
  explicit CommandQueue(boost::asio::any_io_executor executor)
      : channel(std::move(executor), kCommandCapacity) {}
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::unique_ptr<Command>)>
      channel;
};

}  // namespace exchange::real
