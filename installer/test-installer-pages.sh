#!/usr/bin/env bash
# The installer's own pages under Wine, gone through with the keyboard as a user would (xdotool on
# a private virtual display):
#   installer/test-installer-pages.sh <Windows build folder with velmo-vpn-setup.exe and wineprefix>
# Twice from nothing installed: in Russian, keeping the desktop shortcut and the finish page's
# "Запустить VELMO VPN" (the client then runs), and in English, with both unticked (no shortcut,
# no client). Each time the language page's choice shows in the setup window's title and is kept
# for the uninstaller, and the program and its Start-menu shortcut are in place; then the
# uninstaller through its pages, in that language, answering its question about the user's data
# "yes" (Russian: removed) and "no" (English: kept). Screenshots of the pages go to
# <Windows build folder>/artifacts/installer-*.png and uninstaller-*.png. A page is told from the next
# by a pixel or two of the window (the finish page's picture, the components list's white), so
# the keys never go to a page not yet shown.
# The fixed port 12345 must be free: where the machine allows, the test runs in a network
# namespace of its own. Every Wine process it started is ended on exit; the registry values it
# changed are put back, and what it installed is removed.
set -uo pipefail

win=$(realpath "$1")
setup="$win/velmo-vpn-setup.exe"
[ -f "$setup" ] || { echo "installer pages: missing $setup" >&2; exit 2; }
self=$(realpath "$0")
for tool in xdotool import convert Xvfb; do
    command -v "$tool" >/dev/null || { echo "installer pages: $tool is missing" >&2; exit 2; }
done

source "$(dirname "$self")/../tests/windows/wine-test-lib.sh"
enter_own_network VELMO_INSTALLER_TEST_INSIDE "$self" "$win"
wine_test_begin "installer pages" "$win" velmo-installer-pages
export WINEDEBUG=-all
uninstkey='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\VELMO VPN'
art="$win/artifacts"
mkdir -p "$art"

setup_pid=""
cleanup_pids="setup_pid xvfb_pid"
cleanup_dirs="instdir appdir"
cleanup_run_value=1
# What an install left is removed along with the rest of the clean-up.
remove_install() {
    [ -x "${instdir:-}/uninstall.exe" ] && wine "$instdir/uninstall.exe" /S /REMOVEDATA >/dev/null 2>&1
    wait_for 30 bash -c "[ ! -e '${instdir:-}/uninstall.exe' ]"
    wreg delete "$uninstkey" /f >/dev/null
}
trap 'remove_install; wine_test_cleanup' EXIT

require_free_ports 12345
end_wine_session
# The keys go to this display alone, never to the developer's.
unset DISPLAY
start_xvfb
keep_user_folders_in_prefix
start_wine_session
save_key inet "$inet"
save_key run "$runkey"
locate_install_folders
echo "installer pages: Wine $(wine --version 2>/dev/null), into $instdir"

# ---------------------------------------------------------------- the setup window
window=""     # the setup window's X id; wx, wy: its place on the display
find_window() {  # find_window NAME-PATTERN: sets window (the first match)
    window=$(xdotool search --name "$1" 2>/dev/null | head -n 1)
    [ -n "$window" ]
}
place_window() { eval "$(xdotool getwindowgeometry --shell "$window" | sed -n 's/^X=/wx=/p; s/^Y=/wy=/p')"; }
keys() { xdotool windowfocus "$window" 2>>"$work/xdotool.log"; xdotool key --delay 150 "$@" 2>>"$work/xdotool.log"; }
shot() { import -window root "$art/$1.png" 2>/dev/null; }
# The colour of one pixel of the setup window: "R G B".
pixel() {  # pixel X Y (from the window's top left)
    import -window root -crop "1x1+$((wx + $1))+$((wy + $2))" -depth 8 txt:- 2>/dev/null |
        sed -n '2s/^[^(]*(\([0-9]*\),\([0-9]*\),\([0-9]*\)).*/\1 \2 \3/p'
}
# The pages by their look: the wizard opens on the folder page (grey where the components page
# has its white list), and the finish page has the deep blue picture on the left.
page_is() {
    local r g b
    case "$1" in
        folder) read -r r g b <<<"$(pixel 350 280)"; [ -n "$r" ] && [ "$r" = "$g" ] && [ "$g" = "$b" ] && ((r > 200 && r < 255)) ;;
        components) [ "$(pixel 350 280)" = "255 255 255" ] ;;
        finish) read -r r g b <<<"$(pixel 20 100)"; [ -n "$b" ] && ((b > 80 && r < 60 && g < 60)) ;;
    esac
}

