# bench-overlay: the overlay kernel (wide AVX2, one-block AVX2, scalar) on a
# 1920x1080 packed image over a 1920x1080 4:2:0 frame, beside FFmpeg's overlay
# filter, a memcpy of the bytes the blend touches and the memory floor (one
# pass reading the overlay and the frame and writing the frame).
if(TARGET overlay-core)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(OVERLAY_BENCH_AV REQUIRED IMPORTED_TARGET libavfilter libavutil)
  add_executable(bench-overlay ${CMAKE_CURRENT_LIST_DIR}/overlay_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/overlay_floor.cpp)
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/overlay_floor.cpp PROPERTIES COMPILE_OPTIONS "-mavx2")
  target_link_libraries(bench-overlay PRIVATE overlay-core benchmark::benchmark PkgConfig::OVERLAY_BENCH_AV)
  qarvo_warnings(bench-overlay)
endif()
