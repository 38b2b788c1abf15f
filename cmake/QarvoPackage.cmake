# CPack: the default component as a .tar.gz and a Debian package (Linux), or
# as a .zip (windows preset). `scripts/package` makes them into dist/.
#
# The packages ship stripped binaries; their debug information is packed
# beside them, so that a crash in the field can still be read:
#   - the archives: <name>-debuginfo.tar.gz / .zip, the `debuginfo` component
#     (lib/.debug/<file>.debug, bin/.debug/ on Windows), which unpacks into the
#     same folder as the package; each stripped file names its debug file in a
#     .gnu_debuglink;
#   - the Debian package: qarvo-native-dbgsym_<version>_amd64.ddeb, made by
#     CPack the way Debian does it (/usr/lib/debug/.build-id/xx/yyyy.debug),
#     which gdb finds through the build id. CPack splits the debug
#     information off the unstripped files itself, so the Debian generator
#     takes them unstripped (QarvoCPackGenerator.cmake).
set(CPACK_PACKAGE_NAME qarvo-native)
set(CPACK_PACKAGE_VENDOR Qarvo)
set(CPACK_PACKAGE_VERSION 0.1.0)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Qarvo media server native plug-ins and libraries")
set(CPACK_PACKAGE_CONTACT "Qarvo <native@qarvo.invalid>")
if(QARVO_WINDOWS)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
else()
  set(CPACK_GENERATOR "TGZ;DEB")
  set(CPACK_SYSTEM_NAME linux-x86_64)
endif()
set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${CPACK_PACKAGE_VERSION}-${CPACK_SYSTEM_NAME})
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL runtime debuginfo)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_ARCHIVE_RUNTIME_FILE_NAME ${CPACK_PACKAGE_FILE_NAME})
set(CPACK_ARCHIVE_DEBUGINFO_FILE_NAME ${CPACK_PACKAGE_FILE_NAME}-debuginfo)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/QarvoCPackGenerator.cmake)
if(NOT QARVO_WINDOWS)
  set(CPACK_DEB_COMPONENT_INSTALL OFF)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
  # The platform libraries under Debian's names, and the C++ runtime.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libsrt1.5-openssl, libmfx1, libva2, libva-x11-2, libx11-6, libstdc++6 (>= 12), libgcc-s1, libc6 (>= 2.36)")
endif()
include(CPack)
