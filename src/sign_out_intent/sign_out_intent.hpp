#pragma once

#include <filesystem>

#include "util/result.hpp"

namespace sign_out_intent {

// The marker of a sign-out that has not finished, so that the next start-up finishes it first.
// Absent → "pending" (sign-out started) → "revoked" (the server revoked the key) → absent.
class SignOutIntent {
 public:
  virtual ~SignOutIntent() = default;

  // A sign-out is pending (whatever the marker holds).
  virtual util::Result<bool> is_pending() = 0;
  virtual util::Status mark_pending() = 0;
  virtual util::Status clear() = 0;
  virtual util::Status mark_server_revoked() = 0;
  // A sign-out is pending and the server has not yet confirmed the revocation of its key.
  virtual util::Result<bool> server_revocation_pending() = 0;
};

// The marker as the file "real-sign-out-pending" in the data directory: it holds exactly "pending"
// or "revoked", written in place.
class FileSignOutIntent final : public SignOutIntent {
 public:
  explicit FileSignOutIntent(std::filesystem::path path) : path_(std::move(path)) {}

  util::Result<bool> is_pending() override;
  util::Status mark_pending() override;
  util::Status clear() override;
  util::Status mark_server_revoked() override;
  util::Result<bool> server_revocation_pending() override;

 private:
  std::filesystem::path path_;
};

inline constexpr const char* kMarkerFileName = "real-sign-out-pending";

}  // namespace sign_out_intent
