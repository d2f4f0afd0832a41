# The Windows shell (src/platform/win), the program kelvora-desktop.exe and the shell's checks under
# Wine. Included from the Windows part of the build, after the core library (kv_core).
#
# The WebView2 SDK comes from the per-machine cache that scripts/webview2-sdk.sh fills (NuGet):
# its headers, and its x64 WebView2Loader.dll, which the program loads from its own folder.
set(KV_WEBVIEW2_SDK "" CACHE PATH "the restored Microsoft.Web.WebView2 package (scripts/webview2-sdk.sh)")
if(KV_WEBVIEW2_SDK STREQUAL "")
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/webview2-sdk.sh
                  OUTPUT_VARIABLE sdk OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE sdk_failed)
  if(sdk_failed)
    message(FATAL_ERROR "the WebView2 SDK could not be restored (scripts/webview2-sdk.sh)")
  endif()
  set(KV_WEBVIEW2_SDK "${sdk}" CACHE PATH "the restored Microsoft.Web.WebView2 package" FORCE)
endif()
if(NOT EXISTS ${KV_WEBVIEW2_SDK}/build/native/include/WebView2.h)
  message(FATAL_ERROR "no WebView2 SDK in ${KV_WEBVIEW2_SDK}")
endif()
# WebView2.h asks for "EventToken.h"; mingw-w64 spells it in lower case.
# Written only when it differs: rewritten on every configure, it would make everything that
# includes WebView2.h compile again and the programs link again.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/webview2-shim/EventToken.h
     CONTENT "#include <eventtoken.h>\n")

# The program's resources: icon, manifest, the local pages.
set(KV_WIN_RC ${CMAKE_BINARY_DIR}/generated/kelvora.rc)
file(GLOB KV_WIN_UI_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/ui/*)
add_custom_command(
  OUTPUT ${KV_WIN_RC}
  COMMAND ${CMAKE_COMMAND} -DUI_DIR=${CMAKE_SOURCE_DIR}/ui -DICON_DIR=${CMAKE_SOURCE_DIR}/icons
          -DMANIFEST=${CMAKE_SOURCE_DIR}/src/platform/win/kelvora-desktop.manifest -DOUT=${KV_WIN_RC}
          -P ${CMAKE_SOURCE_DIR}/cmake/win_resources.cmake
  DEPENDS ${KV_WIN_UI_FILES} ${CMAKE_SOURCE_DIR}/icons/icon.ico ${CMAKE_SOURCE_DIR}/icons/badge.png
          ${CMAKE_SOURCE_DIR}/src/platform/win/kelvora-desktop.manifest
          ${CMAKE_SOURCE_DIR}/cmake/win_resources.cmake
  COMMENT "Packing the local pages")
# An object library: the resources must reach every program that serves the pages.
enable_language(RC)
add_library(kv_win_resources OBJECT ${KV_WIN_RC})

# The backend library (every file of src/platform/win that the core does not take) gets the
# WebView2 headers and the system libraries the shell calls.
if(NOT TARGET kv_win)
  file(GLOB KV_WIN_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/platform/win/*.cpp)
  add_library(kv_win STATIC ${KV_WIN_SOURCES})
  target_link_libraries(kv_win PUBLIC kv_core)
endif()
target_include_directories(kv_win SYSTEM PUBLIC ${CMAKE_BINARY_DIR}/generated/webview2-shim
                           ${KV_WEBVIEW2_SDK}/build/native/include)
# WebView2.h carries MSVC's own pragmas.
target_compile_options(kv_win PUBLIC -Wno-unknown-pragmas)
target_link_libraries(kv_win PUBLIC ole32 oleaut32 shell32 user32 shlwapi advapi32 winspool uuid
                      comctl32 shcore)

add_executable(kelvora-desktop WIN32 src/main_windows.cpp $<TARGET_OBJECTS:kv_win_resources>)
target_link_libraries(kelvora-desktop PRIVATE kv_win)
target_link_options(kelvora-desktop PRIVATE -municode -static)
set_target_properties(kelvora-desktop PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
# The loader lives beside the program; the program loads it from there and nowhere else.
configure_file(${KV_WEBVIEW2_SDK}/build/native/x64/WebView2Loader.dll
               ${CMAKE_BINARY_DIR}/WebView2Loader.dll COPYONLY)

if(KV_TESTS)
  set(KV_WIN_TEST_DIR ${CMAKE_BINARY_DIR}/tests/win_shell)
  add_executable(kv_win_shell_check tests/win_shell/shell_check.cpp)
  target_link_libraries(kv_win_shell_check PRIVATE kv_win)
  target_link_options(kv_win_shell_check PRIVATE -static)
  add_executable(kv_wine_probe tests/win_shell/wine_probe.cpp)
  target_link_options(kv_wine_probe PRIVATE -static)
  set_target_properties(kv_win_shell_check kv_wine_probe PROPERTIES
                        RUNTIME_OUTPUT_DIRECTORY ${KV_WIN_TEST_DIR})
  find_package(GTest CONFIG QUIET)
  if(TARGET GTest::gtest_main)
    set(kv_gtest GTest::gtest GTest::gtest_main)
  endif()
  if(kv_gtest)
    add_executable(kv_webview2_glue_tests tests/win_shell/webview2_glue_test.cpp
                   tests/win_shell/webview2_frames_test.cpp
                   tests/win_shell/webview2_download_test.cpp
                   tests/win_shell/webview2_recovery_test.cpp
                   $<TARGET_OBJECTS:kv_win_resources>)
    target_include_directories(kv_webview2_glue_tests PRIVATE tests/win_shell)
    target_link_libraries(kv_webview2_glue_tests PRIVATE kv_win ${kv_gtest})
    target_link_options(kv_webview2_glue_tests PRIVATE -static)
    set_target_properties(kv_webview2_glue_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KV_WIN_TEST_DIR})
    # The tray icon, the taskbar badge and the window size with real windows under Wine, against
    # stand-ins of the notification area, the taskbar and the monitors.
    add_executable(kv_win_taskbar_tests tests/win_shell/taskbar_test.cpp
                   $<TARGET_OBJECTS:kv_win_resources>)
    target_link_libraries(kv_win_taskbar_tests PRIVATE kv_win ${kv_gtest})
    target_link_options(kv_win_taskbar_tests PRIVATE -static)
    set_target_properties(kv_win_taskbar_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KV_WIN_TEST_DIR})
  else()
    message(WARNING "no GoogleTest for Windows: the WebView2 glue tests are not built")
  endif()
endif()
