# libsrt for Windows: Debian ships libsrt for Linux only, so the windows preset
# builds it, with mbedtls as its crypto library, from Debian's source packages
# that scripts/third-party-sources unpacked (scripts/setup calls it). Both are
# static libraries, built with this project's mingw-w64 toolchain into a
# folder named by their versions: a new version builds anew, otherwise
# nothing is rebuilt.
#
# Defines the imported target qarvo::srt-win (libsrt with mbedtls, Windows
# Sockets and the system's random source) and QARVO_SRT_WIN_VERSION.

include(ExternalProject)

set(QARVO_THIRD_PARTY_SRC ${QARVO_ROOT}/build/third-party-src CACHE PATH
  "Folder holding Debian's unpacked source packages of srt and mbedtls (scripts/third-party-sources)")

function(_qarvo_unpacked_source package out_dir out_version)
  set(stamp ${QARVO_THIRD_PARTY_SRC}/${package}.unpacked)
  if(NOT EXISTS ${stamp})
    message(FATAL_ERROR "No ${package} source in ${QARVO_THIRD_PARTY_SRC}: run scripts/setup "
      "(or scripts/third-party-sources) first")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${stamp})
  file(STRINGS ${stamp} dir LIMIT_COUNT 1)
  string(REGEX REPLACE "^${package}-" "" version "${dir}")
  set(${out_dir} ${QARVO_THIRD_PARTY_SRC}/${dir} PARENT_SCOPE)
  set(${out_version} ${version} PARENT_SCOPE)
endfunction()

_qarvo_unpacked_source(mbedtls mbedtls_src mbedtls_version)
_qarvo_unpacked_source(srt srt_src srt_version)
set(QARVO_SRT_WIN_VERSION ${srt_version})

set(prefix ${CMAKE_BINARY_DIR}/third-party/srt-${srt_version}-mbedtls-${mbedtls_version})
set(install ${prefix}/install)
set(common_args
  -G Ninja
  -DCMAKE_TOOLCHAIN_FILE=${QARVO_ROOT}/cmake/mingw-w64.cmake
  -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_INSTALL_PREFIX=${install}
  -DCMAKE_INSTALL_LIBDIR=lib
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON)

set(mbedtls_libs ${install}/lib/libmbedtls.a ${install}/lib/libmbedx509.a ${install}/lib/libmbedcrypto.a)
ExternalProject_Add(third-party-mbedtls
  SOURCE_DIR ${mbedtls_src}
  PREFIX ${prefix}/mbedtls
  BINARY_DIR ${prefix}/mbedtls/build
  INSTALL_DIR ${install}
  CMAKE_ARGS ${common_args}
    -DENABLE_TESTING=OFF -DENABLE_PROGRAMS=OFF
    -DUSE_SHARED_MBEDTLS_LIBRARY=OFF -DUSE_STATIC_MBEDTLS_LIBRARY=ON
    -DMBEDTLS_FATAL_WARNINGS=OFF
  BUILD_BYPRODUCTS ${mbedtls_libs}
  UPDATE_COMMAND ""
  LOG_CONFIGURE ON LOG_BUILD ON LOG_INSTALL ON LOG_OUTPUT_ON_FAILURE ON)

# Threads, locks and clocks through winpthread (the posix thread model of the
# toolchain), not the C++ runtime's (ENABLE_STDCXX_SYNC): with the latter,
# libsrt keeps its per-thread error in a C++ thread_local object whose
# destructor runs, under mingw-w64, on memory that was freed already when the
# thread ends, so every thread that saw an SRT error (a refused srt_connect)
# corrupted the heap of the process as it exited.
set(srt_lib ${install}/lib/libsrt.a)
ExternalProject_Add(third-party-srt
  SOURCE_DIR ${srt_src}
  PREFIX ${prefix}/srt
  BINARY_DIR ${prefix}/srt/build
  INSTALL_DIR ${install}
  DEPENDS third-party-mbedtls
  LIST_SEPARATOR |
  CMAKE_ARGS ${common_args}
    -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DENABLE_APPS=OFF -DENABLE_TESTING=OFF -DENABLE_UNITTESTS=OFF
    -DENABLE_ENCRYPTION=ON -DUSE_ENCLIB=mbedtls -DENABLE_STDCXX_SYNC=OFF -DENABLE_CXX11=ON
    -DMBEDTLS_INCLUDE_DIR=${install}/include -DMBEDTLS_INCLUDE_DIRS=${install}/include
    "-DMBEDTLS_LIBRARIES=${install}/lib/libmbedtls.a|${install}/lib/libmbedx509.a|${install}/lib/libmbedcrypto.a|bcrypt"
  BUILD_BYPRODUCTS ${srt_lib}
  UPDATE_COMMAND ""
  LOG_CONFIGURE ON LOG_BUILD ON LOG_INSTALL ON LOG_OUTPUT_ON_FAILURE ON)

file(MAKE_DIRECTORY ${install}/include)
add_library(qarvo::srt-win STATIC IMPORTED GLOBAL)
set_target_properties(qarvo::srt-win PROPERTIES
  IMPORTED_LOCATION ${srt_lib}
  INTERFACE_INCLUDE_DIRECTORIES ${install}/include
  INTERFACE_LINK_LIBRARIES "${mbedtls_libs};ws2_32;bcrypt;advapi32")
add_dependencies(qarvo::srt-win third-party-srt)
