; The Windows setup program: a per-user install of the release folder, with shortcuts, an
; entry in the user's list of installed programs and an uninstaller. Built by
; scripts/package-windows.sh, which passes
;   VERSION      the launcher's version (1.2.3)
;   FILES        an include file with the InstallFiles and RemoveFiles macros, one line for
;                each file of the release folder, so the setup carries exactly the zip's files
;   ICON         the launcher's icon
;   SIDE         the picture of the finish page (164 × 314, BMP)
;   SIZE_KB      the installed files' size, for the list of installed programs
;   OUTFILE      where the setup program goes
;
; Everything goes below the user's own folders and registry, so neither the setup nor a later
; self-update of the launcher (which swaps its executable beside itself) needs administrator
; rights. The WebView2 runtime is not handled here: the launcher installs it at its first
; start when it is missing.

Unicode true
; The release is x64 only, and so is the Wine of the test stage.
Target amd64-unicode
RequestExecutionLevel user
ManifestDPIAware true
SetCompressor /SOLID lzma
; No file times in the setup program: the same release makes the same bytes.
SetDateSave off

!define PRODUCT "Ashfen-Rook Launcher"
!define EXE "ashfen-rook-launcher.exe"
!define TOOL "ashfen.exe"
!define UNINSTALLER "uninstall.exe"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\AshfenRookLauncher"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
; An update installs where the previous version is.
InstallDirRegKey HKCU "${UNINST_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails nevershow
ShowUninstDetails nevershow

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "${FILES}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_WELCOMEFINISHPAGE_BITMAP "${SIDE}"
!define MUI_UNCONFIRMPAGE_TEXT_TOP \
  "Программа ${PRODUCT} будет удалена из вашего ПК. Файлы игры и настройки лаунчера останутся на месте."
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE CheckFolderWritable
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Russian"

!define MSG_StillRunning \
  "${PRODUCT} сейчас запущен (или работает команда ashfen).$\r$\n$\r$\nЗакройте его и нажмите «Повторить»."
!define MSG_StillRunningAbort "${PRODUCT} запущен: закройте его и начните снова."
!define MSG_NotWritable \
  "Нет прав на запись в папку$\r$\n$INSTDIR$\r$\n$\r$\nВыберите папку в своём профиле, например$\r$\n$LOCALAPPDATA\Programs\${PRODUCT}"

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=${LANG_RUSSIAN} "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=${LANG_RUSSIAN} "FileDescription" "Установка ${PRODUCT}"
VIAddVersionKey /LANG=${LANG_RUSSIAN} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_RUSSIAN} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_RUSSIAN} "LegalCopyright" "Ashfen-Rook"

; A running program's executable can be neither replaced nor removed. Instead of failing
; half-way, the player is asked to close the launcher (or a running ashfen command) and try
; again; a silent run gives up at once with exit status 2, leaving everything as it was.
;
; The test: the system refuses to mark an executable that it has loaded for deletion. The mark
; is taken back at once, so the file stays either way. (Opening for writing would be the usual
; test, but Wine allows that on a running program.)
!define FILE_DELETE_ACCESS 0x10000
!define FILE_SHARE_ALL 7
!define OPEN_EXISTING 3
!define FILE_DISPOSITION_INFO 4
!macro InUse path result
  StrCpy ${result} 0
  System::Call 'kernel32::CreateFileW(w "${path}", i ${FILE_DELETE_ACCESS}, i ${FILE_SHARE_ALL}, \
    p 0, i ${OPEN_EXISTING}, i 0, p 0) p .r8'
  ${If} $8 P<> -1
    System::Call 'kernel32::SetFileInformationByHandle(p r8, i ${FILE_DISPOSITION_INFO}, *i 1, i 4) i .r9'
    ${If} $9 = 0
      StrCpy ${result} 1
    ${Else}
      System::Call 'kernel32::SetFileInformationByHandle(p r8, i ${FILE_DISPOSITION_INFO}, *i 0, i 4)'
    ${EndIf}
    System::Call 'kernel32::CloseHandle(p r8)'
  ${EndIf}
!macroend

!macro WaitUntilClosed
  ${Do}
    !insertmacro InUse "$INSTDIR\${EXE}" $0
    ${If} $0 = 0
      !insertmacro InUse "$INSTDIR\${TOOL}" $0
    ${EndIf}
    ${If} $0 = 0
      ${Break}
    ${EndIf}
    ${If} ${Cmd} `MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${MSG_StillRunning}" /SD IDCANCEL IDCANCEL`
      Abort "${MSG_StillRunningAbort}"
    ${EndIf}
  ${Loop}
!macroend

; The directory page lets the player pick any folder; one the user may not write to (Program
; Files without administrator rights) is refused there rather than failing file by file.
Function CheckFolderWritable
  ClearErrors
  CreateDirectory "$INSTDIR"
  FileOpen $0 "$INSTDIR\.setup-probe" w
  ${If} ${Errors}
    MessageBox MB_OK|MB_ICONEXCLAMATION "${MSG_NotWritable}"
    Abort
  ${EndIf}
  FileClose $0
  Delete "$INSTDIR\.setup-probe"
FunctionEnd

Section
  !insertmacro WaitUntilClosed
  ; Left by a self-update whose old process had not yet gone.
  Delete "$INSTDIR\${EXE}.old"
  !insertmacro InstallFiles
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"

  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0
  CreateShortcut "$DESKTOP\${PRODUCT}.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0

  WriteRegStr HKCU "${UNINST_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINST_KEY}" "Publisher" "Ashfen-Rook"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\${EXE}"
  WriteRegStr HKCU "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINST_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoRepair" 1
  WriteRegDWORD HKCU "${UNINST_KEY}" "EstimatedSize" ${SIZE_KB}
SectionEnd

; Removes what the setup put there and what the launcher leaves beside itself, file by file.
; The game folder is, unless the player chose another, this very folder: its files, and the
; settings and log in the roaming application data, stay, and so does the folder with them.
Section "Uninstall"
  !insertmacro WaitUntilClosed
  !insertmacro RemoveFiles
  Delete "$INSTDIR\${EXE}.old"
  RMDir /r "$INSTDIR\.launcher-update"
  Delete "$INSTDIR\${UNINSTALLER}"
  RMDir "$INSTDIR"

  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$DESKTOP\${PRODUCT}.lnk"
  DeleteRegKey HKCU "${UNINST_KEY}"
SectionEnd
