# The nvenc road needs only the encoder family's records; it loads the plug-in
# and the CUDA driver library by name at run time.
target_link_libraries(qarvo-host PRIVATE plugin-api)
