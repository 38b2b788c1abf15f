# SRT bridge: session natives driven from Java (JVM in this process) against
# the same traffic through plain libsrt calls.
if(NOT TARGET srt-bridge)
  return()
endif()
find_package(JNI REQUIRED)
add_executable(bench-srt ${CMAKE_CURRENT_SOURCE_DIR}/srt_bench.cpp)
target_include_directories(bench-srt PRIVATE ${JNI_INCLUDE_DIRS})
target_link_libraries(bench-srt PRIVATE benchmark::benchmark PkgConfig::LIBSRT ${JAVA_JVM_LIBRARY})
target_compile_definitions(bench-srt PRIVATE
  SRT_BRIDGE_PATH="$<TARGET_FILE:srt-bridge>"
  SRT_JAVA_CLASSES="${CMAKE_BINARY_DIR}/tests/srt/classes")
add_dependencies(bench-srt srt-bridge srt-java-classes)
qarvo_warnings(bench-srt)
