# Writes the Windows resource script: the application icon (resource 1, the windows' and the
# tray's icon), the manifest, and every file of ui/ (under "ui/") and the badge (under "icons/")
# as raw data, which the shell serves as the local pages. Names stay unquoted: windres joins a
# quoted name to the file name on the line before.
#   cmake -DUI_DIR=... -DICON_DIR=... -DMANIFEST=... -DOUT=... -P win_resources.cmake
file(GLOB ui_files RELATIVE ${UI_DIR} ${UI_DIR}/*)
list(SORT ui_files)
set(rc "#include <windows.h>\n")
string(APPEND rc "1 ICON \"${ICON_DIR}/icon.ico\"\n")
string(APPEND rc "CREATEPROCESS_MANIFEST_RESOURCE_ID RT_MANIFEST \"${MANIFEST}\"\n")
foreach(f IN LISTS ui_files)
  string(APPEND rc "ui/${f} RCDATA \"${UI_DIR}/${f}\"\n")
endforeach()
string(APPEND rc "icons/badge.png RCDATA \"${ICON_DIR}/badge.png\"\n")
file(WRITE ${OUT} "${rc}")
