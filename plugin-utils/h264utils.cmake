# H264Utils: frame-rate fractions, H.264 access-unit splitting and the AVC
# decoder configuration record. Built into the plug-ins that use it.
add_library(plugin-utils-h264 STATIC ${CMAKE_CURRENT_LIST_DIR}/H264Utils.cpp)
add_library(H264Utils ALIAS plugin-utils-h264)
set_target_properties(plugin-utils-h264 PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(plugin-utils-h264 PUBLIC ${CMAKE_CURRENT_LIST_DIR})
qarvo_warnings(plugin-utils-h264)
