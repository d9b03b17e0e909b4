; The per-user installer of VELMO VPN: no administrator rights, the program under
; %LOCALAPPDATA%\Programs\VELMO VPN, a Start-menu shortcut and the uninstall entry in HKCU.
; In Russian or English (chosen on the first page; silent installs take the system's language),
; with an optional desktop shortcut (/NODESKTOP leaves it out of a silent install) and a
; "Run VELMO VPN" step on the last page. Silent with /S. An upgrade quits the running client
; first, then starts the new one; the user's data in %APPDATA%\velmo-vpn is never touched by an
; upgrade.
;
; The uninstaller quits the client, ends an engine that a crashed client left running (by its
; program's path in the data folder: another program's sing-box stays), puts the system proxy back when it still points at the
; client's engine, removes the login item, the program and its entries, and keeps the user's
; data unless asked: /REMOVEDATA removes it, /KEEPDATA (the default when silent) keeps it, and
; without either a question asks (default: keep).
;
; Built by the Windows build (target velmo-vpn-setup) with:
;   makensis -DVERSION=<x.y> -DEXE=<velmo-vpn.exe> -DICON=<icon.ico> -DOUTFILE=<setup.exe> velmo-vpn.nsi

!ifndef VERSION | EXE | ICON | OUTFILE
    !error "VERSION, EXE, ICON and OUTFILE must be defined"
!endif

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!include LogicLib.nsh
!include FileFunc.nsh
!include MUI2.nsh

!define PRODUCT "VELMO VPN"
!define PUBLISHER "VELMO"
!define PROGRAM "velmo-vpn.exe"
!define UNINSTALLER "uninstall.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "VelmoVPN"
!define INTERNET_SETTINGS "Software\Microsoft\Windows\CurrentVersion\Internet Settings"
; What the client's engine listens on; the proxy values are the client's while they name it.
!define ENGINE_ADDRESS "127.0.0.1:2080"
!define INSTANCE_MUTEX "Global\VelmoVPN_Mutex_v8"
; The client's data folder under the roaming application data, and the files in it that name
; the running copy's local control API.
!define DATA_FOLDER "velmo-vpn"
!define PORT_FILE "port"
!define TOKEN_FILE "api-token"
!define TOKEN_HEADER "X-Velmo-Token"
!define ENGINE_PROGRAM "sing-box.exe"
!define RESUME_FILE "resume-connect"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
Icon "${ICON}"
UninstallIcon "${ICON}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0.0"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "© ${PUBLISHER}"

; ---------------------------------------------------------------- pages and languages
!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
; The language chosen at install is kept for the uninstaller.
!define MUI_LANGDLL_REGISTRY_ROOT HKCU
!define MUI_LANGDLL_REGISTRY_KEY "${UNINSTALL_KEY}"
!define MUI_LANGDLL_REGISTRY_VALUENAME "Installer Language"
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "$(RunClientText)"
!define MUI_FINISHPAGE_RUN_FUNCTION RunClient

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "Russian"
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_RESERVEFILE_LANGDLL

LangString RunClientText ${LANG_RUSSIAN} "Запустить ${PRODUCT}"
LangString RunClientText ${LANG_ENGLISH} "Run ${PRODUCT}"
LangString ProgramSection ${LANG_RUSSIAN} "${PRODUCT}"
LangString ProgramSection ${LANG_ENGLISH} "${PRODUCT}"
LangString DesktopSection ${LANG_RUSSIAN} "Ярлык на рабочем столе"
LangString DesktopSection ${LANG_ENGLISH} "Desktop shortcut"
LangString RemoveDataQuestion ${LANG_RUSSIAN} "Удалить также настройки, вход и журналы ${PRODUCT} ($APPDATA\${DATA_FOLDER})?"
LangString RemoveDataQuestion ${LANG_ENGLISH} "Also remove your ${PRODUCT} settings, sign-in and history ($APPDATA\${DATA_FOLDER})?"

; ---------------------------------------------------------------- quitting the running client
; Both halves need it; NSIS wants the uninstaller's functions named "un.".
!macro QUIT_CLIENT_FUNCTIONS un
; Whether a copy of the client runs for this user: its single-instance mutex exists.
; Leaves 1 or 0 on the stack.
Function ${un}ClientRuns
    Push $0
    System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${INSTANCE_MUTEX}") p.r0'
    ${If} $0 P<> 0
        System::Call 'kernel32::CloseHandle(p r0)'
        StrCpy $0 1
    ${Else}
        StrCpy $0 0
    ${EndIf}
    Exch $0
FunctionEnd

; The first line of a file, without its line break; empty when it cannot be read.
; In: the path on the stack. Out: the text on the stack.
Function ${un}FirstLine
    Exch $0
    Push $1
    ClearErrors
    FileOpen $1 $0 r
    ${If} ${Errors}
        StrCpy $0 ""
    ${Else}
        FileRead $1 $0
        FileClose $1
        ${Do}
            StrCpy $1 $0 1 -1
            ${If} $1 == "$\n"
            ${OrIf} $1 == "$\r"
            ${OrIf} $1 == " "
                StrCpy $0 $0 -1
            ${Else}
                ${Break}
            ${EndIf}
        ${Loop}
    ${EndIf}
    Pop $1
    Exch $0
FunctionEnd

; Asks the running client to quit the way a second copy of it does: POST /api/shutdown to the
; address in its port file, with the token it saved beside it, straight to the loopback
; listener (never through the system proxy, which may point at the client's own engine).
; Then waits for it to end; one that does not end in time is ended by force.
; Leaves 1 on the stack when a client was running, else 0.
Function ${un}QuitClient
    Push $0
    Push $1
    Push $2
    Push $3
    Push $4
    Push $5
    Push $6
    Call ${un}ClientRuns
    Pop $6
    ${If} $6 == 1
        DetailPrint "Quitting the running ${PRODUCT}"
        Push "$APPDATA\${DATA_FOLDER}\${PORT_FILE}"
        Call ${un}FirstLine
        Pop $0
        Push "$APPDATA\${DATA_FOLDER}\${TOKEN_FILE}"
        Call ${un}FirstLine
        Pop $1
        ; "127.0.0.1:<port>": the port follows the last colon.
        StrLen $2 $0
        ${Do}
            IntOp $2 $2 - 1
            ${IfThen} $2 < 0 ${|} ${Break} ${|}
            StrCpy $3 $0 1 $2
            ${IfThen} $3 == ":" ${|} ${Break} ${|}
        ${Loop}
        ${If} $2 > 0
            IntOp $2 $2 + 1
            StrCpy $3 $0 "" $2
            IntOp $3 $3 + 0
            ; INTERNET_OPEN_TYPE_DIRECT; INTERNET_SERVICE_HTTP; INTERNET_FLAG_RELOAD |
            ; INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_NO_COOKIES.
            System::Call 'wininet::InternetOpenW(w "${PRODUCT} setup", i 1, p 0, p 0, i 0) p.r4'
            ${If} $4 P<> 0
                System::Call 'wininet::InternetConnectW(p r4, w "127.0.0.1", i r3, p 0, p 0, i 3, i 0, p 0) p.r5'
                ${If} $5 P<> 0
                    System::Call 'wininet::HttpOpenRequestW(p r5, w "POST", w "/api/shutdown", p 0, p 0, p 0, i 0x84080000, p 0) p.r2'
                    ${If} $2 P<> 0
                        System::Call 'wininet::HttpSendRequestW(p r2, w "${TOKEN_HEADER}: $1$\r$\nContent-Type: application/json$\r$\n", i -1, p 0, i 0) i.r0'
                        System::Call 'wininet::InternetCloseHandle(p r2)'
                    ${EndIf}
                    System::Call 'wininet::InternetCloseHandle(p r5)'
                ${EndIf}
                System::Call 'wininet::InternetCloseHandle(p r4)'
            ${EndIf}
        ${EndIf}
        ; The client stops its engine and puts the proxy back before it ends.
        StrCpy $2 0
        ${Do}
            Call ${un}ClientRuns
            Pop $0
            ${IfThen} $0 == 0 ${|} ${Break} ${|}
            IntOp $2 $2 + 1
            ${IfThen} $2 > 60 ${|} ${Break} ${|}
            Sleep 250
        ${Loop}
        ${If} $0 == 1
            DetailPrint "${PRODUCT} did not quit; ending it"
            nsExec::Exec '"$SYSDIR\taskkill.exe" /F /IM ${PROGRAM}'
            Pop $0
            StrCpy $2 0
            ${Do}
                Call ${un}ClientRuns
                Pop $0
                ${IfThen} $0 == 0 ${|} ${Break} ${|}
                IntOp $2 $2 + 1
                ${IfThen} $2 > 40 ${|} ${Break} ${|}
                Sleep 250
            ${Loop}
        ${EndIf}
    ${EndIf}
    StrCpy $0 $6
    Pop $6
    Pop $5
    Pop $4
    Pop $3
    Pop $2
    Pop $1
    Exch $0
FunctionEnd
!macroend
!insertmacro QUIT_CLIENT_FUNCTIONS ""
!insertmacro QUIT_CLIENT_FUNCTIONS "un."

; ---------------------------------------------------------------- install
Section "!$(ProgramSection)" SecProgram
    SectionIn RO
    SetShellVarContext current
    Call QuitClient
    Pop $R9

    SetOutPath "$INSTDIR"
    SetOverwrite on
    File "/oname=${PROGRAM}" "${EXE}"
    WriteUninstaller "$INSTDIR\${UNINSTALLER}"
    CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${PROGRAM}" "" "$INSTDIR\${PROGRAM}" 0

    ; The uninstaller speaks the language chosen here (a silent install: the system's).
    WriteRegStr HKCU "${UNINSTALL_KEY}" "Installer Language" "$LANGUAGE"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${PROGRAM},0"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
    WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
    ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
    IntFmt $0 "0x%08X" $0
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"

    ; The client that was running before the upgrade runs again, now the new one.
    ${If} $R9 == 1
        DetailPrint "Starting ${PRODUCT} again"
        Exec '"$INSTDIR\${PROGRAM}"'
    ${EndIf}
SectionEnd

Section "$(DesktopSection)" SecDesktop
    SetShellVarContext current
    CreateShortcut "$DESKTOP\${PRODUCT}.lnk" "$INSTDIR\${PROGRAM}" "" "$INSTDIR\${PROGRAM}" 0
SectionEnd

Function .onInit
    ${IfNot} ${Silent}
        !insertmacro MUI_LANGDLL_DISPLAY
    ${EndIf}
    ${GetParameters} $0
    ClearErrors
    ${GetOptions} $0 "/NODESKTOP" $1
    ${IfNot} ${Errors}
        SectionSetFlags ${SecDesktop} 0
    ${EndIf}
FunctionEnd

; The finish page's "Run": a client that the upgrade already started again shows its window.
Function RunClient
    Exec '"$INSTDIR\${PROGRAM}"'
FunctionEnd

Function un.onInit
    !insertmacro MUI_UNGETLANGUAGE
FunctionEnd

; Ends every engine started from the data folder's program: a client that crashed leaves its
; engine running, and Windows keeps a running program's file from being removed. Another
; program's sing-box.exe (another path) is left alone.
Function un.EndLeftEngines
    Push $0
    Push $1
    Push $2
    Push $3
    Push $4
    Push $5
    StrCpy $5 "$APPDATA\${DATA_FOLDER}\${ENGINE_PROGRAM}"
    ; TH32CS_SNAPPROCESS; a PROCESSENTRY32W is 568 bytes on x64, its name at offset 44.
    System::Call 'kernel32::CreateToolhelp32Snapshot(i 2, i 0) p.r0'
    ${If} $0 P<> -1
        System::Alloc 568
        Pop $1
        System::Call '*$1(i 568)'
        System::Call 'kernel32::Process32FirstW(p r0, p r1) i.r2'
        ${DoWhile} $2 <> 0
            System::Call '*$1(i, i, i .r3, i, l, i, i, i, i, i, &w260 .r4)'
            ${If} $4 == "${ENGINE_PROGRAM}"
                ; PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION
                System::Call 'kernel32::OpenProcess(i 0x00101001, i 0, i r3) p.r2'
                ${If} $2 P<> 0
                    StrCpy $4 ""
                    System::Call 'kernel32::QueryFullProcessImageNameW(p r2, i 0, w .r4, *i ${NSIS_MAX_STRLEN})'
                    ${If} $4 == $5
                        DetailPrint "Ending the engine left running: $4 (process $3)"
                        System::Call 'kernel32::TerminateProcess(p r2, i 1)'
                        System::Call 'kernel32::WaitForSingleObject(p r2, i 5000)'
                    ${EndIf}
                    System::Call 'kernel32::CloseHandle(p r2)'
                ${EndIf}
            ${EndIf}
            System::Call 'kernel32::Process32NextW(p r0, p r1) i.r2'
        ${Loop}
        System::Free $1
        System::Call 'kernel32::CloseHandle(p r0)'
    ${EndIf}
    Pop $5
    Pop $4
    Pop $3
    Pop $2
    Pop $1
    Pop $0
FunctionEnd

; ---------------------------------------------------------------- uninstall
; Whether every entry of a ProxyServer value ("host:port" or "scheme=host:port;...") names the
; client's engine. In: the value on the stack. Out: 1 or 0 on the stack.
Function un.ProxyIsTheClients
    Exch $0
    Push $1
    Push $2
    Push $3
    Push $4
    StrCpy $4 0  ; entries seen
    StrCpy $1 ""  ; the entry being read
    StrLen $2 $0
    StrCpy $3 0
    ${Do}
        ${If} $3 < $2
            StrCpy $R0 $0 1 $3
        ${Else}
            StrCpy $R0 ";"
        ${EndIf}
        ${If} $R0 == ";"
            ${If} $1 != ""
                IntOp $4 $4 + 1
                ${If} $1 != "${ENGINE_ADDRESS}"
                ${AndIf} $1 != "http=${ENGINE_ADDRESS}"
                ${AndIf} $1 != "https=${ENGINE_ADDRESS}"
                ${AndIf} $1 != "socks=${ENGINE_ADDRESS}"
                    StrCpy $4 -1
                    ${Break}
                ${EndIf}
            ${EndIf}
            StrCpy $1 ""
        ${Else}
            StrCpy $1 "$1$R0"
        ${EndIf}
        IntOp $3 $3 + 1
        ${IfThen} $3 > $2 ${|} ${Break} ${|}
    ${Loop}
    ${If} $4 > 0
        StrCpy $0 1
    ${Else}
        StrCpy $0 0
    ${EndIf}
    Pop $4
    Pop $3
    Pop $2
    Pop $1
    Exch $0
FunctionEnd

Section "Uninstall"
    SetShellVarContext current
    Call un.QuitClient
    Pop $0
    Call un.EndLeftEngines
    ; A client asked to quit while connected leaves a mark for the copy that comes next, which
    ; an upgrade wants and an uninstall does not.
    Delete "$APPDATA\${DATA_FOLDER}\${RESUME_FILE}"

    ; The system proxy goes back to none only while it still names the client's engine (a
    ; client that was ended by force leaves it so); someone else's proxy stays as it is.
    ClearErrors
    ReadRegStr $0 HKCU "${INTERNET_SETTINGS}" "ProxyServer"
    ${IfNot} ${Errors}
        Push $0
        Call un.ProxyIsTheClients
        Pop $1
        ${If} $1 == 1
            DetailPrint "Turning off the system proxy that pointed at ${PRODUCT}"
            WriteRegDWORD HKCU "${INTERNET_SETTINGS}" "ProxyEnable" 0
            DeleteRegValue HKCU "${INTERNET_SETTINGS}" "ProxyServer"
            ; INTERNET_OPTION_SETTINGS_CHANGED, INTERNET_OPTION_REFRESH.
            System::Call 'wininet::InternetSetOptionW(p 0, i 39, p 0, i 0)'
            System::Call 'wininet::InternetSetOptionW(p 0, i 37, p 0, i 0)'
        ${EndIf}
    ${EndIf}

    DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
    Delete "$SMPROGRAMS\${PRODUCT}.lnk"
    Delete "$DESKTOP\${PRODUCT}.lnk"
    Delete "$INSTDIR\${PROGRAM}"
    Delete "$INSTDIR\${UNINSTALLER}"
    RMDir "$INSTDIR"
    DeleteRegKey HKCU "${UNINSTALL_KEY}"

    ; The user's data: kept unless asked.
    ${GetParameters} $0
    ClearErrors
    ${GetOptions} $0 "/REMOVEDATA" $1
    ${IfNot} ${Errors}
        StrCpy $2 1
    ${Else}
        StrCpy $2 0
        ClearErrors
        ${GetOptions} $0 "/KEEPDATA" $1
        ${If} ${Errors}
            MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 \
                "$(RemoveDataQuestion)" \
                /SD IDNO IDNO keep
            StrCpy $2 1
            keep:
        ${EndIf}
    ${EndIf}
    ${If} $2 == 1
        DetailPrint "Removing $APPDATA\${DATA_FOLDER}"
        RMDir /r "$APPDATA\${DATA_FOLDER}"
    ${EndIf}
SectionEnd
