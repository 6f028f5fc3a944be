# include(EmbedText.cmake) with INPUT, OUTPUT, NAMESPACE and NAME set (or run with -P and -D).
#
# Writes a C++ source defining `constexpr std::string_view NAME` in NAMESPACE with the text of
# INPUT, as a raw string literal. Rewrites OUTPUT only when its text changes.
file(READ "${INPUT}" text)
set(delimiter "PARLIX_EMBED")
string(FIND "${text}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw-string delimiter ${delimiter}")
endif()
set(source "// Generated from ${INPUT}; edit that file.\n#include <string_view>\n\nnamespace ${NAMESPACE} {\nextern const std::string_view ${NAME};\nconst std::string_view ${NAME} = R\"${delimiter}(${text})${delimiter}\";\n}  // namespace ${NAMESPACE}\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL source)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${source}")
