# The Windows build, cross-built on Debian with mingw-w64 (cmake/mingw-w64.cmake): the portable
# core, the Windows backend and the unit tests that run under Wine. Its libraries come from
# KV_WIN_DEPS, which scripts/windows-deps.sh fills from Debian's own sources.
if(NOT KV_WIN_DEPS OR NOT EXISTS "${KV_WIN_DEPS}/.complete")
  message(FATAL_ERROR "KV_WIN_DEPS must name the folder scripts/windows-deps.sh made "
                      "(scripts/build.sh windows passes it)")
endif()

set(KV_WARNINGS -Wall -Wextra -Wpedantic -Wno-unused-parameter)
if(KV_IS_RELEASE)
  add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=
                      -ffile-prefix-map=${CMAKE_BINARY_DIR}/=)
endif()
find_package(Threads REQUIRED)

# ---- the cross-built libraries, as imported targets -------------------------------------------
add_library(kv_win_headers INTERFACE)
target_include_directories(kv_win_headers SYSTEM INTERFACE ${KV_WIN_DEPS}/include)
target_compile_definitions(kv_win_headers INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
# Asio speaks winsock.
target_link_libraries(kv_win_headers INTERFACE ws2_32 mswsock)

add_library(kv_win_zlib STATIC IMPORTED)
set_target_properties(kv_win_zlib PROPERTIES IMPORTED_LOCATION ${KV_WIN_DEPS}/lib/libz.a)

add_library(kv_win_curl STATIC IMPORTED)
set_target_properties(kv_win_curl PROPERTIES
  IMPORTED_LOCATION ${KV_WIN_DEPS}/lib/libcurl.a
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "kv_win_zlib;ws2_32;crypt32;secur32;bcrypt;advapi32;iphlpapi;normaliz")

add_library(kv_win_sodium STATIC IMPORTED)
set_target_properties(kv_win_sodium PROPERTIES
  IMPORTED_LOCATION ${KV_WIN_DEPS}/lib/libsodium.a
  INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC
  INTERFACE_LINK_LIBRARIES advapi32)

# ---- the portable core -------------------------------------------------------------------------
file(GLOB KV_CORE_SOURCES CONFIGURE_DEPENDS
  src/base/*.cpp src/shell/*.cpp src/session/*.cpp src/alerts/*.cpp src/printing/*.cpp
  src/kot/*.cpp src/update/*.cpp src/platform/*.cpp)
# Linux only: the archive reader and the per-user install road it feeds; Windows updates run the
# installer instead (win.installer.cpp).
list(FILTER KV_CORE_SOURCES EXCLUDE REGEX "/update/(unpack|per_user)\\.cpp$")
# The core's small platform functions (files, clock, folders) and the text conversion they share
# with the backend; and the updater's Windows road (the package files and the installer), which the
# core's update engine calls.
set(KV_CORE_WIN_SOURCES
  src/platform/win/win.text.cpp src/platform/win/win.files.cpp src/platform/win/win.system.cpp
  src/platform/win/win.package_files.cpp src/platform/win/win.installer.cpp)
add_library(kv_core STATIC ${KV_CORE_SOURCES} ${KV_CORE_WIN_SOURCES}
                           ${CMAKE_BINARY_DIR}/generated/base/config_keys.cpp)
target_include_directories(kv_core PUBLIC src ${CMAKE_BINARY_DIR}/generated)
target_compile_options(kv_core PRIVATE ${KV_WARNINGS})
target_link_libraries(kv_core PUBLIC kv_win_headers kv_win_curl kv_win_sodium Threads::Threads
                                     shell32 ole32)

# ---- the Windows backend -----------------------------------------------------------------------
file(GLOB KV_WIN_SOURCES CONFIGURE_DEPENDS src/platform/win/*.cpp)
foreach(core_source IN LISTS KV_CORE_WIN_SOURCES)
  list(REMOVE_ITEM KV_WIN_SOURCES ${CMAKE_SOURCE_DIR}/${core_source})
endforeach()
add_library(kv_win STATIC ${KV_WIN_SOURCES})
target_compile_options(kv_win PRIVATE ${KV_WARNINGS})
target_link_libraries(kv_win PUBLIC kv_core winspool)

# ---- tests -------------------------------------------------------------------------------------
if(KV_TESTS AND EXISTS ${CMAKE_SOURCE_DIR}/tests/windows/CMakeLists.txt)
  enable_testing()
  add_subdirectory(tests/windows)
endif()
if(KV_TESTS)
  add_subdirectory(tests/win_installer)
endif()

# ---- the Windows shell: WebView2, kelvora-desktop.exe and its checks under Wine -------------
include(cmake/windows-shell.cmake)
