/*
 * Finds, downloads, checks and installs a newer release, with requests made in coroutines and file
 * and hash work handed to the runtime's blocking pool. The manifest yields a Release, its archive
 * is streamed into an ArchiveFile and unpacked once as a trial, and the same file is later
 * verified again and unpacked over the target. The signature check comes before unpacking on both
 * paths. Nothing is remembered between these steps: the caller carries the Release and the archive
 * from one to the next.
 */
#include "updater/facility.hpp"

#include <sys/stat.h>

#include <charconv>

#include <nlohmann/json.hpp>

#include "config/app_info.hpp"
#include "platform/http/client.hpp"
#include "updater/machine.hpp"
#include "util/async/runtime.hpp"
#include "util/fs/atomic_write.hpp"

namespace updater {
namespace {

// A refusal when the answer announces a body of more than `cap` bytes.
util::Status within_announced(const platform::http::Response& response, std::size_t cap) {
  if (auto length = response.header("Content-Length")) {
    std::uint64_t announced = 0;
    auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), announced);
    // The header counts only when all of it parses as a number. A missing one, "12abc" or a number
    // too big for 64 bits passes here, because the code that reads the body applies the cap again
    // to what really arrives.
    if (error == std::errc() && end == length->data() + length->size() && announced > cap) {
      return util::fail("The download is too large.");
    }
  }
  return {};
}

// GET of `url`: the answer when it is 200 and does not announce more than `cap` bytes.
boost::asio::awaitable<util::Result<platform::http::Response>> get(platform::http::Client& client,
                                                                   std::string url,
                                                                   std::size_t cap) {
  // Arguments of an awaited coroutine are named locals here: GCC 12 destroys twice a lambda or an
  // aggregate made as a temporary in the awaiting statement.
  platform::http::Request request(platform::http::Method::get, std::move(url));
  auto response = co_await client.send(std::move(request));
  if (!response) co_return util::fail(response.error());
  if (response->status() != 200) {
    co_return util::fail("The download site answered " + std::to_string(response->status()) + ".");
  }
  if (auto within = within_announced(*response, cap); !within) co_return util::fail(within.error());
  co_return std::move(*response);
}

// GET of `url`; the body when the answer is 200 and its body is at most `cap` bytes.
boost::asio::awaitable<util::Result<std::string>> fetch(platform::http::Client& client,
                                                        std::string url, std::size_t cap) {
  auto response = co_await get(client, std::move(url), cap);
  if (!response) co_return util::fail(response.error());
  auto body = co_await response->read_body(cap);
  if (!body) co_return util::fail(body.error().sentence);
  co_return std::move(*body);
}

}  // namespace

util::Result<std::shared_ptr<Facility>> Facility::create(util::async::Runtime& runtime,
                                                         const nlohmann::json& section,
                                                         const FacilityOptions& options) {
  // The order matters: section is const, and operator[] on a const JSON object must not be given a
  // missing key, so each contains comes before its access. Only the first endpoint is checked, as
  // only that one is used.
  if (!section.is_object() || !section.contains("endpoints") || !section["endpoints"].is_array() ||
      section["endpoints"].empty() || !section["endpoints"][0].is_string() ||
      !section.contains("pubkey") || !section["pubkey"].is_string()) {
    return util::fail("The updater settings are not complete.");
  }
  auto key = minisign::decode_public_key(section["pubkey"].get<std::string>());
  if (!key) return util::fail(key.error());
  platform::http::ClientOptions client_options;
  client_options.timeout = options.request_limit;
  client_options.extra_trust_anchor_pem = options.extra_trust_anchor_pem;
  auto client = platform::http::Client::create(std::move(client_options));
  if (!client) return util::fail(client.error());
  return std::make_shared<Facility>(runtime, *client, section["endpoints"][0].get<std::string>(),
                                    *key);
}

boost::asio::awaitable<util::Result<std::optional<Release>>> Facility::check() {
  auto text = co_await fetch(*client_, endpoint_, kManifestLimit);
  if (!text) co_return util::fail(text.error());
  auto release = read_manifest(*text);
  if (!release) co_return util::fail(release.error());
  const auto announced = parse_version(release->version);
  const auto running = parse_version(config::kVersion);
  if (!announced || !running) co_return util::fail("Invalid version");
  // An equal version is not newer: with 1.4.0 running, an announced 1.4.0 or 1.3.9 gives an empty
  // optional, which is a success and not an error.
  if (*announced <= *running) co_return std::optional<Release>();
  co_return std::optional<Release>(std::move(*release));
}

