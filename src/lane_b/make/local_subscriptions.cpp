// The local subscription actions: the subscription record's transitions run on the working copy
// of the Make store, draft revisions drawn from the store's id counter.

#include <algorithm>
#include <utility>

#include "lane_b/make/counter.hpp"
#include "lane_b/make/facts.hpp"
#include "lane_b/make/id.hpp"
#include "lane_b/make/local_families.hpp"
#include "lane_b/make/settings_checks.hpp"
#include "lane_b/make/store.hpp"
#include "lane_b/make/subscription_lifecycle.hpp"

namespace lane_b::make::local {

namespace local_subscriptions_detail {

// The part of the store the transitions work on.
subscriptions::Book book_of(const store::Saved& saved) {
  subscriptions::Book book;
  book.records = saved.subscriptions;
  book.configuration_revision = saved.configuration_revision;
  book.reviewed_configuration = saved.reviewed_configuration;
  book.operations.reserve(saved.operations.size());
  for (const auto& operation : saved.operations) book.operations.push_back(operation.view);
  return book;
}

// Takes an accepted transition into the store: the records, the configuration revision and its
// review, and the store's operations without those the transition dropped.
void write_back(store::Saved& saved, subscriptions::Book book) {
  saved.subscriptions = std::move(book.records);
  saved.configuration_revision = book.configuration_revision;
  saved.reviewed_configuration = book.reviewed_configuration;
  std::erase_if(saved.operations, [&](const store::Operation& operation) {
    return std::ranges::find(book.operations, operation.view) == book.operations.end();
  });
}

subscriptions::Facts lifecycle_facts(const Work& work) {
  subscriptions::Facts out;
  out.catalog = catalog(work.facts);
  out.capabilities = work.facts.capabilities;
  out.activation_available =
      out.capabilities && out.capabilities->available && out.capabilities->make_allowed;
  out.applied_assets = work.working.settings.limits.allowed_assets;
  return out;
}

subscriptions::NextRevision counter(const Work& work) {
  return [&path = work.store_path] { return store::identity_number(path); };
}

// Runs one transition on the working copy's subscriptions; the store changes only when it is
// accepted.
template <typename Transition>
Result transition(Work& work, Transition&& step) {
  subscriptions::Book book = book_of(work.working);
  subscriptions::Outcome changed = std::forward<Transition>(step)(book);
  if (!changed) return std::unexpected(std::move(changed.error()));
  write_back(work.working, std::move(book));
  Outcome out;
  out.changed = true;
  out.notice = std::move(changed->notice);
  if (changed->operation) {
    out.operation = Outcome::Operation{*changed->operation, std::move(changed->subscription_id)};
  }
  return out;
}

}  // namespace local_subscriptions_detail

using namespace local_subscriptions_detail;

Result run(const types::StageSubscription& action, Work& work) {
  // A new record's id is made only when there is room for one.
  std::string new_id;
  if (!action.id && work.working.subscriptions.size() < subscriptions::kMaxRecords) {
    auto made = id();
    if (!made) return std::unexpected(std::move(made.error()));
    new_id = std::move(*made);
  }
  const subscriptions::Facts facts = lifecycle_facts(work);
  return transition(work, [&](subscriptions::Book& book) {
    return subscriptions::stage(book, action.id, action.draft, facts, counter(work), new_id);
  });
}

Result run(const types::ApplySubscription& action, Work& work) {
  const subscriptions::Facts facts = lifecycle_facts(work);
  return transition(work, [&](subscriptions::Book& book) {
    return subscriptions::apply(book, action.id, action.draft_version, facts);
  });
}

Result run(const types::DisableSubscription& action, Work& work) {
  return transition(work, [&](subscriptions::Book& book) {
    return subscriptions::disable(book, action.id, action.subscription_version);
  });
}

Result run(const types::ArchiveSubscription& action, Work& work) {
  return transition(
      work, [&](subscriptions::Book& book) { return subscriptions::archive(book, action.id); });
}

Result run(const types::DiscardSubscriptionDraft& action, Work& work) {
  return transition(work, [&](subscriptions::Book& book) {
    return subscriptions::discard_draft(book, action.id, action.draft_version);
  });
}

Result run(const types::SetSubscriptionOverride& action, Work& work) {
  return transition(work, [&](subscriptions::Book& book) {
    return subscriptions::set_override(book, action.id, action.mode, counter(work));
  });
}

}  // namespace lane_b::make::local
