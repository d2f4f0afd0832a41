; Kelvora for Windows: a per-user installer. No administrator rights: the program goes into
; %LOCALAPPDATA%\Programs\Kelvora Desktop, with a Start menu shortcut, a start at sign-in (the
; user's Run key, so the counter PC prints kitchen tickets from the morning on) and an entry in
; the user's installed programs with its uninstaller.
;
;   makensis -DVERSION=0.8.0 -DVI_VERSION=0.8.0.0 -DPROGRAM=<folder> -DICON=<icon.ico>
;            -DOUTFILE=<setup.exe> packaging/windows/installer.nsi
; PROGRAM holds kelvora-desktop.exe and WebView2Loader.dll.
;
; The built installer takes:
;   /S          silent: no window, no question
;   /passive    a progress window and no question (how the program runs it to update itself)
;   /restart    start Kelvora when done; after a failed install, the version that was there
;   /D=FOLDER   another folder (the last argument, unquoted)
; Exit code 0 when installed, 2 when not.

Unicode true
Target amd64-unicode
RequestExecutionLevel user
ManifestDPIAware true
SetCompressor /SOLID lzma
; A file that cannot be written ends the install; it is never skipped.
AllowSkipFiles off

!include LogicLib.nsh
!include FileFunc.nsh
!include MUI2.nsh

!macro Needs NAME
  !ifndef ${NAME}
    !error "${NAME} must be defined (see the top of this file)"
  !endif
!macroend
!insertmacro Needs VERSION
!insertmacro Needs VI_VERSION
!insertmacro Needs PROGRAM
!insertmacro Needs ICON
!insertmacro Needs OUTFILE

!define APP_ID "app.kelvora.Desktop"
!define PRODUCT "Kelvora"
!define EXE "kelvora-desktop.exe"
!define LOADER "WebView2Loader.dll"
!define UNINSTALLER "uninstall.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP_ID}"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
; The class of the running program's message window (src/platform/win/win.instance.hpp).
!define SHELL_CLASS "KelvoraDesktopShell"
; The WebView2 Runtime's client id, under which its installers record the version ("pv").
!define WEBVIEW2_CLIENT "Software\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define WEBVIEW2_PAGE "https://developer.microsoft.com/microsoft-edge/webview2/"
; Where the new files wait until all of them are whole.
!define STAGING ".incoming"

Name "${PRODUCT}"
Caption "${PRODUCT} ${VERSION}"
UninstallCaption "${PRODUCT}"
BrandingText "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Kelvora Desktop"
; An update goes where the installed version is.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VI_VERSION}"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} ${VERSION} Setup"
VIAddVersionKey /LANG=1033 "CompanyName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "${PRODUCT}"

Var passive   ; 1 with /passive
Var restart   ; 1 with /restart
Var webview2  ; 1 when the WebView2 Runtime is installed
Var reason    ; why the install failed (English, for the log)

; ---- texts: both languages together, as everywhere in the program -----------------------------

!define TEXT_WELCOME "Kelvora এই কম্পিউটারে শুধু আপনার জন্য ইনস্টল হবে; অ্যাডমিনের অনুমতি লাগবে না। Windows-এ সাইন ইন করলেই Kelvora নিজে চালু হবে, যাতে সকাল থেকেই কিচেন টিকিট প্রিন্ট হয়।$\r$\n$\r$\nKelvora will be installed for you on this PC; no administrator rights are needed. It starts by itself when you sign in to Windows, so kitchen tickets print from the morning on."
!define TEXT_NO_WEBVIEW2 "এই কম্পিউটারে Microsoft Edge WebView2 Runtime নেই। এটি ছাড়া Kelvora চালু হবে না। Microsoft থেকে WebView2 Runtime (Evergreen Bootstrapper) ইনস্টল করুন: ${WEBVIEW2_PAGE}$\r$\n$\r$\nThe Microsoft Edge WebView2 Runtime is not installed on this PC. Kelvora cannot start without it. Install the WebView2 Runtime (Evergreen Bootstrapper) from Microsoft: ${WEBVIEW2_PAGE}"
!define TEXT_ASK_ANYWAY "তবুও Kelvora ইনস্টল করবেন? / Install Kelvora anyway?"
!define TEXT_RUNNING "Kelvora চালু আছে। ট্রে আইকনের মেনু থেকে Kelvora বন্ধ করে (Quit) আবার চেষ্টা করুন।$\r$\n$\r$\nKelvora is running. Quit it from its tray icon's menu (Quit), then try again."
!define TEXT_FAILED "Kelvora ইনস্টল হলো না; আগের সংস্করণ যেমন ছিল তেমনই আছে।$\r$\n$\r$\nKelvora could not be installed; the version that was there stays as it was."
!define TEXT_DONE "Kelvora ${VERSION} ইনস্টল হয়েছে। Start মেনুতে Kelvora পাবেন, আর Windows-এ সাইন ইন করলে এটি নিজে চালু হবে।$\r$\n$\r$\nKelvora ${VERSION} is installed. You find it in the Start menu, and it starts by itself when you sign in to Windows."
!define TEXT_UNINSTALL "Kelvora এই কম্পিউটার থেকে সরানো হবে: প্রোগ্রাম, Start মেনুর শর্টকাট, সাইন ইনের সময় চালু হওয়া, ডাউনলোড করা আপডেট আর ব্রাউজারের ডেটা (লগইন)। প্রিন্টার সেটিংস আর লগ থেকে যাবে।$\r$\n$\r$\nKelvora will be removed from this PC: the program, its Start menu shortcut, its start at sign-in, downloaded updates and its browser data (sign-in). Your printer settings and logs stay."
!define TEXT_KEPT "রাখা হয়েছে / Kept:"

