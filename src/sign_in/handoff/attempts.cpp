/*
 * Runs at most one browser sign-in at a time, each with its own loopback listener.
 * start_configured() ends the previous attempt, opens a socket, sends the browser to the sign-in
 * page and spawns run_listener(), which delivers one outcome through a one-shot channel to
 * PendingAttempt::wait(). The mutex makes starts and cancellations take turns, and running_ holds
 * the task of the latest attempt until close_previous() clears it.
 */
#include "sign_in/handoff/attempts.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <unistd.h>

#include "sign_in/device/device_name.hpp"
#include "sign_in/pkce/proof.hpp"
#include "sign_in/web_url/web_url.hpp"

namespace sign_in::handoff {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

asio::awaitable<void> run_listener(tcp::acceptor listener, Expected expected,
                                   util::async::Clock& clock, util::async::Clock::duration limit,
                                   util::async::Oneshot<Outcome>::Sender outcome) {
  using namespace asio::experimental::awaitable_operators;
  // The listening socket was opened before the task began, as its port is part of the sign-in
  // address; it moves onto the task's strand, where it and the connections it accepts are used.
  boost::system::error_code error;
  tcp::acceptor own(co_await asio::this_coro::executor);
  // An acceptor is tied to its executor, so the raw socket is released from the old one and
  // assigned to a new one on this task's strand.
  const auto handle = listener.release(error);
  if (!error) own.assign(tcp::v4(), handle, error);
  if (error) {
    // After a successful release no acceptor owns the descriptor; if the assignment failed it has
    // to be closed by hand.
    if (handle >= 0 && !own.is_open()) ::close(handle);
    outcome.send(std::unexpected(HandoffError::Listener));
    co_return;
  }
  // The first side to finish cancels the other: index 0 is the listener's outcome, index 1 means
  // the time limit passed.
  auto ended = co_await (listen(std::move(own), std::move(expected), clock) ||
                         clock.sleep_for(limit));
  if (ended.index() == 0) {
    outcome.send(std::get<0>(std::move(ended)));
  } else {
    outcome.send(std::unexpected(HandoffError::TimedOut));
  }
}

}  // namespace

// Dropping the attempt asks its task to stop but does not wait for it, as a destructor cannot
// suspend.
PendingAttempt::~PendingAttempt() {
  if (listener_) listener_->cancel();
}

asio::awaitable<Outcome> PendingAttempt::wait() {
  // The outcome can be collected once; a second call finds no receiver and reports Cancelled.
  if (!outcome_) co_return std::unexpected(HandoffError::Cancelled);
  auto receiver = std::move(*outcome_);
  outcome_.reset();
  auto delivered = co_await receiver.receive();
  // The channel gave no outcome, which is reported as a cancellation.
  if (!delivered) co_return std::unexpected(HandoffError::Cancelled);
  co_return std::move(*delivered);
}

// Empties the caller's pointer before suspending, then cancels and waits, so the old task has
// ended when this returns. Both callers hold the mutex meanwhile.
asio::awaitable<void> close_previous(std::shared_ptr<util::async::Task>& running) {
  auto previous = std::exchange(running, nullptr);
  if (!previous) co_return;
  previous->cancel();
  co_await previous->wait();
}

asio::awaitable<void> SignInAttempts::cancel() {
  auto guard = co_await mutex_.lock();
  co_await close_previous(running_);
}

asio::awaitable<std::expected<PendingAttempt, HandoffError>> SignInAttempts::start_configured(
    util::async::Clock::duration limit, StartInputs inputs) {
  auto guard = co_await mutex_.lock();
  co_await close_previous(running_);

  std::string device_name = device::normalize_device_name(inputs.device_name);
  auto proof = pkce::Proof::generate();
  if (!proof) co_return std::unexpected(proof.error());

  tcp::acceptor listener(runtime_->strand());
  boost::system::error_code ec;
  listener.open(tcp::v4(), ec);
  // Port 0 lets the system choose a free port, and the loopback address keeps the listener
  // reachable from this computer only.
  if (!ec) listener.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  std::uint16_t port = 0;
  if (!ec) {
    // Reads back the port that was chosen, as the redirect address must name it.
    const auto local = listener.local_endpoint(ec);
    if (!ec) port = local.port();
  }
  // Each step above runs only if the one before succeeded, so this single test covers them all.
  if (ec) co_return std::unexpected(HandoffError::Listener);

  std::string redirect_uri = "http://127.0.0.1:" + std::to_string(port) + "/callback";
  // The browser's URL carries the challenge derived from the verifier; the verifier itself stays
  // in this process, in Expected.
  const std::string challenge = pkce::code_challenge(proof->verifier.view());
  auto url = web_url::build_sign_in_url_with_local(inputs.sign_in_url, proof->state.view(), challenge,
                                                   redirect_uri, device_name, inputs.allow_local_http);
  if (!url) co_return std::unexpected(url.error());
  // The listening socket is bound: a callback that comes before the task runs waits in its backlog.
  const auto opened = inputs.open_browser(*url);
  // Done before the result is examined, so the URL is wiped whether or not the browser opened.
  util::wipe_bytes(url->data(), url->capacity());  // it carries the state
  if (!opened) co_return std::unexpected(HandoffError::Browser);

  auto [sender, receiver] = util::async::Oneshot<Outcome>::channel();
  // The proof and both strings are moved only now because building the URL still needed them.
  Expected expected{std::move(proof->state), std::move(proof->verifier), std::move(redirect_uri),
                    std::move(device_name)};
  // The task is shared with the returned attempt, so it can be stopped by the attempt's destructor
  // as well as by cancel() or the next start.
  running_ = std::make_shared<util::async::Task>(runtime_->spawn(
      run_listener(std::move(listener), std::move(expected), *clock_, limit, std::move(sender))));
  co_return PendingAttempt(std::move(receiver), running_);
}

}  // namespace sign_in::handoff