# gui_install NAME LANGUAGE-KEY TITLE DESKTOP RUN: one install through the pages; LANGUAGE-KEY
# picks the language in the list ("Home" or "End"), TITLE is the setup window's title it should
# give, DESKTOP and RUN ("on" or "off") the desktop shortcut's box and the finish page's.
gui_install() {
    local name=$1 langkey=$2 title=$3 desktop_box=$4 run_box=$5 got
    echo "installer pages: $name"
    wine "$setup" >"$work/setup-$name.out" 2>&1 </dev/null &
    setup_pid=$!
    if ! wait_for 60 find_window "^Installer Language"; then
        fail "$name: the language page opens"
        return 1
    fi
    keys "$langkey"
    sleep 0.5
    shot "installer-$name-language"
    keys Return
    if ! wait_for 60 find_window "VELMO VPN"; then
        fail "$name: the setup window opens after the language page"
        return 1
    fi
    got=$(xdotool getwindowname "$window")
    [ "${got% }" = "$title" ] && pass "$name: the setup window speaks the language chosen (\"${got% }\")" \
        || fail "$name: the setup window's title (\"$got\", expected \"$title\")"
    place_window
    wait_for 30 page_is folder || { fail "$name: the folder page"; return 1; }
    keys Return
    wait_for 30 page_is components || { fail "$name: the components page follows"; return 1; }
    # The list has the focus on the program's line; the desktop shortcut is the next one.
    [ "$desktop_box" = off ] && keys Down space
    sleep 0.5
    shot "installer-$name-components"
    keys Return
    wait_for 120 page_is finish || { fail "$name: the finish page follows the install"; return 1; }
    # The box "Run" has the focus there.
    [ "$run_box" = off ] && keys space
    sleep 0.5
    shot "installer-$name-finish"
    keys Return
    check "$name: the setup ends on \"Finish\"" wait_for 30 is_gone "$setup_pid"
    reap "$setup_pid"
    setup_pid=""
    check "$name: velmo-vpn.exe is in %LOCALAPPDATA%\\Programs\\VELMO VPN" test -f "$instdir/velmo-vpn.exe"
    check "$name: the Start-menu shortcut exists" test -f "$startmenu/VELMO VPN.lnk"
}

