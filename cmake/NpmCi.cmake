# cmake -DFRONTEND=<dir> -DNPM=<npm> -DSTAMP=<file> -P NpmCi.cmake
#
# Installs the front end's packages exactly as the lock file names them, unless the installed
# tree already came from this very lock: node_modules keeps the lock's digest beside it.
# Install scripts of packages are not run: nothing downloaded runs at build time.
file(SHA256 "${FRONTEND}/package-lock.json" lock_digest)
set(marker "${FRONTEND}/node_modules/.parlix-lock-sha256")
set(installed "")
if(EXISTS "${marker}")
  file(READ "${marker}" installed)
  string(STRIP "${installed}" installed)
endif()
if(NOT installed STREQUAL lock_digest)
  message(STATUS "npm ci in ${FRONTEND}")
  execute_process(
    COMMAND "${NPM}" ci --ignore-scripts --no-audit --no-fund --loglevel=error
    WORKING_DIRECTORY "${FRONTEND}"
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "npm ci failed (${result}); the front end's packages come from the npm registry")
  endif()
  file(WRITE "${marker}" "${lock_digest}\n")
endif()
file(TOUCH "${STAMP}")
