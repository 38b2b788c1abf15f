# bench-overlay: the overlay plug-in's exported entry (the built shared
# library, loaded by name) at 1280x720, 1920x1080 and 3840x2160, hot and cold,
# beside FFmpeg's overlay filter and the memory floor (one pass reading the
# overlay and the frame and writing the frame); at 1920x1080 also the kernel's
# one-block AVX2 and scalar paths and a memcpy of the touched bytes.
if(TARGET overlay-core)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(OVERLAY_BENCH_AV REQUIRED IMPORTED_TARGET libavfilter libavutil)
  add_executable(bench-overlay ${CMAKE_CURRENT_LIST_DIR}/overlay_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/overlay_floor.cpp)
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/overlay_floor.cpp PROPERTIES COMPILE_OPTIONS "-mavx2")
  target_link_libraries(bench-overlay PRIVATE overlay-core benchmark::benchmark PkgConfig::OVERLAY_BENCH_AV ${CMAKE_DL_LIBS})
  target_compile_definitions(bench-overlay PRIVATE OVERLAY_PLUGIN_PATH="$<TARGET_FILE:simd-frame-scaler>")
  add_dependencies(bench-overlay simd-frame-scaler)
  qarvo_warnings(bench-overlay)
endif()
