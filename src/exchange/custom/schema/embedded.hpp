#pragma once

// The JSON Schema documents compiled into the program: every file of
// src/exchange/custom/schema/documents, one text per document, named by its file name without
// ".json". The table is generated at build time (cmake/schemas.cmake); nothing is read from disk.

#include <optional>
#include <span>
#include <string_view>

namespace exchange::custom::schema::embedded {

struct Document {
  std::string_view name;  // "custom_rfq_offer"
  std::string_view text;  // the document's JSON text, exactly as in its file
};

// All embedded documents, in ascending byte order of their names.
std::span<const Document> documents();

// The text of one document, or nothing when no document has that name.
std::optional<std::string_view> text(std::string_view name);

}  // namespace exchange::custom::schema::embedded
