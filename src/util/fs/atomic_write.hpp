#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace util::fs {

struct WriteOptions {
  // Permission bits of the new file, set exactly (the file-creation mask does not apply).
  unsigned mode = 0600;
  // Flush the file to stable storage before the move and the folder after it. Off only for the
  // one store that moves its file into place without the flush.
  bool durable = true;
};

// The step of a whole-file write that failed.
enum class WriteStep {
  create,          // creating the temporary file
  protect,         // setting the temporary file's permissions
  write,           // writing the content
  flush,           // flushing the temporary file to stable storage
  rename,          // moving the temporary file over the target
  sync_directory,  // flushing the folder; the new content is already in place
};

struct WriteFailure {
  WriteStep step;
  std::string sentence;
};

// Replaces `target` whole: writes `content` to a new temporary file in the same folder (".tmp"
// followed by six random letters or digits), flushes it, moves it over the target and flushes the
// folder. The folder must exist. On every failure before the move the temporary file is removed and
// the old file is left as it was. `role` names the file in error sentences as a noun phrase, for
// example "the Make store".
std::expected<void, WriteFailure> atomic_write(const std::filesystem::path& target,
                                               std::string_view content, std::string_view role,
                                               const WriteOptions& options = {});

// As `atomic_write`, through a temporary file of a fixed name in the target's folder, for a store
// whose format names it; a file left there by an earlier failed move is overwritten.
std::expected<void, WriteFailure> atomic_write_via(const std::filesystem::path& target,
                                                   std::string_view temporary_name,
                                                   std::string_view content, std::string_view role,
                                                   const WriteOptions& options = {});

// Appends one piece of a whole-file write's content; fails with the write's sentence.
using PieceWriter = std::function<util::Status(std::string_view piece)>;
// Makes the content of a whole-file write, handing it to the writer piece by piece, in order.
using Produce = std::function<util::Status(const PieceWriter& write)>;

// As `atomic_write`, with content that `produce` hands over piece by piece, so that it need not
// be held whole. When `produce` fails (its sentence is the answer, at step `write`) or a piece
// cannot be written, the temporary file is removed and the old file is left as it was.
std::expected<void, WriteFailure> atomic_write_pieces(const std::filesystem::path& target,
                                                      const Produce& produce, std::string_view role,
                                                      const WriteOptions& options = {});

// Creates the folder and any missing parents with permissions 0700, then sets the folder's own
// permissions to 0700 (also when it already existed). `role` names the folder in error sentences.
util::Status create_private_directory(const std::filesystem::path& directory,
                                      std::string_view role);

}  // namespace util::fs
