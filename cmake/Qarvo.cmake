# Shared build helpers.
#
#   qarvo_warnings(<target>)          -Wall -Wextra, errors for our own code
#                                     (QARVO_WARNING_OPTIONS; every target below
#                                     tests/ gets the same, see tests/CMakeLists.txt)
#   qarvo_deliverable(<target> EXPORTS <file>)
#                                     a shipped library: exports exactly the names
#                                     listed in <file> (one per line), through a
#                                     linker version script on ELF and a .def on PE;
#                                     adds a CTest check of the built export table
#   qarvo_gtest(<name> SOURCES ... [LIBS ...] [ENV ...] [LABELS ...])
#                                     a GoogleTest executable registered with CTest;
#                                     under the windows preset it runs in wine
#   qarvo_stand_in(<target> [DESTINATION <subdir>])
#                                     a stand-in, installed only in the `sim`
#                                     component (see cmake/QarvoInstall.cmake)
#   qarvo_subdirectories()            add_subdirectory() for every child folder with
#                                     a CMakeLists.txt

set(QARVO_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)
get_filename_component(QARVO_ROOT ${QARVO_ROOT} ABSOLUTE)

if(WIN32)
  set(QARVO_WINDOWS ON)
else()
  set(QARVO_WINDOWS OFF)
endif()

if(QARVO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Fuzz builds: every library of ours carries libFuzzer's coverage and the
# address and undefined-behaviour checks, so a fuzz target sees and checks the
# code it reaches, not only its own file. Fuzz runs stop at the first undefined
# behaviour and save the input, instead of printing it and going on. The
# targets themselves link libFuzzer (qarvo_fuzz_target); other executables get
# the sanitizer runtimes here.
#
# Clang links the sanitizer runtimes into executables only: a shared library
# leaves their symbols to the executable that loads it. So shared libraries
# of a fuzz build link without --no-undefined (QARVO_NO_UNDEFINED is empty);
# every other build checks it.
if(QARVO_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  set(QARVO_NO_UNDEFINED "")
else()
  set(QARVO_NO_UNDEFINED -Wl,--no-undefined)
endif()

set(QARVO_WARNING_OPTIONS -Wall -Wextra -Werror)

function(qarvo_warnings target)
  target_compile_options(${target} PRIVATE ${QARVO_WARNING_OPTIONS})
endfunction()

function(qarvo_deliverable target)
  cmake_parse_arguments(ARG "" "EXPORTS" "" ${ARGN})
  if(NOT ARG_EXPORTS)
    message(FATAL_ERROR "qarvo_deliverable(${target}) needs EXPORTS")
  endif()
  get_filename_component(exports ${ARG_EXPORTS} ABSOLUTE)
  file(STRINGS ${exports} names REGEX "^[A-Za-z_]")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${exports})
  if(QARVO_WINDOWS)
    set(def ${CMAKE_CURRENT_BINARY_DIR}/${target}.def)
    list(JOIN names "\n  " body)
    file(WRITE ${def}.in "EXPORTS\n  ${body}\n")
    configure_file(${def}.in ${def} COPYONLY)
    target_sources(${target} PRIVATE ${def})
    # No lib prefix: the host loads the DLL by its deliverable name.
    set_target_properties(${target} PROPERTIES PREFIX "")
    target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++)
  else()
    set(map ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
    list(JOIN names ";\n    " body)
    file(WRITE ${map}.in "{\n  global:\n    ${body};\n  local: *;\n};\n")
    configure_file(${map}.in ${map} COPYONLY)
    target_link_options(${target} PRIVATE -Wl,--version-script=${map} ${QARVO_NO_UNDEFINED})
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
  endif()
  qarvo_warnings(${target})
  _qarvo_register_deliverable(${target})
  if(NOT QARVO_FUZZ)
    add_test(NAME exports.${target}
      COMMAND ${QARVO_ROOT}/scripts/check-exports $<TARGET_FILE:${target}> ${exports})
    set_tests_properties(exports.${target} PROPERTIES LABELS exports)
  endif()
endfunction()

# GoogleTest: the Debian package ships its sources, which the windows preset
# builds with the cross compiler; Linux builds use the packaged libraries.
if(NOT QARVO_FUZZ AND NOT TARGET GTest::gtest_main)
  if(QARVO_WINDOWS)
    set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  else()
    find_package(GTest REQUIRED)
  endif()
  include(GoogleTest)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/Wine.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/QarvoInstall.cmake)

function(qarvo_gtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;ENV;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE GTest::gtest_main GTest::gmock ${ARG_LIBS})
  qarvo_warnings(${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(QARVO_WINDOWS)
    target_link_options(${name} PRIVATE -static -static-libgcc -static-libstdc++)
    qarvo_wine_test(${name} COMMAND $<TARGET_FILE:${name}> ENV ${ARG_ENV} LABELS ${ARG_LABELS})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT ${ARG_TIMEOUT})
    # gtest_discover_tests flattens list-valued properties (ENVIRONMENT with
    # more than one entry, several LABELS), so they are set by a CTest include
    # file that runs after discovery, over the list of discovered tests.
    set(props_list "")
    if(ARG_ENV)
      string(APPEND props_list " ENVIRONMENT [==[${ARG_ENV}]==]")
    endif()
    if(ARG_LABELS)
      string(APPEND props_list " LABELS [==[${ARG_LABELS}]==]")
    endif()
    if(props_list)
      set(props ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
      file(WRITE ${props}
        "foreach(t IN LISTS ${name}_TESTS)\n"
        "  set_tests_properties(\"\${t}\" PROPERTIES${props_list})\n"
        "endforeach()\n")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props})
    endif()
  endif()
endfunction()

function(qarvo_subdirectories)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
