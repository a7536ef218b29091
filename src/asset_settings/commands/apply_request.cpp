/*
 * Binds each apply argument to its JSON key in one table.
 */
#include "asset_settings/commands/apply_request.hpp"

#include "util/json/json.hpp"

namespace asset_settings::commands {

const util::json::Record<ApplyRequest>& json_record(util::json::Tag<ApplyRequest>) {
  // Built on the first call and shared afterwards, so the returned reference stays valid for later
  // callers.
  static const auto record = util::json::Record<ApplyRequest>("ApplyRequest")
                                 .required("token", &ApplyRequest::token)
                                 .optional("makeDraftVersion", &ApplyRequest::make_draft_version)
                                 .required("confirmWidening", &ApplyRequest::confirm_widening);
  return record;
}

}  // namespace asset_settings::commands
