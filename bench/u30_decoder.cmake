# U30 decoder plug-in: assembly and flattening against memcpy and FFmpeg's
# h264_mp4toannexb; decode2 over the card stand-in against plain libavcodec.
if(TARGET u30-decoder-static AND TARGET u30-decoder AND TARGET sim-u30-root)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(U30D_BENCH_LIBAV REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil)
  add_executable(bench-u30_decoder ${CMAKE_CURRENT_LIST_DIR}/u30_decoder/u30_decoder_bench.cpp
    ${QARVO_ROOT}/videodecoderh26xu30plugin/VideoDecoderHelper.cpp)
  target_include_directories(bench-u30_decoder PRIVATE ${QARVO_ROOT}/videodecoderh26xu30plugin ${QARVO_ROOT}/host/roads)
  target_link_libraries(bench-u30_decoder PRIVATE plugin-utils-buffer-u30d qarvo-host-lib sim-u30-xrm
    benchmark::benchmark PkgConfig::U30D_BENCH_LIBAV)
  target_compile_definitions(bench-u30_decoder PRIVATE U30SIM_ROOT="${U30SIM_ROOT}" U30SIM_XCLBIN="${U30SIM_XCLBIN}"
    U30_DECODER_PLUGIN="$<TARGET_FILE:u30-decoder>")
  add_dependencies(bench-u30_decoder u30-decoder sim-u30-root)
  qarvo_warnings(bench-u30_decoder)
endif()
