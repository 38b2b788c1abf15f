qarvo_fuzz_target(xvcu_h265_vps SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/xvcu_h265_vps.cpp LIBS vcu-core-static)
target_include_directories(fuzz-xvcu_h265_vps PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${QARVO_ROOT}/tests/xvcu_core)
