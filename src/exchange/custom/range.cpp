/*
 * Maps a price interval to JSON, where a missing bound loses its key: with only a lower bound of
 * "10", the text holds `asset` and `lower` and no `upper`.
 */
#include "exchange/custom/range.hpp"

#include "util/json/json.hpp"

namespace exchange::custom {

const util::json::Record<Range>& json_record(util::json::Tag<Range>) {
  using util::json::Absent;
  static const auto record = util::json::Record<Range>("Range")
                                 .required("asset", &Range::asset)
                                 .optional("lower", &Range::lower, Absent::omit)
                                 .optional("upper", &Range::upper, Absent::omit)
                                 .skip_unknown()
                                 .array_form();
  return record;
}

}  // namespace exchange::custom
