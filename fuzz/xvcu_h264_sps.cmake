qarvo_fuzz_target(xvcu_h264_sps SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/xvcu_h264_sps.cpp LIBS vcu-core-static)
target_include_directories(fuzz-xvcu_h264_sps PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${QARVO_ROOT}/tests/xvcu_core)
