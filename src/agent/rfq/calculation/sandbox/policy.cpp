/*
 * Writes the rules of one calculation run as text, one a line. The six paths all pass through
 * `quote` before the first line is written, and a path it refuses ends the call with
 * `Unavailable`, so no partial text comes out. Nothing is opened or looked up on disk here, and
 * the same paths give the same text.
 */
#include "agent/rfq/calculation/sandbox/policy.hpp"

#include "util/text/utf8.hpp"

namespace agent::rfq::calculation::sandbox {

std::optional<std::string> quote(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (!util::text::is_valid_utf8(text)) return std::nullopt;
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto sequence = util::text::decode_at(text, i);
    const char32_t c = sequence.code_point;
    // A line break in a path would end its rule and let the rest of the path stand as a line of
    // its own, so control characters refuse the path instead of being escaped.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return std::nullopt;
    // With the quotes added at both ends, the path /a"b comes out as "/a\"b".
    if (c == '"' || c == '\\') out += '\\';
    out.append(text, i, sequence.length);
    i += sequence.length;
  }
  out += '"';
  return out;
}

std::expected<std::string, Error> policy(const Runtime& runtime, const RunPaths& paths) {
  const auto executable = quote(runtime.executable);
  const auto prefix = quote(runtime.prefix);
  const auto runner = quote(paths.runner);
  const auto request = quote(paths.request);
  const auto gate = quote(paths.gate);
  const auto work = quote(paths.work);
  if (!executable || !prefix || !runner || !request || !gate || !work)
    return std::unexpected(Error::Unavailable);
  std::string text;
  auto line = [&text](std::string_view part) {
    text.append(part);
    text += '\n';
  };
  line("(version 1)");
  // What no later allow line names is refused, so a new need of the child calls for an allow line
  // of its own.
  line("(deny default)");
  line("; The runtime's files and the system's libraries, read-only.");
  line("(allow file-read (subpath \"/usr\"))");
  line("; Programs start only from the runtime's executable and its ELF interpreter.");
  line("(allow process-exec (literal " + *executable + ") (elf-interpreter-of (literal " +
       *executable + ")))");
  // The prefix stands only in this note, yet it must be quotable too: a line break in it would end
  // the note and start a rule.
  line("; Runtime prefix " + *prefix + "; nothing outside it is read.");
  line("; Native control files are read-only to generated code; the gate is only looked for.");
  line("(allow file-read (literal " + *runner + ") (literal " + *request + "))");
  line("(allow file-exists (literal " + *gate + "))");
  line("; One fresh calculation work folder: no execution, sockets, pipes or devices in it.");
  line("(allow file-read file-write file-make-directory file-make-symlink file-remove "
       "file-truncate (subpath " + *work + "))");
  line("; OS entropy.");
  line("(allow file-read (literal \"/dev/urandom\"))");
  line("; Standard descriptors only; every other descriptor is closed at exec.");
  line("(deny process-fork process-clone process-signal process-trace process-memory)");
  line("(deny network-socket key-management mount namespace io-uring bpf)");
  line("(deny file-mode file-owner file-attribute file-times file-truncate-by-path)");
  line("(deny set-resource-limits memory-file exec-at-descriptor file-watch)");
  line("; No allow for network, loopback, Unix sockets, the keyring, /etc, /proc, /sys, /tmp,");
  line("; the home folder, process inspection, fork, signals or scratch execution.");
  return text;
}

}  // namespace agent::rfq::calculation::sandbox