MiscButtonText "< পেছনে / Back" "পরে / Next >" "বাতিল / Cancel" "বন্ধ / Close"
InstallButtonText "ইনস্টল / Install"
UninstallButtonText "সরান / Remove"
CompletedText "শেষ / Done"

; ---- pages -------------------------------------------------------------------------------------

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_ABORTWARNING_TEXT "ইনস্টল বন্ধ করবেন? / Stop the installation?"

!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipWhenPassive
!define MUI_WELCOMEPAGE_TITLE "Kelvora ${VERSION}"
!define MUI_WELCOMEPAGE_TEXT "${TEXT_WELCOME}"
!insertmacro MUI_PAGE_WELCOME
!define MUI_INSTFILESPAGE_FINISHHEADER_TEXT "ইনস্টল শেষ / Installed"
!define MUI_INSTFILESPAGE_ABORTHEADER_TEXT "ইনস্টল হলো না / Not installed"
!insertmacro MUI_PAGE_INSTFILES
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipWhenPassive
!define MUI_FINISHPAGE_TITLE "Kelvora ${VERSION}"
!define MUI_FINISHPAGE_TEXT "${TEXT_DONE}"
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"
!define MUI_FINISHPAGE_RUN_TEXT "এখনই Kelvora চালু করুন / Start Kelvora now"
!insertmacro MUI_PAGE_FINISH

!define MUI_UNCONFIRMPAGE_TEXT_TOP "${TEXT_UNINSTALL}"
!insertmacro MUI_UNPAGE_CONFIRM
!define /redef MUI_INSTFILESPAGE_FINISHHEADER_TEXT "Kelvora সরানো হয়েছে / Kelvora is removed"
!define /redef MUI_INSTFILESPAGE_ABORTHEADER_TEXT "Kelvora সরানো হলো না / Kelvora was not removed"
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

; ---- helpers -----------------------------------------------------------------------------------

Function SkipWhenPassive
  ${If} $passive == 1
    Abort
  ${EndIf}
FunctionEnd

; Appends "<seconds> v<version> <text>" to the program's update log, as the program itself writes
; its lines: an install that fails after the program has ended still leaves its trace there.
; $0 = the text.
Function LogUpdate
  Push $1
  Push $2
  System::Call "kernel32::GetSystemTimeAsFileTime(*l .r1)"
  System::Int64Op $1 / 10000000
  Pop $1
  System::Int64Op $1 - 11644473600
  Pop $1
  CreateDirectory "$LOCALAPPDATA\${APP_ID}\logs"
  ClearErrors
  FileOpen $2 "$LOCALAPPDATA\${APP_ID}\logs\update.log" a
  ${IfNot} ${Errors}
    FileSeek $2 0 END
    FileWrite $2 "$1 v${VERSION} $0$\n"
    FileClose $2
  ${EndIf}
  Pop $2
  Pop $1
FunctionEnd

