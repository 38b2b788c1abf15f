# The quicksync road reads an MP4 with libavformat (the AVC record and the
# length-prefixed access units a host gets from its demuxer) and loads the
# plug-in by path. Linux only.
if(NOT QARVO_WINDOWS)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(QSV_ROAD_AV REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil)
  target_link_libraries(qarvo-host PRIVATE PkgConfig::QSV_ROAD_AV)
  target_compile_definitions(qarvo-host PRIVATE QARVO_ROAD_QUICKSYNC=1)
  if(TARGET quicksync-decoder)
    add_dependencies(qarvo-host quicksync-decoder sim-mfx sim-va)
  endif()
endif()
