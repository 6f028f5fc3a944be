# cmake -DCPACK=<cpack> -DCONFIG=<CPackConfig.cmake> -DOUT=<folder> -P pack.cmake
#
# Packs the build tree it belongs to as the Debian package into OUT, replacing what an earlier
# run left there. zstd and no stripping: the package of a sanitizer build holds some 200 MB,
# which xz and strip would take far longer over, and the test only unpacks it.
file(REMOVE_RECURSE "${OUT}")
execute_process(
  COMMAND "${CPACK}" -G DEB --config "${CONFIG}" -B "${OUT}"
          -D CPACK_DEBIAN_COMPRESSION_TYPE=zstd -D CPACK_STRIP_FILES=OFF
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cpack failed (${result})")
endif()
file(GLOB packages "${OUT}/parlix_*.deb")
list(LENGTH packages count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one package in ${OUT}, found: ${packages}")
endif()
file(RENAME "${packages}" "${OUT}/parlix.deb")
