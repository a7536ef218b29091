#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/client.hpp"
#include "util/async/clock.hpp"
#include "util/result.hpp"

namespace auth_real::reachability {

// Whether a URL answers: HEAD (then GET when the server refuses HEAD with 405 or 501), no body
// read, 5 s in all. Not reachable: no answer, a 5xx status, or 404 when `strict`.
boost::asio::awaitable<bool> probe(std::shared_ptr<platform::http::Client> client, std::string url,
                                   bool strict, util::async::Clock& clock);

// The sign-in page (strict) and the exchange's catalog, probed at the same time.
boost::asio::awaitable<util::Status> check(std::shared_ptr<platform::http::Client> client,
                                           std::string api_base, std::string sign_in_url,
                                           util::async::Clock& clock);

}  // namespace auth_real::reachability
