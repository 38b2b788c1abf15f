# bench-overlay: the overlay kernel (scalar and AVX2) on a 1920x1080 packed
# image over a 1920x1080 4:2:0 frame, beside FFmpeg's overlay filter and a
# memcpy of the bytes the blend touches.
if(TARGET overlay-core)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(OVERLAY_BENCH_AV REQUIRED IMPORTED_TARGET libavfilter libavutil)
  add_executable(bench-overlay ${CMAKE_CURRENT_LIST_DIR}/overlay_bench.cpp)
  target_link_libraries(bench-overlay PRIVATE overlay-core benchmark::benchmark PkgConfig::OVERLAY_BENCH_AV)
  qarvo_warnings(bench-overlay)
endif()
