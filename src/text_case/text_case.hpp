#pragma once

#include <string>
#include <string_view>

namespace parlix::text_case {

// Lower case by the full Unicode mapping of the root locale, so the result does not depend on
// the user's language ("İ" becomes "i" and a combining dot). Bytes that are not well-formed
// UTF-8 are kept as they are.
std::string lower(std::string_view text);

}  // namespace parlix::text_case
