# The Debian packages. `cpack --config build/CPackConfig.cmake` (scripts/package does it) makes
# build/package/sorvane_<version>_<architecture>.deb: what `cmake --install` installs, under /usr,
# stripped, plus the copyright file and the changelog (install component "debian"), except the
# fcitx5 module. Where the module is built, also sorvane-fcitx5_<version>_<architecture>.deb: the
# module (install component "fcitx5") and its own copyright file and changelog (component
# "fcitx5-debian"); sorvane recommends it and never depends on fcitx5's libraries. dpkg-shlibdeps
# computes each package's library dependencies from its own files. Needs dpkg (dpkg-dev for
# dpkg-shlibdeps); elsewhere there is no package.
find_program(SORVANE_DPKG dpkg)
if(NOT SORVANE_DPKG)
  message(STATUS "dpkg not found: no Debian package")
  return()
endif()
execute_process(COMMAND ${SORVANE_DPKG} --print-architecture
  OUTPUT_VARIABLE SORVANE_DEBIAN_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sorvane)
set(CPACK_PACKAGE_VENDOR "The Sorvane developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# The unpacked tree's modes do not depend on the umask of whoever builds the package.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# One package per group of install components: "main" is sorvane, "fcitx5" sorvane-fcitx5.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};Sorvane;ALL;/")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_COMPONENTS_ALL Unspecified debian)
set(CPACK_COMPONENT_UNSPECIFIED_GROUP main)
set(CPACK_COMPONENT_DEBIAN_GROUP main)
set(CPACK_DEBIAN_MAIN_PACKAGE_NAME sorvane)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT) # sorvane_<version>_<architecture>.deb
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${SORVANE_DEBIAN_ARCHITECTURE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${SORVANE_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# TLS to the Groq API needs the CA certificates; recording needs a PulseAudio server (PipeWire's
# counts); the key may live in a Secret Service keyring instead of secrets.env.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates, pulseaudio | pipewire-pulse")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gnome-keyring")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [=[push-to-talk voice input for Japanese dictation
Press a global key anywhere on the desktop, speak, press it again: Sorvane
records the microphone, drops silent recordings, transcribes the speech with
the Groq speech-to-text service (Whisper large-v3), removes Japanese filler
words by fixed rules, drops known silence hallucinations, and pastes the text
into the window that had the focus.
.
It runs as a tray application on X11 sessions and also offers a command line
(toggle, transcribe, analyze, record, key, diagnose). A Groq API key is needed.]=])

# The fcitx5 module. Its package takes no global Recommends or Suggests (they are sorvane's); it
# needs fcitx5's dbus module (fcitx5-modules) besides the libraries it links.
if(SORVANE_FCITX5_ADDON)
  list(APPEND CPACK_COMPONENTS_ALL fcitx5 fcitx5-debian)
  set(CPACK_COMPONENT_FCITX5_GROUP fcitx5)
  set(CPACK_COMPONENT_FCITX5-DEBIAN_GROUP fcitx5)
  set(CPACK_DEBIAN_FCITX5_PACKAGE_NAME sorvane-fcitx5)
  set(CPACK_DEBIAN_FCITX5_PACKAGE_SOURCE sorvane)
  set(CPACK_DEBIAN_FCITX5_PACKAGE_DEPENDS "fcitx5-modules")
  set(CPACK_DEBIAN_FCITX5_PACKAGE_RECOMMENDS "")
  set(CPACK_DEBIAN_FCITX5_PACKAGE_SUGGESTS "")
  set(CPACK_DEBIAN_FCITX5_PACKAGE_ENHANCES "fcitx5")
  set(CPACK_DEBIAN_FCITX5_DESCRIPTION [=[fcitx5 module through which Sorvane types its dictations
Sorvane's module for the Fcitx 5 input method framework. Loaded into the
user's fcitx5 (at fcitx5's next start), it tells Sorvane which text field has
the focus and commits Sorvane's dictations into that field through the input
method: no clipboard and no paste keys, a composition left open goes first,
and nothing goes into a password field or a field that lost the focus. Only
programs of fcitx5's own user may call it.]=])
  # Where fcitx5 runs, Sorvane types through the module.
  string(APPEND CPACK_DEBIAN_PACKAGE_RECOMMENDS ", sorvane-fcitx5")
  set(SORVANE_FCITX5_PACKAGE_FILE
    ${CPACK_PACKAGE_DIRECTORY}/sorvane-fcitx5_${PROJECT_VERSION}_${SORVANE_DEBIAN_ARCHITECTURE}.deb)
endif()

# The files the package tests unpack.
set(SORVANE_PACKAGE_FILE
  ${CPACK_PACKAGE_DIRECTORY}/sorvane_${PROJECT_VERSION}_${SORVANE_DEBIAN_ARCHITECTURE}.deb)

include(CPack)
