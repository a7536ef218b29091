/*
 * Reduces a core snapshot to the values later steps compare to notice a changed session.
 */
#include "asset_settings/commands/binding.hpp"

#include "core/app_snapshot.hpp"

namespace asset_settings::commands {

util::Result<Binding> Binding::read(const core::AppSnapshot& snapshot) {
  // Session trouble is reported first, so a signed-out snapshot without an account id still gets
  // kSignInToReview.
  if (!snapshot.signed_in || snapshot.credential_cleanup_pending ||
      snapshot.market.credential_error) {
    return util::fail(std::string(kSignInToReview));
  }
  if (!snapshot.account_id) return util::fail(std::string(kAccountUnavailable));
  return Binding{*snapshot.account_id, snapshot.market.device_key_id,
                 snapshot.market.catalog_generation, snapshot.stopped};
}

}  // namespace asset_settings::commands
