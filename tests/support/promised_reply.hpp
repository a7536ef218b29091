#pragma once

// The page's side of one command invocation: keeps its one answer, {resolved, value}, for the
// test to wait on.

#include <future>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/shell/app.hpp"

namespace test_support {

class PromisedReply final : public platform::shell::Reply {
 public:
  void resolve(const nlohmann::json& value) override { promise_.set_value({true, value}); }
  void reject(const nlohmann::json& value) override { promise_.set_value({false, value}); }
  std::future<std::pair<bool, nlohmann::json>> answer() { return promise_.get_future(); }

 private:
  std::promise<std::pair<bool, nlohmann::json>> promise_;
};

}  // namespace test_support
