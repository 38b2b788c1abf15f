# bench-nvenc_wrapper: NvEncoderCuda per frame against the same stand-in calls
# made directly (synthetic backend), and the whole path at 1280x720 with x264
# against x264 called directly with the same settings.
if(TARGET nvenc-wrapper AND TARGET sim-nvenc)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(NVENC_WRAPPER_BENCH_X264 REQUIRED IMPORTED_TARGET x264)
  add_executable(bench-nvenc_wrapper ${CMAKE_CURRENT_LIST_DIR}/nvenc_wrapper_bench.cpp)
  target_link_libraries(bench-nvenc_wrapper PRIVATE benchmark::benchmark nvenc-wrapper sim-nvenc sim-cuda
    PkgConfig::NVENC_WRAPPER_BENCH_X264)
  qarvo_warnings(bench-nvenc_wrapper)
endif()
