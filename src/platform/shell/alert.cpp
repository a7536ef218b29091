/*
 * Turns the completion callback of `AppHandle::alert` into an awaitable result through a one-shot
 * channel.
 */
#include "platform/shell/alert.hpp"

#include "util/async/oneshot.hpp"

namespace platform::shell {

boost::asio::awaitable<std::optional<std::string>> ask(const AppHandle& app, AlertSpec alert) {
  auto [sender, receiver] = util::async::Oneshot<std::optional<std::string>>::channel();
  // Shared because `std::function` needs a copyable callable.
  auto shared_sender =
      std::make_shared<util::async::Oneshot<std::optional<std::string>>::Sender>(std::move(sender));
  app.alert(std::move(alert), [shared_sender](std::optional<std::string> pressed) {
    shared_sender->send(std::move(pressed));
  });
  // Leaves the callback as sole owner, so a callback dropped uncalled destroys the sender during
  // the wait.
  shared_sender.reset();
  auto answer = co_await receiver.receive();
  co_return answer ? std::move(*answer) : std::nullopt;
}

}  // namespace platform::shell
