/*
 * Maps a refusal's kind to a coarser outcome code and to a text; `program` affects neither.
 */
#include "agent/rfq/error.hpp"

namespace agent::rfq {

orchestration::Code Error::code() const {
  using orchestration::Code;
  switch (kind) {
    case Stopped:
      return Code::stopped;
    case Capacity:
      return Code::capacity;
    case AlreadyActive:
      return Code::already_active;
    case Expired:
      return Code::expired;
    case Cancelled:
      return Code::cancelled;
    // These five share the fallback code below; naming them instead of using `default` lets
    // compilers warn about an unlisted kind.
    case InvalidSpec:
    case InvalidCapacity:
    case Unavailable:
    case Process:
    case Internal:
      break;
  }
  return Code::unavailable;
}

std::string_view Error::text() const { return kind == Unavailable ? kCalculationNotReady : ""; }

}  // namespace agent::rfq
