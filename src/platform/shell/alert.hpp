#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/shell/app.hpp"

namespace platform::shell {

// Shows `alert` on the main thread and waits for the user: the label of the pressed button, or
// nothing when the dialog was closed another way or could not be shown. The waiting task does not
// hold a thread while the dialog is open.
boost::asio::awaitable<std::optional<std::string>> ask(const AppHandle& app, AlertSpec alert);

}  // namespace platform::shell
