# The u30 road reads MP4 through libavformat and reads device frames back
# through vcu-core's frame handles and the card stand-in's buffer manager; it
# loads the two U30 plug-ins by path at run time. Linux only.
if(TARGET vcu-core AND TARGET sim-u30-xvbm AND TARGET sim-u30-xrm)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(QARVO_ROAD_U30_LIBAV REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil)
  target_link_libraries(qarvo-host PRIVATE vcu-core sim-u30-xvbm sim-u30-xrm PkgConfig::QARVO_ROAD_U30_LIBAV)
  target_compile_definitions(qarvo-host PRIVATE QARVO_ROAD_U30=1)
  foreach(t u30-decoder u30-scaler sim-u30-root)
    if(TARGET ${t})
      add_dependencies(qarvo-host ${t})
    endif()
  endforeach()
endif()
