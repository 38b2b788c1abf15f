# vcu-decoder and vcu-scaler on the card stand-in against the outside
# reference doing the same work directly: decoding a 1080p H.264 clip
# (host and device modes) against plain libavcodec on the same stream and
# thread count, and scaling 1080p to a four-rung ladder against the same
# sws_scale calls.
if(NOT QARVO_WINDOWS)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(XVCU_CODECS_BENCH_LIBAV REQUIRED IMPORTED_TARGET libavcodec libavutil libswscale)
  add_executable(bench-xvcu_codecs ${CMAKE_CURRENT_LIST_DIR}/xvcu_codecs/xvcu_codecs_bench.cpp)
  target_link_libraries(bench-xvcu_codecs PRIVATE vcu-decoder vcu-scaler vcu-core sim-u30-xma sim-u30-xvbm sim-u30-xrm
    benchmark::benchmark PkgConfig::XVCU_CODECS_BENCH_LIBAV)
  target_include_directories(bench-xvcu_codecs PRIVATE ${QARVO_ROOT}/tests/u30sim)
  target_compile_definitions(bench-xvcu_codecs PRIVATE U30SIM_ROOT="${U30SIM_ROOT}" U30SIM_XCLBIN="${U30SIM_XCLBIN}"
    U30_FIXTURE_DIR="${CMAKE_BINARY_DIR}/bench/u30-fixtures")
  add_dependencies(bench-xvcu_codecs sim-u30-root)
  qarvo_warnings(bench-xvcu_codecs)
endif()
