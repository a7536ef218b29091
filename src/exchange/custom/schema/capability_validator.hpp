#pragma once

// The validator of the catalog's custom-market capability block (the `custom_rfqs` member of its
// `capabilities`): the catalog's own sub-schema for that block, compiled against "catalog",
// "structure", "shared", "error" and the six maker-risk documents. Independent of the registry: a
// failure of one leaves the other alone.

#include "exchange/custom/schema/registry.hpp"
#include "util/json_schema/validator.hpp"
#include "util/result.hpp"

namespace exchange::custom::schema::capability_fragment {

// Builds the validator. The failure is one of the sentences "Invalid bundled risk schema",
// "Invalid bundled risk id", "Invalid registry" or "Invalid capability schema".
util::Result<util::json_schema::Validator> build(const DocumentSource& source);

// The process-wide capability validator over the embedded documents, built once on first use; a
// failed build is kept and returned on every call.
const util::Result<util::json_schema::Validator>& validator();

}  // namespace exchange::custom::schema::capability_fragment
