qarvo_fuzz_target(xvcu_h265_sps SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/xvcu_h265_sps.cpp LIBS vcu-core-static)
target_include_directories(fuzz-xvcu_h265_sps PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${QARVO_ROOT}/tests/xvcu_core)