boost::asio::awaitable<util::Result<std::shared_ptr<const ArchiveFile>>> Facility::download(
    const Release& release) {
  auto make = [] { return ArchiveFile::create(); };
  // The file is made before the request, so a failure here costs no download.
  auto made = co_await runtime_.blocking(std::move(make));
  if (!made) co_return util::fail(made.error());
  auto archive = std::make_shared<ArchiveFile>(std::move(*made));

  auto response = co_await get(*client_, release.url, kArchiveLimit);
  if (!response) co_return util::fail(response.error());
  // The body goes to the file in pieces of about a megabyte, each written on the blocking pool.
  std::string pending;
  pending.reserve(ArchiveFile::kPiece);
  std::uint64_t received = 0;
  for (bool done = false; !done;) {
    auto piece = co_await response->next_chunk();
    if (!piece) co_return util::fail(piece.error());
    // An empty optional marks the end of the body; the loop still goes through the write below
    // once more to flush what is pending.
    done = !*piece;
    if (!done) {
      // received never exceeds the limit, so the subtraction cannot wrap, while a sum of the two
      // sizes could. With 10 bytes left, a piece of 11 is refused before it is stored.
      if ((*piece)->size() > kArchiveLimit - received) co_return util::fail("The download is too large.");
      received += (*piece)->size();
      pending += **piece;
    }
    // A body of 2.5 MiB arriving in chunks of 64 KiB is written as 1, 1 and 0.5 MiB. When the body
    // ends just after a write, nothing is pending and no empty write is made.
    if (pending.size() >= ArchiveFile::kPiece || (done && !pending.empty())) {
      // Capturing by reference works because the coroutine waits for the write, so pending is not
      // changed or cleared until append has returned.
      auto write = [&archive, &pending] { return archive->append(pending); };
      const util::Status written = co_await runtime_.blocking(std::move(write));
      if (!written) co_return util::fail(written.error());
      pending.clear();
    }
  }

  // The work is a named local (see `get`).
  const Release* announced = &release;
  // The work borrows this facility and the caller's release through pointers, so both must live
  // until the coroutine ends; the archive is kept alive by the shared pointer.
  auto work = [this, announced, archive]() -> util::Status {
    const Unpacker::Sink drop = [](std::string_view) -> util::Status { return {}; };
    return unpack_checked(*announced, *archive, drop);
  };
  const util::Status checked = co_await runtime_.blocking(std::move(work));
  if (!checked) co_return util::fail(checked.error());
  co_return std::shared_ptr<const ArchiveFile>(std::move(archive));
}

// Hashes the packed bytes as they read back from the file, not as they came from the network, so a
// change on disk is noticed too. A failed update is not reported piece by piece; it surfaces in
// finish.
util::Status Facility::verify(const Release& release, const ArchiveFile& archive) const {
  minisign::ArchiveHash hash;
  auto read = archive.read([&hash](std::string_view piece) -> util::Status {
    hash.update(piece);
    return {};
  });
  if (!read) return read;
  auto digest = hash.finish();
  if (!digest) return util::fail(digest.error());
  return minisign::verify_digest(key_, release.signature_file, *digest, release.version);
}

util::Status Facility::unpack_verified(const ArchiveFile& archive, const Unpacker::Sink& sink) {
  Unpacker unpacker;
  // The first unpacked bytes wait here until they show the machine the release was built for.
  std::string head;
  bool head_checked = false;
  const Unpacker::Sink checked_sink = [&](std::string_view piece) -> util::Status {
    if (head_checked) return sink(piece);
    head.append(piece);
    if (head.size() < kMachineHeadSize) return {};
    if (auto runs = runs_here(head); !runs) return runs;
    head_checked = true;
    // The held bytes go out as one piece. With pieces of 12 and 12 bytes the first waits, the
    // second brings head to 24, past the 20 needed, and the sink then gets all 24 at once; later
    // pieces pass straight through.
    return sink(head);
  };
  auto read = archive.read([&](std::string_view piece) { return unpacker.feed(piece, checked_sink); });
  if (!read) return read;
  // This can fail after bytes have reached the sink, so what the sink took counts only once the
  // whole method succeeds.
  if (auto ended = unpacker.finish(); !ended) return ended;
  if (!head_checked) return runs_here(head);  // fewer bytes than a header: refused
  return {};
}

util::Status Facility::unpack_checked(const Release& release, const ArchiveFile& archive,
                                      const Unpacker::Sink& sink) const {
  if (auto verified = verify(release, archive); !verified) return verified;
  return unpack_verified(archive, sink);
}

boost::asio::awaitable<util::Status> Facility::install(const Release& release,
                                                       std::shared_ptr<const ArchiveFile> archive,
                                                       std::filesystem::path target) {
  // The work is a named local (see `get`).
  const Release* announced = &release;
  auto work = [this, announced, bytes = std::move(archive), file = std::move(target)]() -> util::Status {
    // Nothing is written beside the program before the signature holds.
    if (auto verified = verify(*announced, *bytes); !verified) return verified;
    // The file writer itself is the sink, and a failure late in unpacking comes back as the result
    // of produce, so that the replacement fails with it.
    const util::fs::Produce produce = [&bytes](const util::fs::PieceWriter& write) {
      return unpack_verified(*bytes, write);
    };
    return replace_executable(file, produce);
  };
  util::Status installed = co_await runtime_.blocking(std::move(work));
  co_return installed;
}

util::Status replace_executable(const std::filesystem::path& target,
                                const util::fs::Produce& produce) {
  struct stat status{};
  // lstat does not follow a symbolic link, so a link at target is refused instead of being
  // replaced by a regular file.
  if (::lstat(target.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return util::fail("The program's file is not a regular file.");
  }
  util::fs::WriteOptions options;
  // The mask drops the file type and keeps the permission, set-ID and sticky bits: 0100755 becomes
  // 0755.
  options.mode = status.st_mode & 07777;
  auto written = util::fs::atomic_write_pieces(target, produce, "the program's file", options);
  // A failure in the sync_directory step alone still counts as success; one in any other step is
  // returned.
  if (!written && written.error().step != util::fs::WriteStep::sync_directory) {
    return util::fail(written.error().sentence);
  }
  return {};
}

}  // namespace updater
