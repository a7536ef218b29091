#pragma once

#include <memory>

#include "agent/rfq/calculation/engine.hpp"
#include "agent/rfq/calculation/readiness/certification.hpp"

namespace agent::rfq::calculation {

using EngineCertification = readiness::Certification<Engine>;

// The process's one certification of the calculation engine (`Engine::is_valid` as its validity
// test), made on first use.
std::shared_ptr<EngineCertification> certification();

// The check `Engine::initialize_until` runs: discover the runtime, build the engine, self-check.
boost::asio::awaitable<EngineCertification::Outcome> discover_and_check();

}  // namespace agent::rfq::calculation