; The program is running when its message window exists. With /S or /passive (the program
; started this installer and is ending) it gets a minute to end; otherwise the user is asked to
; quit it. Then its file must be writable: a process that has closed its window may still hold
; it for a moment.
Function WaitForProgramEnd
  StrCpy $1 0
  ${Do}
    FindWindow $0 "${SHELL_CLASS}"
    ${If} $0 == 0
      ${Break}
    ${EndIf}
    ${If} ${Silent}
    ${OrIf} $passive == 1
      ${If} $1 >= 240
        StrCpy $reason "Kelvora did not end within a minute"
        Call Fail
      ${EndIf}
      Sleep 250
      IntOp $1 $1 + 1
    ${Else}
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${TEXT_RUNNING}" IDRETRY retry
      StrCpy $reason "Kelvora is running"
      Call Fail
      retry:
    ${EndIf}
  ${Loop}
  StrCpy $1 0
  ${If} ${FileExists} "$INSTDIR\${EXE}"
    ${Do}
      ClearErrors
      FileOpen $0 "$INSTDIR\${EXE}" a
      ${IfNot} ${Errors}
        FileClose $0
        ${Break}
      ${EndIf}
      ${If} $1 >= 120
        StrCpy $reason "the installed program stays in use"
        Call Fail
      ${EndIf}
      Sleep 250
      IntOp $1 $1 + 1
    ${Loop}
  ${EndIf}
FunctionEnd

; Ends the install with the old version in place, saying why ($reason) in the update log.
Function Fail
  DetailPrint "install error: $reason"
  StrCpy $0 "install error: $reason"
  Call LogUpdate
  RMDir /r "$INSTDIR\${STAGING}"
  ${IfNot} ${Silent}
  ${AndIf} $passive != 1
    MessageBox MB_OK|MB_ICONSTOP "${TEXT_FAILED}$\r$\n$\r$\n$reason"
  ${EndIf}
  ${If} $restart == 1
  ${AndIf} ${FileExists} "$INSTDIR\${EXE}"
    Exec '"$INSTDIR\${EXE}"'
  ${EndIf}
  SetErrorLevel 2
  Quit
FunctionEnd

; Puts the staged file NAME in place: the old one aside first, then the new one in by rename, so
; that a power cut leaves a whole file of one version or the other. Sets the error flag when
; either rename fails.
!macro PutInPlace NAME
  ${If} ${FileExists} "$INSTDIR\${NAME}"
    Rename "$INSTDIR\${NAME}" "$INSTDIR\${NAME}.old"
  ${EndIf}
  ${IfNot} ${Errors}
    Rename "$INSTDIR\${STAGING}\${NAME}" "$INSTDIR\${NAME}"
  ${EndIf}
!macroend

; Undoes PutInPlace for NAME: the file set aside goes back.
!macro PutBack NAME
  ${If} ${FileExists} "$INSTDIR\${NAME}.old"
    Delete "$INSTDIR\${NAME}"
    Rename "$INSTDIR\${NAME}.old" "$INSTDIR\${NAME}"
  ${EndIf}
!macroend

; 1 in $webview2 when the runtime is there: per machine (64-bit and 32-bit registry views) or per
; user, with a version other than none and 0.0.0.0.
Function FindWebView2
  StrCpy $webview2 0
  SetRegView 64
  ReadRegStr $0 HKLM "SOFTWARE\WOW6432Node\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}" "pv"
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    ReadRegStr $0 HKLM "${WEBVIEW2_CLIENT}" "pv"
  ${EndIf}
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    ReadRegStr $0 HKCU "${WEBVIEW2_CLIENT}" "pv"
  ${EndIf}
  ${If} $0 != ""
  ${AndIf} $0 != "0.0.0.0"
    StrCpy $webview2 1
  ${EndIf}
FunctionEnd

; ---- install -----------------------------------------------------------------------------------

Function .onInit
  SetShellVarContext current
  SetRegView 64
  StrCpy $passive 0
  StrCpy $restart 0
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/passive" $R1
  ${IfNot} ${Errors}
    StrCpy $passive 1
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/restart" $R1
  ${IfNot} ${Errors}
    StrCpy $restart 1
  ${EndIf}
  ${If} $passive == 1
    SetAutoClose true
  ${EndIf}
  Call FindWebView2
  ${If} $webview2 == 0
  ${AndIfNot} ${Silent}
  ${AndIf} $passive != 1
    MessageBox MB_YESNO|MB_ICONEXCLAMATION "${TEXT_NO_WEBVIEW2}$\r$\n$\r$\n${TEXT_ASK_ANYWAY}" IDYES anyway
    Quit
    anyway:
  ${EndIf}
