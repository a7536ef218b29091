/*
 * Describes how the catalog and its nested parts map to JSON members, each description built on
 * first use and returned by reference. Reading a catalog reaches the other three through its field
 * types: the capabilities, the sources, and the assets within a source. Each level skips members
 * it does not list, so additions to the catalog do not stop it from being read, while a missing
 * required member does.
 */
#include "exchange/protocol/wire/catalog.hpp"

#include "util/json/json.hpp"

namespace exchange::protocol::wire {

// The blocks are taken as raw JSON, so one with an unexpected shape does not fail the catalog at
// this point.
const util::json::Record<CatalogCapabilities>& json_record(util::json::Tag<CatalogCapabilities>) {
  static const auto record = util::json::Record<CatalogCapabilities>("CatalogCapabilities")
                                 .optional("maker_risk", &CatalogCapabilities::maker_risk)
                                 .optional("custom_rfqs", &CatalogCapabilities::custom_rfqs)
                                 .skip_unknown()
                                 .array_form();
  return record;
}

const util::json::Record<CatalogAsset>& json_record(util::json::Tag<CatalogAsset>) {
  static const auto record = util::json::Record<CatalogAsset>("CatalogAsset")
                                 .required("asset", &CatalogAsset::asset)
                                 .optional("tick_size", &CatalogAsset::tick_size)
                                 .skip_unknown()
                                 .array_form();
  return record;
}

// A source without assets still loads, with an empty list. The id and settlement are required
// because their fields start out with real enum values, which would otherwise pass for something
// the exchange had sent.
const util::json::Record<CatalogSource>& json_record(util::json::Tag<CatalogSource>) {
  static const auto record = util::json::Record<CatalogSource>("CatalogSource")
                                 .defaulted("quote_currency", &CatalogSource::quote_currency)
                                 .required("id", &CatalogSource::id)
                                 .required("settlement", &CatalogSource::settlement)
                                 .defaulted("assets", &CatalogSource::assets)
                                 .skip_unknown()
                                 .array_form();
  return record;
}

const util::json::Record<Catalog>& json_record(util::json::Tag<Catalog>) {
  static const auto record = util::json::Record<Catalog>("Catalog")
                                 .defaulted("capabilities", &Catalog::capabilities)
                                 .required("sources", &Catalog::sources)
                                 .required("protocol_version", &Catalog::protocol_version)
                                 .required("account_id", &Catalog::account_id)
                                 .skip_unknown()
                                 .array_form();
  return record;
}

}  // namespace exchange::protocol::wire
