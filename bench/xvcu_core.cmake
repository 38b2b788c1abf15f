# vcu-core: access-unit splitting and rewriting of real 1080p units, and the
# splitter's start-code scan alone, against memcpy, and the host-frame copy
# against libavutil's av_image_copy_plane.
if(NOT QARVO_WINDOWS)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(XVCU_BENCH_LIBAV REQUIRED IMPORTED_TARGET libavutil)
  add_executable(bench-xvcu_core ${CMAKE_CURRENT_LIST_DIR}/xvcu_core/xvcu_core_bench.cpp)
  target_link_libraries(bench-xvcu_core PRIVATE vcu-core-static byte-scan benchmark::benchmark PkgConfig::XVCU_BENCH_LIBAV)
  target_include_directories(bench-xvcu_core PRIVATE ${QARVO_ROOT}/tests/bytescan)
  qarvo_warnings(bench-xvcu_core)
endif()
