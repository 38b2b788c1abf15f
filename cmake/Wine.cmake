# Windows tests run under wine in a prefix that lives inside the build tree.
# The prefix is made once per build by the fixture test "wine.prefix"; every
# wine test requires that fixture and may then run in parallel with the others.

if(QARVO_WINDOWS AND NOT QARVO_FUZZ)
  find_program(QARVO_WINE NAMES wine64 wine REQUIRED)
  find_program(QARVO_WINEBOOT NAMES wineboot REQUIRED)
  set(QARVO_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  set(QARVO_WINE_ENV
    WINEPREFIX=${QARVO_WINEPREFIX}
    WINEDEBUG=-all
    # One group, no ';': a CMake list would split "mscoree=;mshtml=" in two.
    WINEDLLOVERRIDES=mscoree,mshtml=
    WINEARCH=win64)
  if(NOT TEST wine.prefix)
    add_test(NAME wine.prefix
      COMMAND ${CMAKE_COMMAND} -E env ${QARVO_WINE_ENV} ${QARVO_ROOT}/scripts/wine-prefix ${QARVO_WINEBOOT})
    set_tests_properties(wine.prefix PROPERTIES FIXTURES_SETUP wine LABELS wine TIMEOUT 240)
    # The environment a wine test gets still disables both DLLs (the former
    # "mscoree=;mshtml=" reached the tests as "mscoree=" alone).
    add_test(NAME wine.environment COMMAND ${CMAKE_COMMAND} -E env ${QARVO_WINE_ENV}
      sh -c "echo \"WINEDLLOVERRIDES=$WINEDLLOVERRIDES\"; case \"$WINEDLLOVERRIDES\" in *mscoree*mshtml*=) ;; *) exit 1 ;; esac")
    set_tests_properties(wine.environment PROPERTIES LABELS wine)
  endif()
endif()

# qarvo_wine_test(<name> COMMAND <exe> [args...] [ENV k=v ...] [LABELS ...])
# DLLs that the executable loads must sit beside it or on WINEPATH (set in ENV).
function(qarvo_wine_test name)
  cmake_parse_arguments(ARG "" "" "COMMAND;ENV;LABELS" ${ARGN})
  add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -E env ${QARVO_WINE_ENV} ${ARG_ENV} ${QARVO_WINE} ${ARG_COMMAND})
  set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine LABELS "wine;${ARG_LABELS}")
endfunction()
