#pragma once

// The regular expressions of JSON Schema's `pattern`: ECMA-262 syntax and meaning, matched anywhere
// in the text unless the pattern anchors itself, run by PCRE2. ECMAScript's `\s`, `\S` and `.` are
// rewritten to what they mean there (Unicode white space and line terminators), and the Unicode
// property escapes of its `u` flag (\p{Letter}, \P{digit}, \p{Script=Greek}, \p{Assigned} …) to the
// names PCRE2 knows, a name ECMAScript does not accept being refused; the rest of the
// syntax is PCRE2's with its ECMAScript options. Every match runs under fixed limits, so a
// pathological pattern or subject ends in `Match::too_complex` instead of running on.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.hpp"

struct pcre2_real_code_8;
struct pcre2_real_match_data_8;
struct pcre2_real_match_context_8;

namespace util::json_schema {

enum class Match : std::uint8_t { found, not_found, too_complex };

// Per-call scratch space for matching: one PCRE2 match block, made on first use and released with
// the scratch. Not shared between threads.
class MatchScratch {
 public:
  MatchScratch() = default;
  MatchScratch(const MatchScratch&) = delete;
  MatchScratch& operator=(const MatchScratch&) = delete;
  ~MatchScratch();

  pcre2_real_match_data_8* data();

 private:
  pcre2_real_match_data_8* data_ = nullptr;
};

class Pattern {
 public:
  // Compiles an ECMA-262 pattern; fails with a sentence naming the pattern and PCRE2's reason.
  static util::Result<Pattern> compile(std::string_view ecma);

  // Searches the UTF-8 text. Text that is not well-formed UTF-8 is never found.
  Match search(std::string_view text, MatchScratch& scratch) const;


 private:
  struct Compiled;
  explicit Pattern(std::shared_ptr<const Compiled> compiled);

  std::shared_ptr<const Compiled> compiled_;
};

}  // namespace util::json_schema
