#pragma once

// The withdrawal-pending marker: a small file beside the Make store ("<stem>.withdrawal-pending")
// that says the last quit went on without confirming that every quote was withdrawn. While it
// exists the next binding of that account withdraws all quotes before anything else; a successful
// exchange sync removes it.

#include <filesystem>

#include "util/result.hpp"

namespace lane_b::make::marker {

// The marker's path: the store path with the extension "withdrawal-pending".
std::filesystem::path path(const std::filesystem::path& store_path);

// Writes the marker atomically and durably ({"schemaVersion":1,"withdrawalUnconfirmed":true} and
// a line feed), creating its private folder when missing. "Could not persist withdrawal warning"
// on any failure.
util::Status write(const std::filesystem::path& marker_path);

// Whether the marker is there. A marker whose presence cannot be checked counts as present: the
// next binding then withdraws first, which is always safe.
bool exists(const std::filesystem::path& marker_path);

// Removes the marker; a failure is ignored (it is removed again after the next sync).
void remove(const std::filesystem::path& marker_path);

}  // namespace lane_b::make::marker
