# bench-nvenc_plugin: the packager and its start-code scan against memcpy, addFrame3 through the x264
# stand-in against x264 called directly.
if(TARGET nvenc-plugin-core AND TARGET sim-nvenc AND DEFINED NVENC_ENCODER_TARGET AND TARGET ${NVENC_ENCODER_TARGET})
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(NVENC_BENCH_X264 REQUIRED IMPORTED_TARGET x264)
  add_executable(bench-nvenc_plugin ${CMAKE_CURRENT_LIST_DIR}/nvenc_plugin.cpp)
  target_link_libraries(bench-nvenc_plugin PRIVATE benchmark::benchmark nvenc-plugin-core byte-scan qarvo-host-lib
    sim-nvenc PkgConfig::NVENC_BENCH_X264)
  target_include_directories(bench-nvenc_plugin PRIVATE ${QARVO_ROOT}/tests/bytescan)
  target_compile_definitions(bench-nvenc_plugin PRIVATE
    NVENC_PLUGIN_PATH="$<TARGET_FILE:${NVENC_ENCODER_TARGET}>"
    NVENC_BENCH_X264_PRESET="superfast" NVENC_BENCH_X264_THREADS=1)
  add_dependencies(bench-nvenc_plugin ${NVENC_ENCODER_TARGET})
endif()
