qarvo_fuzz_target(xvcu_bit_reader SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/xvcu_bit_reader.cpp LIBS vcu-core-static)
target_include_directories(fuzz-xvcu_bit_reader PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${QARVO_ROOT}/tests/xvcu_core)
