/*
 * Checks the updater's path from its settings to the installed program: when it counts as
 * configured, how a manifest and its version are read, when a signature holds for an archive, how
 * gzip data is unpacked, and which program may run on this machine. Several tests run tables of
 * cases built from one good input, so that a refusal points at what was changed. Keys and
 * signatures are made at run time through Signer, which runs the minisign command. The last test
 * joins the stages through Facility and fixes their order: signature first, then unpacking and the
 * machine check, with the target replaced only when they succeed.
 */
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "updater/machine.hpp"
#include "updater/minisign.hpp"
#include "updater/release.hpp"
#include "updater/updater.hpp"
#include "updater/support/elf.hpp"
#include "updater/support/signing.hpp"
#include "util/async/runtime.hpp"

namespace updater {
namespace {

using nlohmann::json;

TEST(Updater, IsConfiguredOnlyWithARealKeyAndHttpsEndpointsOnRealHosts) {
  const json good = {{"endpoints", {"https://downloads.veltrano.example/downloads/desktop/latest.json"}},
                     {"pubkey", "dW50cnVzdGVkIGNvbW1lbnQ6"},
                     {"requireSignedVersion", true}};
  // Both helpers edit a copy of the good section, so no change carries over to the next case and a
  // refusal points at the one member that differs.
  auto with = [&good](const std::string& key, json value) {
    json section = good;
    section[key] = std::move(value);
    return section;
  };
  auto without = [&good](const std::string& key) {
    json section = good;
    section.erase(key);
    return section;
  };
  struct Case {
    std::string name;
    // nullopt becomes a null pointer at the call, while json(nullptr) becomes a pointer to a JSON
    // null. The two reach is_configured differently and both must give false.
    std::optional<json> section;
    bool configured;
  };
  // One bad endpoint spoils the whole list: https beside ftp gives false, while two https
  // endpoints pass, the second with an IP address and a port. White space alone counts as no key,
  // and REPLACE_ is refused in the middle of a key as well as at its start.
  const Case cases[] = {
      {"a good section", good, true},
      {"no section", std::nullopt, false},
      {"the section is null", json(nullptr), false},
      {"no pubkey", without("pubkey"), false},
      {"the placeholder key", with("pubkey", "REPLACE_WITH_RELEASE_PUBLIC_KEY"), false},
      {"a key holding REPLACE_", with("pubkey", "abcREPLACE_def"), false},
      {"an empty key", with("pubkey", ""), false},
      {"a key of white space", with("pubkey", " \t\n "), false},
      {"a key that is not text", with("pubkey", 5), false},
      {"no endpoints", without("endpoints"), false},
      {"endpoints not a list", with("endpoints", "https://veltrano.example/latest.json"), false},
      {"no endpoint", with("endpoints", json::array()), false},
      {"an endpoint that is not text", with("endpoints", {7}), false},
      {"an http endpoint", with("endpoints", {"http://veltrano.example/latest.json"}), false},
      {"an endpoint without host", with("endpoints", {"https://"}), false},
      {"a relative endpoint", with("endpoints", {"/downloads/desktop/latest.json"}), false},
      {"the host invalid", with("endpoints", {"https://invalid/latest.json"}), false},
      {"a host under .invalid", with("endpoints", {"https://veltrano.invalid/latest.json"}), false},
      {"one of two endpoints bad",
       with("endpoints", {"https://veltrano.example/latest.json", "ftp://veltrano.example/l.json"}),
       false},
      {"two good endpoints",
       with("endpoints", {"https://veltrano.example/a.json", "https://127.0.0.1:8443/b.json"}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_configured(c.section ? &*c.section : nullptr), c.configured);
  }
  // A plain build is not configured.
  EXPECT_FALSE(is_configured(built_in_settings().section.get()));
}

TEST(Updater, VerificationAcceptsOnlyTheUnchangedArchiveSignedForTheAnnouncedVersion) {
  // Two independent key pairs. Only the public key of `signer` is decoded, so what `other` signs
  // must fail.
  updater_test::Signer signer, other;
  auto key = minisign::decode_public_key(signer.public_key());
  ASSERT_TRUE(key) << key.error();
  const std::string archive = updater_test::gzip("#!/bin/sh\necho release\n");
  const std::string good = signer.sign(archive, "version:0.2.19");

  // Gives the start of line `index`, counted from 0, and the position of its newline. Index 1
  // steps over one newline and lands on the second line of the signature file, which holds the
  // base64 signature.
  auto line = [](const std::string& file, int index) {
    std::size_t start = 0;
    for (int i = 0; i < index; ++i) start = file.find('\n', start) + 1;
    return std::make_pair(start, file.find('\n', start));
  };
  // The new text has the same 14 characters' length and the archive's signature is untouched, so
  // the file differs from the good one in its trusted comment only.
  auto edited_comment = [&] {
    std::string file = good;
    return file.replace(file.find("version:0.2.19"), 14, "version:0.2.18");
  }();
  auto garbled = [&] {
    std::string file = good;
    const auto [start, end] = line(file, 1);
    // An exclamation mark is outside the base64 alphabet, so this line no longer decodes, though
    // the file keeps its length and its lines.
    file[start + (end - start) / 2] = '!';
    return file;
  }();
  std::string changed = archive;
  // Flips the lowest bit of one byte. The size stays the same, so comparing lengths would not
  // notice the change.
  changed[changed.size() / 2] ^= 0x01;

  struct Case {
    std::string name;
    std::string archive;
    std::string signature;
    bool holds;
  };
  // The version must stand as one whole tab-separated field of the trusted comment: 0.2.190 begins
  // with 0.2.19 and still fails, and naming the version twice fails although both agree. Other
  // fields may stand before and after it.
  const Case cases[] = {
      {"good", archive, good, true},
      {"an archive byte changed", changed, good, false},
      {"another key", archive, other.sign(archive, "version:0.2.19"), false},
      {"the legacy form", archive, signer.sign(archive, "version:0.2.19", true), false},
      {"the comment edited", archive, edited_comment, false},
      {"no version field", archive, signer.sign(archive, "timestamp:1765000000\tfile:release.gz"), false},
      {"another version", archive, signer.sign(archive, "version:0.2.20"), false},
      {"the version twice", archive, signer.sign(archive, "version:0.2.19\tversion:0.2.19"), false},
      {"the version among other fields", archive,
       signer.sign(archive, "timestamp:1765000000\tversion:0.2.19\tfile:release.gz"), true},
      {"a version field that only starts alike", archive, signer.sign(archive, "version:0.2.190"),
       false},
      {"garbled base64", archive, garbled, false},
      {"no signature at all", archive, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The announced version is 0.2.19 throughout, so an intact signature whose comment names
    // 0.2.20 still fails.
    EXPECT_EQ(minisign::verify(*key, c.signature, c.archive, "0.2.19").has_value(), c.holds);
  }
}

TEST(Updater, PublicKeysDecodeOnlyFromTheKeyFileForm) {
  updater_test::Signer signer;
  const std::string file = updater_test::read_file(signer.folder() / "key.pub");
  const auto newline = file.find('\n');
  // The second line of the key file without its newline: the key alone, without the comment line
  // above it.
  const std::string key_line = file.substr(newline + 1, file.find('\n', newline + 1) - newline - 1);
  EXPECT_TRUE(minisign::decode_public_key(signer.public_key()));
  // In order: text that is not base64; the key line without its comment line; a comment line
  // followed by a key of two bytes; and the real setting less four base64 characters, which still
  // decodes but has lost the first three bytes of the file.
  for (const std::string& bad : {std::string("not base64!"), updater_test::base64(key_line),
                                 updater_test::base64("untrusted comment: x\nRWQ=\n"),
                                 signer.public_key().substr(4)}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(minisign::decode_public_key(bad));
  }
}

TEST(Updater, ManifestsAreReadStrictly) {
  const std::string signature = updater_test::base64("untrusted comment: x\nsig\n");
  auto manifest = [&](json change) {
    // The darwin-aarch64 entry has no url, no signature and an unexpected member, yet the good
    // case must be read: the entry of another machine does not spoil the manifest.
    json document = {{"version", "0.2.19"},
                     {"notes", "Fixes."},
                     {"pub_date", "2026-12-01T00:00:00Z"},
                     {"platforms",
                      {{"linux-x86_64", {{"url", "https://dl.example/r.gz"}, {"signature", signature}}},
                       {"darwin-aarch64", {{"other", 1}}}}}};
    // merge_patch merges nested objects and deletes members set to null. A case can thus change
    // the url and keep the signature, or drop the linux-x86_64 entry and leave the darwin-aarch64
    // one in place.
    document.merge_patch(change);
    return document.dump();
  };
  struct Case {
    std::string name;
    std::string text;
    bool read;
  };
  // The repeated key is written as raw text because a json object keeps one value per key. The
  // 4100 letters are well-formed base64, being a multiple of four, and exceed 4096 by 4; the notes
  // alone take 65 * 1024 = 66560 characters, more than 65536.
  const Case cases[] = {
      {"good", manifest(json::object()), true},
      {"without notes and date", manifest({{"notes", nullptr}, {"pub_date", nullptr}}), true},
      {"a version of two numbers", manifest({{"version", "0.3"}}), false},
      {"a version with a suffix", manifest({{"version", "0.2.19-beta"}}), false},
      {"a version that is a number", manifest({{"version", 19}}), false},
      {"notes that are not text", manifest({{"notes", 5}}), false},
      {"an unknown member", manifest({{"channel", "beta"}}), false},
      {"a repeated key", R"({"version":"0.2.19","version":"0.2.20","platforms":{}})", false},
      {"no entry for this machine", manifest({{"platforms", {{"linux-x86_64", nullptr}}}}), false},
      {"an http archive",
       manifest({{"platforms", {{"linux-x86_64", {{"url", "http://dl.example/r.gz"}}}}}}), false},
      {"an archive URL with a user",
       manifest({{"platforms", {{"linux-x86_64", {{"url", "https://me:pw@dl.example/r.gz"}}}}}}),
       false},
      {"an unknown member of the entry",
       manifest({{"platforms", {{"linux-x86_64", {{"size", 10}}}}}}), false},
      {"a signature over 4 KiB",
       manifest({{"platforms", {{"linux-x86_64", {{"signature", std::string(4100, 'A')}}}}}}), false},
      {"a signature that is not base64",
       manifest({{"platforms", {{"linux-x86_64", {{"signature", "%%%%"}}}}}}), false},
      {"not JSON", "<html>maintenance</html>", false},
      {"over 64 KiB", manifest({{"notes", std::string(65 * 1024, 'x')}}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto release = read_manifest(c.text, "linux-x86_64");
    EXPECT_EQ(release.has_value(), c.read) << (release ? "" : release.error());
    if (release) {
      EXPECT_EQ(release->version, "0.2.19");
      EXPECT_EQ(release->url, "https://dl.example/r.gz");
      // The base64 layer of the manifest is already removed: signature_file holds the plain text
      // that minisign::verify takes.
      EXPECT_EQ(release->signature_file, "untrusted comment: x\nsig\n");
    }
  }
}

TEST(Updater, VersionsCompareNumerically) {
  // Compared as text, 0.2.9 would come after 0.2.18, and 0.2.18 after 0.10.0. As numbers 9 < 18
  // and 2 < 10 decide.
  EXPECT_LT(*parse_version("0.2.9"), *parse_version("0.2.18"));
  EXPECT_LT(*parse_version("0.2.18"), *parse_version("0.10.0"));
  EXPECT_EQ(*parse_version("1.0.0"), *parse_version("1.0.0"));
  // Exactly three plain numbers are accepted. An empty part, a sign or a trailing space is
  // refused, and so is 99999999999, which does not fit in 32 bits.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "1..3", "a.b.c", "1.2.3 ", "-1.2.3", "1.2.99999999999"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_version(bad));
  }
}

TEST(Updater, ArchivesUnpackWithinTheirLimitAndWhole) {
  // The archive fed whole or in pieces of `piece` bytes; the unpacked bytes, or the failure.
  auto unpack = [](std::string_view archive, std::size_t limit,
                   std::size_t piece) -> util::Result<std::string> {
    Unpacker unpacker(limit);
    std::string out;
    const Unpacker::Sink sink = [&out](std::string_view bytes) -> util::Status {
      // Output comes in bounded pieces, so a small archive that expands greatly need not be held
      // unpacked in memory by the unpacker.
      EXPECT_LE(bytes.size(), kUnpackedPiece);
      out += bytes;
      return {};
    };
    // substr shortens the last piece at the end of the archive. An empty archive never enters the
    // loop, so finish alone has to refuse it.
    for (std::size_t at = 0; at < archive.size(); at += piece) {
      if (auto fed = unpacker.feed(archive.substr(at, piece), sink); !fed) return util::fail(fed.error());
    }
    // feed cannot know whether more bytes will follow; finish tells a complete archive from one
    // cut short.
    if (auto ended = unpacker.finish(); !ended) return util::fail(ended.error());
    return out;
  };
  const std::string content(1000, 'z');
  const std::string archive = updater_test::gzip(content);
  // More than one piece of output from a few bytes of input.
  const std::string large(3 * kUnpackedPiece + 7, '\0');
  const std::string large_archive = updater_test::gzip(large);
  // Single bytes split the gzip header and trailer across calls, 7 gives uneven pieces, and 1 MiB
  // takes the small archive whole. The results must not depend on the piece size.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
    SCOPED_TRACE(piece);
    // The limit is inclusive: 1000 bytes pass at 1000 and fail at 999 below. value_or turns a
    // failure into an empty string, which cannot equal the content.
    EXPECT_EQ(unpack(archive, 1000, piece).value_or(""), content);
    EXPECT_EQ(unpack(large_archive, large.size(), piece).value_or("").size(), large.size());
    EXPECT_FALSE(unpack(large_archive, large.size() - 1, piece));
    EXPECT_FALSE(unpack(archive, 999, piece));
    EXPECT_FALSE(unpack(archive + "trailing", 1000, piece));
    // A gzip file ends with an 8-byte trailer of checksum and length. Cutting 6 bytes leaves the
    // compressed data complete and 2 bytes of trailer, so the archive must be refused although its
    // content could be unpacked in full.
    EXPECT_FALSE(unpack(archive.substr(0, archive.size() - 6), 1000, piece));
    EXPECT_FALSE(unpack("plain bytes", 1000, piece));
    EXPECT_FALSE(unpack("", 1000, piece));
  }
  // The sink's own failure stops the unpacking with its sentence.
  Unpacker unpacker(1000);
  auto refused = unpacker.feed(archive, [](std::string_view) { return util::Status(util::fail("full")); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "full");
}

TEST(Updater, OnlyAnExecutableOfTheRunningMachineRunsHere) {
  using updater_test::Elf;
  using updater_test::elf_release;
  // The header comes from the test program itself, so the expected results hold on whichever
  // machine runs the tests.
  const std::string running = elf_release("");
  struct Case {
    std::string name;
    std::string head;
    bool runs;
  };
  // The first kMachineHeadSize bytes decide: exactly that many are enough, one fewer is refused.
  // Each of the three Elf variants changes a single header field.
  const Case cases[] = {
      {"this machine's program", elf_release("body"), true},
      {"the header alone", running.substr(0, kMachineHeadSize), true},
      {"another machine", elf_release("body", Elf::other_machine), false},
      {"the other class", elf_release("body", Elf::other_class), false},
      {"the other data order", elf_release("body", Elf::other_data_order), false},
      {"a script", "#!/bin/sh\necho 'the release'\n", false},
      {"a header cut short", running.substr(0, kMachineHeadSize - 1), false},
      {"nothing", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runs_here(c.head).has_value(), c.runs);
  }
  // A running program whose header cannot be read lets nothing run.
  EXPECT_FALSE(same_machine(running, "not a program"));
}

TEST(Updater, OnlyAnArchiveWhoseSignatureHoldsIsUnpackedOrWrittenBesideTheProgram) {
  namespace fs = std::filesystem;
  updater_test::Signer signer, other;
  auto key = minisign::decode_public_key(signer.public_key());
  ASSERT_TRUE(key) << key.error();
  util::async::Runtime runtime{util::async::RuntimeOptions{.workers = 1}};
  Facility facility(runtime, nullptr, "", *key);
  const std::string program = updater_test::elf_release("release 0.2.19\n");
  const std::string archive = updater_test::gzip(program);
  // Unpacking this before checking the signature would report damage. The wrongly signed case must
  // report the signature instead, which fixes the order of the two steps.
  const std::string not_gzip = "plain bytes, not an archive";
  std::string changed = archive;
  changed[changed.size() / 2] ^= 0x01;
  // Properly packed and later properly signed, so it gets past the signature and the unpacking and
  // fails at the machine check.
  const std::string foreign = updater_test::gzip(updater_test::elf_release("", updater_test::Elf::other_machine));
  struct Case {
    std::string name;
    std::string archive;
    std::string signature;
    std::string error;  // empty: installed
    // False where the failure must come before the first byte is unpacked. A signed archive may
    // yield output before it fails, so the sink is not checked for those cases.
    bool signature_holds;
  };
  const Case cases[] = {
      {"good", archive, signer.sign(archive, "version:0.2.19"), "", true},
      {"signed with another key", archive, other.sign(archive, "version:0.2.19"),
       "The release was signed with another key.", false},
      {"changed after signing", changed, signer.sign(archive, "version:0.2.19"),
       "The release signature does not match the archive.", false},
      {"signed for another version", archive, signer.sign(archive, "version:0.2.20"),
       "The signature was made for another version.", false},
      {"not gzip and signed wrongly", not_gzip, signer.sign(archive, "version:0.2.19"),
       "The release signature does not match the archive.", false},
      {"not gzip and signed", not_gzip, signer.sign(not_gzip, "version:0.2.19"),
       "The archive is damaged.", true},
      {"another machine's program, signed", foreign, signer.sign(foreign, "version:0.2.19"),
       "The release was built for another machine.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = ArchiveFile::create();
    ASSERT_TRUE(file) << file.error();
    ASSERT_TRUE(file->append(c.archive));
    auto shared = std::make_shared<const ArchiveFile>(std::move(*file));
    Release release;
    release.version = "0.2.19";
    release.signature_file = c.signature;

    // As at the download: the unpacked bytes go to a sink.
    std::string unpacked;
    const Unpacker::Sink sink = [&unpacked](std::string_view piece) -> util::Status {
      unpacked += piece;
      return {};
    };
    // Checking for the download and installing are separate entry points that get the same
    // archive; both must report the same sentence.
    const util::Status checked = facility.unpack_checked(release, *shared, sink);
    EXPECT_EQ(checked ? "" : checked.error(), c.error);
    if (!c.signature_holds) {
      EXPECT_TRUE(unpacked.empty()) << unpacked.size() << " unverified bytes were unpacked";
    }

    // As at the installation: every file made in the program's folder is seen.
    util_test::TempDir folder;
    const fs::path target = folder.path() / "veltrano";
    // Written before the watch is set, so that its own creation is not counted as an event.
    updater_test::write_file(target, "the running program");
    // Non-blocking, so that the read below returns -1 when no event is waiting instead of hanging
    // the test.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watch also records a file that is made and removed again before install returns, which a
    // listing of the folder afterwards would miss.
    ASSERT_GE(::inotify_add_watch(watch, folder.path().c_str(), IN_CREATE | IN_MOVED_TO), 0);
    const util::Status installed = runtime.block_on(facility.install(release, shared, target));
    // The kernel fills this buffer with inotify_event records, hence the alignment.
    alignas(inotify_event) char events[4096];
    const ssize_t seen = ::read(watch, events, sizeof events);
    ::close(watch);
    EXPECT_EQ(installed ? "" : installed.error(), c.error);
    // Success puts the unpacked program at the target; a failure leaves the old content byte for
    // byte.
    EXPECT_EQ(updater_test::read_file(target), c.error.empty() ? program : "the running program");
    if (!c.signature_holds) {
      EXPECT_LT(seen, 0) << "a file was made beside the program";
    }
    // The one entry is the target itself: neither success nor failure may leave a working file
    // behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
  }
}

}  // namespace
}  // namespace updater
