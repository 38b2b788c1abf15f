# Read by cpack once per generator (CPACK_PROJECT_CONFIG_FILE). The Debian
# package is the default component alone, unstripped: CPack's Debian
# generator moves the debug information of each file into the -dbgsym
# package and strips the file itself (CPACK_DEBIAN_DEBUGINFO_PACKAGE).
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_STRIP_FILES OFF)
  set(CPACK_COMPONENTS_ALL runtime)
endif()
