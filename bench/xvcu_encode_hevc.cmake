# vcu-encoder: the library's own cost per frame over a scripted card that
# codes nothing, and whole encodes through the library and the x264/x265
# stand-in against the same x264/x265 settings called directly.
if(NOT QARVO_WINDOWS AND TARGET vcu-encoder-static AND TARGET xvcu-enc-scripted-plg)
  add_executable(bench-xvcu_encode_hevc ${CMAKE_CURRENT_LIST_DIR}/xvcu_encode_hevc/xvcu_encode_bench.cpp)
  target_link_libraries(bench-xvcu_encode_hevc PRIVATE vcu-encoder-static sim-u30-enc-core benchmark::benchmark)
  target_include_directories(bench-xvcu_encode_hevc PRIVATE ${QARVO_ROOT}/tests/xvcu_encode_hevc)
  target_compile_definitions(bench-xvcu_encode_hevc PRIVATE U30SIM_ROOT="${U30SIM_ROOT}" U30SIM_XCLBIN="${U30SIM_XCLBIN}"
    XVCU_ENC_SCRIPTED_ROOT="${XVCU_ENC_SCRIPTED_ROOT}")
  add_dependencies(bench-xvcu_encode_hevc xvcu-enc-scripted-plg sim-u30-root)
  qarvo_warnings(bench-xvcu_encode_hevc)
endif()