FunctionEnd

Section "Kelvora"
  SetRegView 64
  Call WaitForProgramEnd

  ; Every new file is written whole beside the old ones first.
  RMDir /r "$INSTDIR\${STAGING}"
  ClearErrors
  CreateDirectory "$INSTDIR\${STAGING}"
  SetOutPath "$INSTDIR\${STAGING}"
  File "${PROGRAM}\${EXE}"
  File "${PROGRAM}\${LOADER}"
  WriteUninstaller "$INSTDIR\${STAGING}\${UNINSTALLER}"
  ${If} ${Errors}
    StrCpy $reason "cannot write the new files"
    Call Fail
  ${EndIf}
  SetOutPath "$INSTDIR"

  ; Then each takes its place.
  Delete "$INSTDIR\${EXE}.old"
  Delete "$INSTDIR\${LOADER}.old"
  Delete "$INSTDIR\${UNINSTALLER}.old"
  ClearErrors
  !insertmacro PutInPlace "${UNINSTALLER}"
  ${IfNot} ${Errors}
    !insertmacro PutInPlace "${LOADER}"
  ${EndIf}
  ${IfNot} ${Errors}
    !insertmacro PutInPlace "${EXE}"
  ${EndIf}
  ${If} ${Errors}
    !insertmacro PutBack "${EXE}"
    !insertmacro PutBack "${LOADER}"
    !insertmacro PutBack "${UNINSTALLER}"
    StrCpy $reason "cannot put the new files in place"
    Call Fail
  ${EndIf}
  Delete "$INSTDIR\${EXE}.old"
  Delete "$INSTDIR\${LOADER}.old"
  Delete "$INSTDIR\${UNINSTALLER}.old"
  RMDir "$INSTDIR\${STAGING}"

  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0 \
    SW_SHOWNORMAL "" "${PRODUCT}"
  WriteRegStr HKCU "${RUN_KEY}" "${PRODUCT}" '"$INSTDIR\${EXE}"'

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\${EXE}",0'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0

  ${If} $webview2 == 0
    DetailPrint "${TEXT_NO_WEBVIEW2}"
  ${EndIf}
SectionEnd

Function .onInstSuccess
  ; An update (the program runs its installer in passive mode) ends in the update log, as it does
  ; when it fails.
  ${If} $passive == 1
    StrCpy $0 "installed"
    Call LogUpdate
  ${EndIf}
  ${If} $restart == 1
    Exec '"$INSTDIR\${EXE}"'
  ${EndIf}
FunctionEnd

; ---- uninstall ---------------------------------------------------------------------------------

Function un.onInit
  SetShellVarContext current
  SetRegView 64
  ; Refused before any page: the exit code (2) says so to a silent caller.
  FindWindow $0 "${SHELL_CLASS}"
  ${If} $0 != 0
    MessageBox MB_OK|MB_ICONEXCLAMATION "${TEXT_RUNNING}" /SD IDOK
    Abort
  ${EndIf}
FunctionEnd

Section "Uninstall"
  SetRegView 64
  ; Its web data would be written back by a program still running (started again while the
  ; first page was open).
  FindWindow $0 "${SHELL_CLASS}"
  ${If} $0 != 0
    MessageBox MB_OK|MB_ICONEXCLAMATION "${TEXT_RUNNING}" /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}

  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  Delete "$INSTDIR\${EXE}"
  Delete "$INSTDIR\${LOADER}"
  Delete "$INSTDIR\${EXE}.old"
  Delete "$INSTDIR\${LOADER}.old"
  Delete "$INSTDIR\${UNINSTALLER}.old"
  RMDir /r "$INSTDIR\${STAGING}"
  Delete "$INSTDIR\${UNINSTALLER}"
  RMDir "$INSTDIR"

  ; What the program made on this PC: downloaded updates and the web data with the service's
  ; sign-in go; printer settings (roaming) and the activity logs stay.
  RMDir /r "$LOCALAPPDATA\${APP_ID}\updates"
  RMDir /r "$LOCALAPPDATA\${APP_ID}\WebView2"
  DetailPrint "${TEXT_KEPT} $APPDATA\${APP_ID}"
  DetailPrint "${TEXT_KEPT} $LOCALAPPDATA\${APP_ID}\logs"
SectionEnd
