// The project's exp under the C library's name, so that the statically linked oracle's erfc calls
// it instead of the C library's own.
#include "agent/rfq/policy/fdlibm.hpp"

extern "C" double exp(double x) { return agent::rfq::policy::fdlibm::exp(x); }
