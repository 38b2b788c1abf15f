# The u30 road reads MP4 through libavformat and reads device frames back
# through vcu-core's frame handles and the card stand-in's buffer manager; it
# loads the two U30 plug-ins by path at run time. Linux only.
if(TARGET vcu-core AND TARGET sim-u30-xvbm AND TARGET sim-u30-xrm)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(QARVO_ROAD_U30_LIBAV REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil)
  # vcu-core's headers only: the road reads a handle's frame record through
  # an inline accessor, so the host does not link vcu-core itself.
  target_include_directories(qarvo-host PRIVATE $<TARGET_PROPERTY:vcu-core,INTERFACE_INCLUDE_DIRECTORIES>)
  # The sanitizer's dynamic type check would need vcu-core's type information.
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/u30.cpp PROPERTIES COMPILE_OPTIONS -fno-sanitize=vptr)
  target_link_libraries(qarvo-host PRIVATE platform-u30 sim-u30-xvbm sim-u30-xrm PkgConfig::QARVO_ROAD_U30_LIBAV)
  target_compile_definitions(qarvo-host PRIVATE QARVO_ROAD_U30=1)
  foreach(t u30-decoder u30-scaler sim-u30-root)
    if(TARGET ${t})
      add_dependencies(qarvo-host ${t})
    endif()
  endforeach()
endif()
