/*
 * Maps a page of the requester's RFQs to JSON; `requests` must be present even when empty, while a
 * missing `next_cursor` reads as none, which marks the last page.
 */
#include "exchange/custom/rfqs_page.hpp"

#include "util/json/json.hpp"

namespace exchange::custom {

const util::json::Record<RfqsPage>& json_record(util::json::Tag<RfqsPage>) {
  static const auto record = util::json::Record<RfqsPage>("RfqsPage")
                                 .required("as_of", &RfqsPage::as_of)
                                 .optional("next_cursor", &RfqsPage::next_cursor)
                                 .required("requests", &RfqsPage::requests)
                                 .skip_unknown();
  return record;
}

}  // namespace exchange::custom
