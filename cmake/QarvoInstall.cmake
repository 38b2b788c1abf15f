# Installation of the deliverables and the stand-ins.
#
#   Every target declared with qarvo_deliverable() outside tests/, fuzz/ and
#   bench/ is installed in the default component: Linux libraries under lib/,
#   Windows DLLs under bin/. The host-facing headers of plugin-api/ go under
#   include/, on Windows without those of the Linux-only families (U30, Quick
#   Sync). Installed files carry no run path into the build tree; a
#   deliverable that links another one finds it through $ORIGIN.
#
#   The debug information of each deliverable is also kept in a file of its
#   own (objcopy --only-keep-debug), <file>.debug beside the built file, which
#   the `debuginfo` component installs under lib/.debug/ (bin/.debug/). A
#   stripped install (cmake --install --strip, and the archives CPack makes)
#   gives each deliverable a .gnu_debuglink to that file, where gdb finds it
#   when both components are unpacked into one folder. The fuzz build, which
#   packs nothing, keeps no debug files.
#
#   qarvo_stand_in(<target> [DESTINATION <subdir>])
#                                     marks a stand-in: it is installed only in
#                                     the `sim` component (cmake --install ...
#                                     --component sim), in the stand-ins' folder
#                                     (lib/qarvo-sim on Linux, bin/qarvo-sim on
#                                     Windows) or in <subdir> below it. The U30
#                                     install tree that XILINX_ROOT_DIR points at
#                                     is the subdir `xilinx` (QARVO_SIM_XILINX_SUBDIR).
#   qarvo_sim_program(<target>)       a program of the `sim` component, under bin/
#
# The rules are made once, after every folder has been read, so the order of
# the calls does not matter.

if(QARVO_WINDOWS)
  set(QARVO_INSTALL_LIBDIR bin)
  set(QARVO_SIM_INSTALL_DIR bin/qarvo-sim)
else()
  set(QARVO_INSTALL_LIBDIR lib)
  set(QARVO_SIM_INSTALL_DIR lib/qarvo-sim)
endif()
set(QARVO_SIM_XILINX_SUBDIR xilinx)
# Headers of the plug-in families that are built for Linux only.
set(QARVO_LINUX_ONLY_HEADERS plugin_video_u30.h plugin_video_decoder_quicksync.h)

function(_qarvo_register_deliverable target)
  file(RELATIVE_PATH rel ${QARVO_ROOT} ${CMAKE_CURRENT_SOURCE_DIR})
  if(rel MATCHES "^(tests|fuzz|bench)(/|$)")
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY QARVO_DELIVERABLES ${target})
endfunction()

function(qarvo_stand_in target)
  cmake_parse_arguments(ARG "" "DESTINATION" "" ${ARGN})
  if(NOT TARGET ${target})
    message(FATAL_ERROR "qarvo_stand_in(${target}): no such target")
  endif()
  set(dest ${QARVO_SIM_INSTALL_DIR})
  if(ARG_DESTINATION)
    set(dest ${dest}/${ARG_DESTINATION})
  endif()
  set_property(TARGET ${target} PROPERTY QARVO_INSTALL_DESTINATION ${dest})
  set_property(TARGET ${target} PROPERTY QARVO_STAND_IN ON)
  set_property(GLOBAL APPEND PROPERTY QARVO_STAND_INS ${target})
endfunction()

function(qarvo_sim_program target)
  set_property(GLOBAL APPEND PROPERTY QARVO_SIM_PROGRAMS ${target})
endfunction()

# The shared libraries of this build that <target> links, through static,
# object and interface libraries.
function(_qarvo_shared_links target out)
  set(seen "")
  set(found "")
  set(queue ${target})
  while(queue)
    list(POP_FRONT queue t)
    get_target_property(links ${t} LINK_LIBRARIES)
    get_target_property(ilinks ${t} INTERFACE_LINK_LIBRARIES)
    foreach(l IN LISTS links ilinks)
      if(l MATCHES "^\\$<LINK_ONLY:(.+)>$")
        set(l ${CMAKE_MATCH_1})
      endif()
      if(NOT l OR l MATCHES "NOTFOUND$" OR NOT TARGET ${l} OR l IN_LIST seen)
        continue()
      endif()
      list(APPEND seen ${l})
      get_target_property(imported ${l} IMPORTED)
      if(imported)
        continue()
      endif()
      get_target_property(type ${l} TYPE)
      if(type STREQUAL "SHARED_LIBRARY")
        list(APPEND found ${l})
      else()
        list(APPEND queue ${l})
      endif()
    endforeach()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Run path of <target> installed at <dest>: $ORIGIN-relative folders of the
# libraries it links among <installed>.
function(_qarvo_install_rpath target dest installed)
  if(QARVO_WINDOWS)
    return()
  endif()
  _qarvo_shared_links(${target} deps)
  set(rpath "")
  foreach(d IN LISTS deps)
    if(NOT d IN_LIST installed)
      continue()
    endif()
    get_target_property(ddest ${d} QARVO_INSTALL_DESTINATION)
    file(RELATIVE_PATH rel /${dest} /${ddest})
    if(rel STREQUAL "")
      list(APPEND rpath "$ORIGIN")
    else()
      list(APPEND rpath "$ORIGIN/${rel}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES rpath)
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "${rpath}")
endfunction()

