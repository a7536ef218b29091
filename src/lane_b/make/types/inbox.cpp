/*
 * Writes and reads the inbox as JSON, decides which quotes count as live, and computes the token
 * that ties an approval to what was shown. An inbox travels through one keyed-map codec, which
 * uses the item record, which in turn nests the quote record. The token is a hash over
 * hand-assembled JSON whose offer part comes from a cache shared by the whole process and guarded
 * by a mutex. Both publication listings go through one helper, so the vector and the map form
 * apply the same filter.
 */
#include "lane_b/make/types/inbox.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "agent/rfq/limits/usd_json.hpp"
#include "util/json/json.hpp"
#include "util/sha256.hpp"

namespace lane_b::make::types {

using util::json::Record;
using util::json::Tag;

// These names are part of the stored inbox text, so changing one changes the stored form as well
// as what the page sees.
const util::json::Enum<InboxStatus>& json_enum(Tag<InboxStatus>) {
  static const util::json::Enum<InboxStatus> table{
      {InboxStatus::received, "received"},
      {InboxStatus::needsChoice, "needsChoice"},
      {InboxStatus::awaitingRequestApproval, "awaitingRequestApproval"},
      {InboxStatus::awaitingQuoteApproval, "awaitingQuoteApproval"},
      {InboxStatus::pricing, "pricing"},
      {InboxStatus::live, "live"},
      {InboxStatus::declined, "declined"},
      {InboxStatus::closed, "closed"},
      {InboxStatus::restored, "restored"},
  };
  return table;
}

const Record<MakeQuote>& json_record(Tag<MakeQuote>) {
  using Q = MakeQuote;
  static const auto record = Record<Q>("MakeQuote")
                                 .defaulted("acceptedPending", &Q::accepted_pending)
                                 .optional("publishedAt", &Q::published_at)
                                 .required("quoteId", &Q::quote_id)
                                 .required("version", &Q::version)
                                 .required("premiumUsd", &Q::premium_usd)
                                 .required("validUntil", &Q::valid_until)
                                 .required("bands", &Q::bands)
                                 .required("status", &Q::status)
                                 .array_form();
  return record;
}

// Leaving selection_revision out of this list is what keeps it in memory only. Since equality does
// compare it, an item with a chosen revision is not equal to its own copy after a round trip
// through text.
const Record<InboxItem>& json_record(Tag<InboxItem>) {
  using I = InboxItem;
  static const auto record =
      Record<I>("InboxItem")
          .required("requestToken", &I::request_token)
          .optional("quoteReview", &I::quote_review)
          .required("rfqId", &I::rfq_id)
          .required("offer", &I::offer)
          .required("status", &I::status)
          .required("matchingSubscriptionIds", &I::matching_subscription_ids)
          .optional("selectedSubscriptionId", &I::selected_subscription_id)
          .optional("mode", &I::mode)
          .required("modeChoiceRequired", &I::mode_choice_required)
          .optional("draftQuote", &I::draft_quote)
          .optional("quote", &I::quote)
          .optional("reason", &I::reason)
          .required("seenCount", &I::seen_count)
          .array_form();
  return record;
}

bool MakeQuote::holds_slot(std::int64_t now) const {
  // An unknown quote may still be live on the exchange, so it keeps its slot. With any other
  // status the quote holds none, even when accepted_pending is set.
  if (status != "live" && status != "unknown") return false;
  // With valid_until 1000 a quote holds its slot at 999 and frees it at 1000; an accepted-pending
  // one keeps it past that time.
  return accepted_pending || valid_until > now;
}

bool holds_slot(const std::optional<MakeQuote>& quote, std::int64_t now) {
  return quote.has_value() && quote->holds_slot(now);
}

// Scans from the front and returns null when nothing matches. The pointer refers into the caller's
// vector, so it dies with the vector or when the vector reallocates.
const InboxItem* find_item(const std::vector<InboxItem>& inbox, std::string_view rfq_id) {
  for (const auto& item : inbox) {
    if (item.rfq_id == rfq_id) return &item;
  }
  return nullptr;
}

namespace {
// A repeated RFQ id is refused (the kit's default map rules).
using InboxCodec = util::json::KeyedMapCodec<util::json::Codec<InboxItem>>;
}

std::string inbox_to_text(const Inbox& inbox) { return util::json::to_text<Inbox, InboxCodec>(inbox); }

util::Result<Inbox> inbox_from_text(std::string_view text) {
  return util::json::decode_text<Inbox, InboxCodec>(text);
}

namespace {

// An offer written with its keys in byte order at every depth. Writing it goes through an
// in-memory value and is most of a token's cost, while an item's offer never changes once it is
// admitted and every pass tokenises every open item again; so the text is kept by RFQ id and used
// again while the offer is equal in every field. The memory is bounded: at 1,024 offers it starts
// afresh.
class SortedOfferTexts {
 public:
  // Looks up under the lock, writes the text outside it, then locks again to store, so slow
  // writing does not hold up other threads. Two threads that miss on the same offer both write it;
  // the texts are equal, so it does not matter which one is kept. The shared pointer keeps a
  // returned text alive after its entry is replaced or cleared.
  std::shared_ptr<const std::string> text(const exchange::custom::Offer& offer) {
    {
      const std::lock_guard lock(mutex_);
      const auto found = by_rfq_.find(offer.rfq_id);
      // The id alone is not enough: an offer that arrives under a known RFQ id with different
      // terms must miss, or its token would be computed from the old terms.
      if (found != by_rfq_.end() && found->second.offer == offer) return found->second.text;
    }
    auto written =
        std::make_shared<const std::string>(util::json::dump(util::json::to_value(offer)));
    const std::lock_guard lock(mutex_);
    // Drops everything instead of choosing a victim: with 1,024 entries kept, the next miss
    // empties the map and leaves one. This costs rewriting, not correctness.
    if (by_rfq_.size() >= kMaxKept) by_rfq_.clear();
    by_rfq_.insert_or_assign(offer.rfq_id, Kept{offer, written});
    return written;
  }

