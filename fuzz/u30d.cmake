# U30 decoder plug-in: configuration records, access-unit assembly, and the
# exports in arbitrary order, over the scripted decoder table of its tests.
if(TARGET u30-decoder-static)
  foreach(name u30d_config u30d_assembly u30d_exports)
    qarvo_fuzz_target(${name} SOURCES ${CMAKE_CURRENT_LIST_DIR}/${name}.cpp ${QARVO_ROOT}/tests/u30-decoder/fake_decoder.cpp
      LIBS u30-decoder-static)
    target_include_directories(fuzz-${name} PRIVATE ${QARVO_ROOT}/tests/u30-decoder)
  endforeach()
endif()
