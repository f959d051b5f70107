# The Debian package. `cpack --config build/CPackConfig.cmake` (scripts/package does it) makes
# build/package/sorvane_<version>_<architecture>.deb: what `cmake --install` installs, under /usr,
# stripped, plus the copyright file and the changelog (install component "debian"). dpkg-shlibdeps
# computes the library dependencies from the programs. Needs dpkg (dpkg-dev for dpkg-shlibdeps);
# elsewhere there is no package.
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
# Everything that a plain install installs, then the Debian-only component.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};Sorvane;ALL;/;${CMAKE_BINARY_DIR};Sorvane;debian;/")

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

# The file the package tests unpack.
set(SORVANE_PACKAGE_FILE
  ${CPACK_PACKAGE_DIRECTORY}/sorvane_${PROJECT_VERSION}_${SORVANE_DEBIAN_ARCHITECTURE}.deb)

include(CPack)