 private:
  static constexpr std::size_t kMaxKept = 1024;
  struct Kept {
    exchange::custom::Offer offer;
    std::shared_ptr<const std::string> text;
  };
  // Guards by_rfq_, which is the only state that changes.
  std::mutex mutex_;
  std::unordered_map<std::string, Kept> by_rfq_;
};

}  // namespace

// For choice "a", revision 7 and matches "a" and "b", the hashed text starts
// {"choice":"a","configurationRevision":7,"matches":["a","b"],"mode": and ends with the offer. The
// order of matches counts, so the same ids in another order give another token.
std::string request_token(const std::optional<std::string>& choice,
                          std::uint64_t configuration_revision,
                          const std::vector<std::string>& matches,
                          const std::optional<HandlingMode>& mode,
                          const exchange::custom::Offer& offer) {
  // One cache for all callers in the process, which is why the class does its own locking.
  static SortedOfferTexts sorted_offers;
  const auto offer_text = sorted_offers.text(offer);
  // The outer keys written in byte order by hand; each value in its compact form.
  std::string document = R"({"choice":)";
  document += util::json::to_text(choice);
  document += R"(,"configurationRevision":)";
  document += std::to_string(configuration_revision);
  document += R"(,"matches":)";
  document += util::json::to_text(matches);
  document += R"(,"mode":)";
  document += util::json::to_text(mode);
  document += R"(,"offer":)";
  document += *offer_text;
  document += '}';
  // The hash covers exact bytes, so a change in spacing, key order or value format alters every
  // token, including those already stored with items.
  return util::sha256::hex(document);
}

}  // namespace lane_b::make::types

namespace lane_b::make::capacity {

namespace {
// Stricter than the slot rule: a quote of unknown status is left out here although holds_slot may
// count it, and expiry is not looked at.
void add_publication(const types::InboxItem& item,
                     std::vector<std::pair<std::string, std::string>>& out) {
  if (!item.quote) return;
  // A closed item can still carry a quote whose last known status is "live", so the item's own
  // status has to be tested too.
  if (item.status == types::InboxStatus::closed) return;
  if (item.quote->status != "live") return;
  out.emplace_back(item.rfq_id, item.quote->quote_id);
}
}  // namespace

std::vector<std::pair<std::string, std::string>> publication_ids(
    const std::vector<types::InboxItem>& inbox) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& item : inbox) add_publication(item, out);
  return out;
}

// The map yields its items by ascending RFQ id, so the pairs come out in that order, whatever the
// order of arrival.
std::vector<std::pair<std::string, std::string>> publication_ids(const types::Inbox& inbox) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [id, item] : inbox) add_publication(item, out);
  return out;
}

}  // namespace lane_b::make::capacity
