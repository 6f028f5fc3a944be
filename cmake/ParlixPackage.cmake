# What an installation of Parlix holds, and the Debian package made of it (cpack -G DEB).
#
# The two programs and their resources form one folder of their own, <prefix>/lib/parlix: the
# program finds its worker beside itself and its resources in the "resources" folder next to
# it (the look-up up from the running executable), and the self-updater replaces that folder
# as a whole. <prefix>/bin/parlix is a relative link into it, so an installed tree works
# wherever it is unpacked. The desktop's own files (entry, icons, AppStream data, manual page)
# go under <prefix>/share, where the desktop looks for them.

set(PARLIX_INSTALL_PROGRAM_DIR lib/parlix)
set(PARLIX_PACKAGE_CONTACT "Orvane <packages@parlix.test>")
set(PARLIX_DEB_RELEASE 1)
# A pre-release ("1.56.0-beta.2") sorts before its release in Debian's order only with a tilde.
string(REPLACE "-" "~" PARLIX_DEB_UPSTREAM_VERSION "${PARLIX_VERSION}")
set(PARLIX_DEB_VERSION "${PARLIX_DEB_UPSTREAM_VERSION}-${PARLIX_DEB_RELEASE}")
# The hicolor theme's usual fixed sizes; the SVG covers the rest.
set(PARLIX_ICON_SIZES 16 22 24 32 48 64 128 256 512)

set(_desktop_src "${PROJECT_SOURCE_DIR}/resources/desktop")
set(_desktop_out "${CMAKE_BINARY_DIR}/desktop")
set(_icon_svg "${PROJECT_SOURCE_DIR}/resources/icons/com.parlix.svg")

# ---- Files made at build time ----------------------------------------------------------------

find_program(PARLIX_RSVG_CONVERT rsvg-convert REQUIRED)
find_program(PARLIX_GZIP gzip REQUIRED)

configure_file("${_desktop_src}/com.parlix.metainfo.xml" "${_desktop_out}/com.parlix.metainfo.xml"
               @ONLY)
configure_file("${_desktop_src}/parlix.1" "${_desktop_out}/parlix.1" @ONLY)
configure_file("${_desktop_src}/changelog.Debian" "${_desktop_out}/changelog.Debian" @ONLY)

set(_made)
foreach(size ${PARLIX_ICON_SIZES})
  set(png "${_desktop_out}/icons/${size}x${size}/com.parlix.png")
  add_custom_command(
    OUTPUT "${png}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${_desktop_out}/icons/${size}x${size}"
    COMMAND "${PARLIX_RSVG_CONVERT}" -w ${size} -h ${size} -o "${png}" "${_icon_svg}"
    DEPENDS "${_icon_svg}"
    COMMENT "Rendering the ${size}x${size} application icon"
    VERBATIM)
  list(APPEND _made "${png}")
endforeach()
# Debian wants both at the highest compression and without a time stamp.
foreach(name parlix.1 changelog.Debian)
  add_custom_command(
    OUTPUT "${_desktop_out}/${name}.gz"
    COMMAND "${PARLIX_GZIP}" -9nkf "${_desktop_out}/${name}"
    DEPENDS "${_desktop_out}/${name}"
    VERBATIM)
  list(APPEND _made "${_desktop_out}/${name}.gz")
endforeach()
add_custom_target(parlix_desktop_files ALL DEPENDS ${_made})

# The launcher in bin: a relative link, made here and installed as a link.
file(MAKE_DIRECTORY "${_desktop_out}/bin")
file(CREATE_LINK "../${PARLIX_INSTALL_PROGRAM_DIR}/parlix" "${_desktop_out}/bin/parlix" SYMBOLIC)

# ---- Install rules ---------------------------------------------------------------------------

install(TARGETS parlix parlix-voice-worker RUNTIME DESTINATION ${PARLIX_INSTALL_PROGRAM_DIR})
install(FILES "${_desktop_out}/bin/parlix" DESTINATION bin)

set(_resources ${PARLIX_INSTALL_PROGRAM_DIR}/resources)
install(FILES "${CMAKE_BINARY_DIR}/resources/models.json"
              "${CMAKE_BINARY_DIR}/resources/llm-models.json"
        DESTINATION ${_resources})
install(FILES "${PARLIX_VAD_MODEL_FILE}" DESTINATION ${_resources}/vad)
file(RELATIVE_PATH _stt_model_dir "${CMAKE_BINARY_DIR}" "${PARLIX_DEFAULT_STT_MODEL_DIR}")
install(FILES "${PARLIX_DEFAULT_STT_MODEL_DIR}/model.gguf"
        DESTINATION ${PARLIX_INSTALL_PROGRAM_DIR}/${_stt_model_dir})

install(FILES "${_desktop_src}/com.parlix.desktop" DESTINATION share/applications)
install(FILES "${_desktop_out}/com.parlix.metainfo.xml" DESTINATION share/metainfo)
foreach(size ${PARLIX_ICON_SIZES})
  install(FILES "${_desktop_out}/icons/${size}x${size}/com.parlix.png"
          DESTINATION share/icons/hicolor/${size}x${size}/apps)
endforeach()
install(FILES "${_icon_svg}" DESTINATION share/icons/hicolor/scalable/apps)
install(FILES "${_desktop_out}/parlix.1.gz" DESTINATION share/man/man1)
install(FILES "${_desktop_src}/copyright" "${_desktop_out}/changelog.Debian.gz"
        DESTINATION share/doc/parlix)

# ---- Debian package --------------------------------------------------------------------------

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME parlix)
set(CPACK_PACKAGE_VENDOR Orvane)
set(CPACK_PACKAGE_VERSION "${PARLIX_DEB_UPSTREAM_VERSION}")
set(CPACK_PACKAGE_CONTACT "${PARLIX_PACKAGE_CONTACT}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop dictation assistant")
# Lines of at most 79 characters: a package manager's view shows them as they are.
set(CPACK_PACKAGE_DESCRIPTION
    "Parlix turns speech into text in any application of an X11 desktop. A global
hotkey opens an always-on-top record bar; the speech is recognised on the
computer by Parlix's own speech worker, optionally rewritten, translated or
answered by language-model steps on a local model server or a chat-completion
provider, and pasted or typed into the application in front. Dictations can be
kept in a local history with their audio.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${PARLIX_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# The libraries both programs link, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Programs started at run time: pactl lowers the output while recording, xdg-open opens links.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pulseaudio-utils, xdg-utils")
# Folders the install makes are 0755 whatever the packing user's umask is.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
