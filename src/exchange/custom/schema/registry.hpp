#pragma once

// The registry of compiled validators behind `validate` and `decode`: the 53 registered documents
// under their names, and "custom_envelope" and "maker_envelope" derived from the two WebSocket
// envelope documents, built once per process from the embedded texts.

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/json_schema/validator.hpp"
#include "util/result.hpp"

namespace exchange::custom::schema {

// The origin of every document's $id: the schema base plus the document name plus ".json".
inline constexpr std::string_view kSchemaBase = "https://api.veltrano.example/schemas/v1/";

// The 53 documents the registry holds under their own names, in the order it reads them.
std::span<const std::string_view> registered_names();

// Where the build takes a document's text from, by name; nothing when there is no such document.
using DocumentSource = std::function<std::optional<std::string_view>(std::string_view name)>;

// The embedded documents.
DocumentSource embedded_documents();

// The named document of `source`, parsed; nothing when it is missing or not JSON.
std::optional<nlohmann::json> parse_document(const DocumentSource& source, std::string_view name);
// A document's `$id` when it is an object with a text `$id`; null otherwise.
const std::string* document_id(const nlohmann::json& document);

// "custom_rfq_intent" carries a definition `request` that refers to "intent_request.json", which is
// not embedded; this returns the document without it. Any other document comes back unchanged.
nlohmann::json intent_response_schema(nlohmann::json document);

class Registry {
 public:
  // Reads, checks and compiles the documents. The failure is one of the sentences "Invalid bundled
  // schema", "Invalid schema id", "Invalid bundled registry", "Unresolved bundled schema", "Invalid
  // envelope schema", "Invalid envelope branches", "Invalid maker envelope schema", "Invalid maker
  // branches" or "Invalid bundled validator".
  static util::Result<Registry> build(const DocumentSource& source);

  const util::json_schema::Validator* find(std::string_view name) const;
  std::size_t size() const { return validators_.size(); }

  // Answers for one named document: "Unsupported custom schema" for a name it does not hold,
  // "Exchange sent an invalid custom message" for a value that does not satisfy the document.
  util::Status validate(std::string_view name, const nlohmann::json& value) const;

 private:
  std::map<std::string, util::json_schema::Validator, std::less<>> validators_;
};

// A registry built on first use, once, from one document source: the first caller builds it while
// any other waits; afterwards every caller reads it without locking. A failed build is kept, and
// every later call answers with its sentence.
class Validators {
 public:
  explicit Validators(DocumentSource source) : source_(std::move(source)) {}
  Validators(const Validators&) = delete;
  Validators& operator=(const Validators&) = delete;

  const util::Result<Registry>& registry();
  util::Status validate(std::string_view name, const nlohmann::json& value);

 private:
  DocumentSource source_;
  std::once_flag once_;
  std::optional<util::Result<Registry>> registry_;
};

// The process-wide registry over the embedded documents.
Validators& validators();

}  // namespace exchange::custom::schema
