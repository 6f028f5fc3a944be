/*
 * Runs ICU's UTF-8 lower-casing over the whole text and collects the result in a string.
 */
#include "text_case/text_case.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/utypes.h>

namespace parlix::text_case {

std::string lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())),
                            sink, nullptr, status);
  // An ICU failure gives the text back unchanged, so callers never have to handle an error.
  if (U_FAILURE(status)) return std::string(text);
  return out;
}

}  // namespace parlix::text_case