# gui_uninstall NAME TITLE ANSWER: the uninstaller through its pages; TITLE is its window's title
# in the language the install chose, ANSWER ("yes" or "no") the answer to its question whether to
# remove the user's data too (the question's default is "no").
gui_uninstall() {
    local name=$1 title=$2 answer=$3 got main box w
    echo "installer pages: $name, the uninstaller"
    # It copies itself to the temporary folder and runs from there: its own process ends at once.
    wine "$instdir/uninstall.exe" >"$work/uninstall-$name.out" 2>&1 </dev/null
    if ! wait_for 60 find_window "VELMO VPN"; then
        fail "$name: the uninstaller's window opens"
        return 1
    fi
    main=$window
    got=$(xdotool getwindowname "$main")
    [ "${got% }" = "$title" ] && pass "$name: the uninstaller speaks the install's language (\"${got% }\")" \
        || fail "$name: the uninstaller's title (\"$got\", expected \"$title\")"
    place_window
    wait_for 30 page_is folder || { fail "$name: the uninstaller's confirm page"; return 1; }
    shot "uninstaller-$name-confirm"
    keys Return
    # The question comes in a message box of its own, over the uninstaller's window.
    other_window() {
        for w in $(xdotool search --name "VELMO VPN" 2>/dev/null); do
            [ "$w" != "$main" ] && box=$w && return 0
        done
        return 1
    }
    if ! wait_for 60 other_window; then
        fail "$name: the uninstaller asks whether to remove the user's data"
        return 1
    fi
    window=$box
    sleep 0.5
    shot "uninstaller-$name-question"
    # "No" has the focus; "Yes" is the button before it.
    if [ "$answer" = yes ]; then keys shift+Tab space; else keys space; fi
    window=$main
    check "$name: the uninstall removes the program" wait_for 60 bash -c "[ ! -e '$instdir/velmo-vpn.exe' ] && [ ! -e '$instdir/uninstall.exe' ]"
    wreg query "$uninstkey" >/dev/null && fail "$name: the uninstall entry is gone" || pass "$name: the uninstall entry is gone"
    # "Close" takes the key once the page has finished its list, a moment after the last file.
    closed_on_return() {
        keys Return
        sleep 1
        ! xdotool search --name "VELMO VPN" >/dev/null 2>&1
    }
    sleep 1
    shot "uninstaller-$name-done"
    check "$name: \"Close\" closes the uninstaller" wait_for 30 closed_on_return
}

# The client that the finish page starts comes up in the tray, not in a window (the prefix has no
# browser to show the page in).
start_in_tray() {
    mkdir -p "$appdir"
    printf '{"startMinimized":true,"closeToTray":true}' >"$appdir/settings.json"
}
start_in_tray

# ---------------------------------------------------------------- Russian, everything kept
if gui_install ru End "Установка VELMO VPN" on on; then
    [ "$(regvalue "$uninstkey" "Installer Language")" = 1049 ] && pass "ru: the uninstaller gets Russian (1049)" \
        || fail "ru: the uninstaller gets Russian (found '$(regvalue "$uninstkey" "Installer Language")')"
    check "ru: the desktop shortcut exists (inside the prefix)" test -f "$desktop/VELMO VPN.lnk"
    check "ru: \"Запустить VELMO VPN\" started the client (it serves 127.0.0.1:12345)" wait_for 60 serves
    api POST /api/quit "" >/dev/null
    check "ru: the client quits" wait_for 30 bash -c "! curl -s -o /dev/null --max-time 2 $base/"
    gui_uninstall ru "Удаление VELMO VPN" yes
    check "ru: \"yes\" to the question removes the user's data" bash -c "[ ! -e '$appdir' ]"
fi
remove_install

# ---------------------------------------------------------------- English, both boxes unticked
start_in_tray
if gui_install en Home "VELMO VPN Setup" off off; then
    [ "$(regvalue "$uninstkey" "Installer Language")" = 1033 ] && pass "en: the uninstaller gets English (1033)" \
        || fail "en: the uninstaller gets English (found '$(regvalue "$uninstkey" "Installer Language")')"
    check "en: no desktop shortcut with its box unticked" bash -c "[ ! -e '$desktop/VELMO VPN.lnk' ]"
    # Nothing to wait for when nothing starts: a client started by "Finish" would serve within
    # seconds (it did in the Russian run), so a few seconds of nothing are the answer.
    sleep 5
    check "en: with \"Run VELMO VPN\" unticked no client runs" bash -c "! curl -s -o /dev/null --max-time 2 $base/"
    gui_uninstall en "VELMO VPN Uninstall" no
    check "en: \"no\" to the question keeps the user's data" test -f "$appdir/settings.json"
fi

echo "installer pages: screenshots in $art: $(cd "$art" && ls installer-*.png uninstaller-*.png 2>/dev/null | tr '\n' ' ')"
echo "installer pages: $failures failure(s), $(elapsed) s"
[ "$failures" = 0 ]
