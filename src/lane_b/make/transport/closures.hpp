#pragma once

// The unbounded channel on which the Make transport hands the closure watcher the closed RFQs it
// happens to read. Sending never waits; once the receiver is gone a record is dropped without
// notice, and once the last sender is gone the receiver learns that no more will come.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "exchange/custom/closed.hpp"

namespace lane_b::make::transport {

struct ClosureState;  // closures.cpp
struct ClosureSenders;
class ClosureReceiver;
class ClosureSender;

std::pair<ClosureSender, ClosureReceiver> closure_channel();

class ClosureSender {
 public:
  // False when the receiver is gone (the record is dropped).
  bool send(exchange::custom::Closed record) const;

 private:
  friend std::pair<ClosureSender, ClosureReceiver> closure_channel();
  explicit ClosureSender(std::shared_ptr<ClosureSenders> senders) : senders_(std::move(senders)) {}
  std::shared_ptr<ClosureSenders> senders_;  // shared by every copy; the last one closes
};

class ClosureReceiver {
 public:
  ClosureReceiver(ClosureReceiver&&) noexcept = default;
  ClosureReceiver& operator=(ClosureReceiver&&) noexcept = default;
  ~ClosureReceiver();

  // The oldest record not yet taken, if one is there.
  std::optional<exchange::custom::Closed> try_receive();
  // Waits for the next record; none once every sender is gone and nothing is left.
  boost::asio::awaitable<std::optional<exchange::custom::Closed>> receive();

 private:
  friend std::pair<ClosureSender, ClosureReceiver> closure_channel();
  explicit ClosureReceiver(std::shared_ptr<ClosureState> state) : state_(std::move(state)) {}
  std::shared_ptr<ClosureState> state_;
};

}  // namespace lane_b::make::transport
