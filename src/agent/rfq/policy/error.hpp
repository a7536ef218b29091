#pragma once

// The failure record of the pricing-policy module: a snake_case rule code and one English
// sentence, both fixed texts, shown to users and agents unchanged.

#include <string>

namespace agent::rfq::policy {

struct Error {
  std::string rule;
  std::string detail;

  bool operator==(const Error&) const = default;
};

}  // namespace agent::rfq::policy
