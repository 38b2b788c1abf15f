# bench-quicksync: the NV12 <-> YV12 copies (scalar, AVX2, AVX-512BW) at 720p,
# 1080p and 4K beside memcpy of the same bytes, libswscale's NV12 -> YUV420P
# and libyuv's NV12ToI420 (hot, and cold: a new frame each iteration); and the plug-in's cost per frame over the stand-ins
# against libavcodec decoding the same clip alone.
if(TARGET quicksync-core AND TARGET quicksync-test-support)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(QSV_BENCH_DEPS REQUIRED IMPORTED_TARGET libswscale libavutil)
  find_library(QSV_LIBYUV yuv REQUIRED)  # Debian's libyuv-dev ships no pkg-config file
  add_executable(bench-quicksync ${CMAKE_CURRENT_LIST_DIR}/quicksync_bench.cpp)
  target_link_libraries(bench-quicksync PRIVATE quicksync-core quicksync-test-support benchmark::benchmark
    PkgConfig::QSV_BENCH_DEPS ${QSV_LIBYUV})
  target_compile_definitions(bench-quicksync PRIVATE QSV_VA_DRIVERS_PATH="${QARVO_VA_DRIVERS_PATH}")
  qarvo_warnings(bench-quicksync)
endif()
