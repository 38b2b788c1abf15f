# The encoder's packager (start-code packets to length-prefixed entries).
qarvo_fuzz_target(nvenc_packager
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/nvenc_packager.cpp
  LIBS nvenc-plugin-core plugin-utils-h264 byte-scan)
target_include_directories(fuzz-nvenc_packager PRIVATE ${QARVO_ROOT}/tests/bytescan)