function(_qarvo_install_target target dest component)
  if(component STREQUAL "sim")
    set(where COMPONENT sim EXCLUDE_FROM_ALL)
  else()
    set(where COMPONENT runtime)
  endif()
  # Windows import libraries and Linux link names are for building against
  # the library, which no user of these files does.
  install(TARGETS ${target}
    RUNTIME DESTINATION ${dest} ${where}
    LIBRARY DESTINATION ${dest} ${where} NAMELINK_SKIP
    ARCHIVE DESTINATION lib COMPONENT devel EXCLUDE_FROM_ALL)
endfunction()

# The debug file of deliverable <target> installed at <dest>: made after each
# link (the stamp <out> stands for it), installed by the `debuginfo`
# component, and linked from the stripped install of <target>.
function(_qarvo_install_debug_info target dest out)
  set(debug $<TARGET_FILE:${target}>.debug)
  set(stamp ${CMAKE_BINARY_DIR}/debuginfo/${target}.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> ${debug}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${target}
    COMMENT "Keeping the debug information of ${target}"
    VERBATIM)
  install(FILES ${debug} DESTINATION ${dest}/.debug COMPONENT debuginfo EXCLUDE_FROM_ALL)
  # The stripped file names its debug file and the file's checksum. An
  # earlier link (a repeated install into the same place) is replaced.
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.gnu_debuglink --add-gnu-debuglink=${debug}
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${dest}/$<TARGET_FILE_NAME:${target}>\" COMMAND_ERROR_IS_FATAL ANY)
endif()" COMPONENT runtime)
  set(${out} ${stamp} PARENT_SCOPE)
endfunction()

function(_qarvo_install_all)
  get_property(deliverables GLOBAL PROPERTY QARVO_DELIVERABLES)
  get_property(stand_ins GLOBAL PROPERTY QARVO_STAND_INS)
  get_property(programs GLOBAL PROPERTY QARVO_SIM_PROGRAMS)
  list(REMOVE_DUPLICATES deliverables)
  list(REMOVE_ITEM deliverables ${stand_ins} "")
  foreach(t IN LISTS deliverables)
    set_property(TARGET ${t} PROPERTY QARVO_INSTALL_DESTINATION ${QARVO_INSTALL_LIBDIR})
  endforeach()
  set(stamps "")
  foreach(t IN LISTS deliverables)
    _qarvo_install_rpath(${t} ${QARVO_INSTALL_LIBDIR} "${deliverables}")
    _qarvo_install_target(${t} ${QARVO_INSTALL_LIBDIR} runtime)
    if(NOT QARVO_FUZZ)
      _qarvo_install_debug_info(${t} ${QARVO_INSTALL_LIBDIR} stamp)
      list(APPEND stamps ${stamp})
    endif()
  endforeach()
  if(stamps)
    add_custom_target(debuginfo ALL DEPENDS ${stamps})
  endif()
  foreach(t IN LISTS stand_ins)
    get_target_property(dest ${t} QARVO_INSTALL_DESTINATION)
    _qarvo_install_rpath(${t} ${dest} "${stand_ins}")
    _qarvo_install_target(${t} ${dest} sim)
  endforeach()
  foreach(t IN LISTS programs)
    set_target_properties(${t} PROPERTIES INSTALL_RPATH "")
    install(TARGETS ${t} RUNTIME DESTINATION bin COMPONENT sim EXCLUDE_FROM_ALL)
  endforeach()
  if(NOT QARVO_WINDOWS)
    # The folder XILINX_ROOT_DIR points at, even before its first stand-in.
    install(DIRECTORY DESTINATION ${QARVO_SIM_INSTALL_DIR}/${QARVO_SIM_XILINX_SUBDIR} COMPONENT sim EXCLUDE_FROM_ALL)
  endif()
  set(skipped "")
  if(QARVO_WINDOWS)
    foreach(h IN LISTS QARVO_LINUX_ONLY_HEADERS)
      list(APPEND skipped PATTERN ${h} EXCLUDE)
    endforeach()
  endif()
  install(DIRECTORY ${QARVO_ROOT}/plugin-api/qarvo DESTINATION include COMPONENT runtime
    FILES_MATCHING PATTERN "*.h" ${skipped})
  # What the install test compares the installed trees with.
  set(lines "")
  foreach(t IN LISTS deliverables)
    string(APPEND lines "runtime ${QARVO_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:${t}>\n")
  endforeach()
  foreach(t IN LISTS stand_ins)
    get_target_property(dest ${t} QARVO_INSTALL_DESTINATION)
    string(APPEND lines "sim ${dest}/$<TARGET_FILE_NAME:${t}>\n")
  endforeach()
  foreach(t IN LISTS programs)
    string(APPEND lines "sim bin/$<TARGET_FILE_NAME:${t}>\n")
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/qarvo-install-manifest.txt CONTENT "${lines}")
  if(NOT QARVO_FUZZ)
    include(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/QarvoPackage.cmake)
  endif()
endfunction()

if(NOT QARVO_INSTALL_DEFERRED)
  set(QARVO_INSTALL_DEFERRED ON)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _qarvo_install_all)
endif()
