/*
 * Each command travels through the queue as a Command variant and carries its own reply sender, so
 * whoever takes the command also holds the means to answer it. Withdrawing custom quotes answers
 * with an acknowledgment or an error, the other commands with a plain status. The client stops
 * waiting at its time limit, so a sender can outlive the receiver it answers.
 */
#pragma once

// The requests that the exchange client sends its connection task, each with a one-shot reply.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "exchange/custom/maker/withdraw_all_ack.hpp"
#include "exchange/partial_sheet_update.hpp"
#include "util/async/oneshot.hpp"
#include "util/result.hpp"

namespace exchange::real {

using Reply = util::async::Oneshot<util::Status>::Sender;
using WithdrawReply = util::async::Oneshot<util::Result<custom::maker::WithdrawAllAck>>::Sender;

struct SheetPolicyCommand {
  bool disconnect_fallback = false;
  Reply reply;
};
struct WithdrawCustomCommand {
  std::uint64_t update_id = 0;
  WithdrawReply reply;
};
struct UpdateCommand {
  PartialSheetUpdate update;
  Reply reply;
};
struct QuoteAssetsCommand {
  std::vector<std::string> symbols;
  Reply reply;
};
struct HeartbeatCommand {
  Reply reply;
};
struct CancelCommand {
  Reply reply;
};
struct ResumeCommand {
  Reply reply;
};
struct RiskResumeCommand {
  Reply reply;
};
struct ReconnectCommand {
  Reply reply;
};
struct DisconnectCommand {
  Reply reply;
};

using Command =
    std::variant<SheetPolicyCommand, WithdrawCustomCommand, UpdateCommand, QuoteAssetsCommand,
                 HeartbeatCommand, CancelCommand, ResumeCommand, RiskResumeCommand,
                 ReconnectCommand, DisconnectCommand>;

}  // namespace exchange::real
