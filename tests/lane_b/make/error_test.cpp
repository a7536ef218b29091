/*
 * Fixes the JSON form in which Make errors are written, since readers depend on the exact code
 * names, the order of the two members and the wording. One test walks through the codes with a
 * sentence for each, and the other spells out one whole error and the special apostrophe.
 */
#include "lane_b/make/types/error.hpp"

#include <gtest/gtest.h>

#include "util/json/json.hpp"

namespace lane_b::make::types {
namespace {

TEST(MakeError, EveryCodeIsWrittenInCamelCaseWithCodeBeforeMessage) {
  struct Case {
    ErrorCode code;
    std::string_view text;
    std::string_view sentence;
  };
  const Case cases[] = {
      {ErrorCode::signedOut, "signedOut", sentence::kSignIn},
      {ErrorCode::accountChanged, "accountChanged", sentence::kAccountChanged},
      {ErrorCode::staleRevision, "staleRevision", sentence::kStaleAction},
      {ErrorCode::corruptStore, "corruptStore", sentence::kCorruptStore},
      {ErrorCode::storageUnavailable, "storageUnavailable", sentence::kStorageUnavailable},
      {ErrorCode::invalidInput, "invalidInput", sentence::kInvalidInput},
      {ErrorCode::notFound, "notFound", sentence::kNotFound},
      {ErrorCode::capacity, "capacity", sentence::kSubscriptionLimit},
      {ErrorCode::conflictingOffer, "conflictingOffer", sentence::kConflictingOffer},
      {ErrorCode::liveQuoteLimit, "liveQuoteLimit", sentence::kLiveQuoteLimit},
      {ErrorCode::choiceRequired, "choiceRequired", sentence::kChoiceRequired},
      {ErrorCode::unavailable, "unavailable", sentence::kUncertainSubscription},
  };
  // This counts the rows above and not the enum, so a newly added code needs its own row here and
  // a new total.
  ASSERT_EQ(std::size(cases), 12u);
  for (const auto& c : cases) {
    EXPECT_EQ(util::json::to_text(c.code), "\"" + std::string(c.text) + "\"");
    // The expected text is joined by hand, which also checks that code stands before message. The
    // sentence goes through the JSON library for its quoting; by default that leaves non-ASCII
    // letters such as U+2019 as they are.
    const std::string written = util::json::to_text(MakeError(c.code, c.sentence));
    EXPECT_EQ(written, "{\"code\":\"" + std::string(c.text) + "\",\"message\":" +
                           nlohmann::json(std::string(c.sentence)).dump() + "}");
  }
}

TEST(MakeError, StaleRevisionAndTheTypographicApostrophe) {
  EXPECT_EQ(util::json::to_text(MakeError(ErrorCode::staleRevision, sentence::kStaleAction)),
            R"({"code":"staleRevision","message":"Make changed. Refresh before applying this action."})");
  // Two sentences carry U+2019, not an ASCII apostrophe.
  EXPECT_NE(sentence::kUncertainSubscription.find("subscription\xE2\x80\x99s"), std::string::npos);
  EXPECT_EQ(invalid_input(), MakeError(ErrorCode::invalidInput,
                                       "Review the Make settings and try again."));
}

}  // namespace
}  // namespace lane_b::make::types
