# Quick Sync decoder: the AVC record reader and the stream assembly
# (addFrame) on a session without a Media SDK session.
if(TARGET quicksync-core)
  qarvo_fuzz_target(quicksync_config SOURCES ${CMAKE_CURRENT_LIST_DIR}/quicksync_config.cpp LIBS quicksync-core)
endif()
