/*
 * Finds out whether the sign-in page and the exchange answer over HTTP. check() runs two probe()
 * calls side by side, and each races probe_once() against a timer. Only status codes are judged,
 * and when both probes fail the sign-in page is the one reported.
 */
#include "auth_real/reachability/reachability.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>

namespace auth_real::reachability {
namespace {

namespace asio = boost::asio;
using platform::http::Method;
using platform::http::Request;

constexpr std::chrono::seconds kProbeLimit{5};

asio::awaitable<bool> probe_once(std::shared_ptr<platform::http::Client> client, std::string url,
                                 bool strict) {
  auto answer = co_await client->send(Request(Method::head, url));
  if (!answer) co_return false;
  unsigned status = answer->status();
  // The GET status replaces the HEAD status and goes through the same tests below: a second 405
  // counts as reachable, a second 501 does not.
  if (status == 405 || status == 501) {
    auto again = co_await client->send(Request(Method::get, url));
    if (!again) co_return false;
    status = again->status();
  }
  if (status >= 500 && status <= 599) co_return false;
  // A 404 still shows that a server is answering, which is enough for the exchange; the sign-in
  // page itself has to exist.
  if (strict && status == 404) co_return false;
  co_return true;
}

}  // namespace

asio::awaitable<bool> probe(std::shared_ptr<platform::http::Client> client, std::string url,
                            bool strict, util::async::Clock& clock) {
  using namespace asio::experimental::awaitable_operators;
  // The first side to finish cancels the other, and index 0 means the probe won. The limit covers
  // both requests together: a HEAD that takes 3 s leaves 2 s for the GET.
  auto outcome = co_await (probe_once(std::move(client), std::move(url), strict) ||
                           clock.sleep_for(kProbeLimit));
  co_return outcome.index() == 0 && std::get<0>(outcome);
}

asio::awaitable<util::Status> check(std::shared_ptr<platform::http::Client> client,
                                    std::string api_base, std::string sign_in_url,
                                    util::async::Clock& clock) {
  using namespace asio::experimental::awaitable_operators;
  // "catalog" resolved against a base whose path ends in "/".
  if (api_base.empty() || api_base.back() != '/') {
    co_return util::fail("Can't reach the exchange right now. Try again later.");
  }
  const std::string catalog = api_base + "catalog";
  // Both probes run to their end, so the wait is about 5 s at worst and not 10.
  auto [page, exchange] = co_await (probe(client, std::move(sign_in_url), true, clock) &&
                                    probe(client, catalog, false, clock));
  if (!page) co_return util::fail("The sign-in page isn't available yet. Try again later.");
  if (!exchange) co_return util::fail("Can't reach the exchange right now. Try again later.");
  co_return util::Status{};
}

}  // namespace auth_real::reachability
