qarvo_fuzz_target(xvcu_split SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/xvcu_split.cpp LIBS vcu-core-static byte-scan)
target_include_directories(fuzz-xvcu_split PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${QARVO_ROOT}/tests/xvcu_core ${QARVO_ROOT}/tests/bytescan)
