#!/bin/sh
# Runs a test program in a private D-Bus session with a home of its own, so that nothing of this
# machine's keyring is read or touched.
#   keyring_session.sh keyring PROGRAM [ARGS...]  with an unlocked gnome-keyring in the session
#   keyring_session.sh bare PROGRAM [ARGS...]     with a session bus and no Secret Service on it
# Exits 77 (skipped) only when the session or the keyring daemon cannot be started here.
set -u
mode=$1
shift
command -v dbus-run-session >/dev/null 2>&1 || exit 77
if [ "$mode" = keyring ]; then
    command -v gnome-keyring-daemon >/dev/null 2>&1 || exit 77
fi
home=$(mktemp -d) || exit 1
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/config" "$home/data" "$home/cache" "$home/run"
chmod 700 "$home/run"
export HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
    XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/run" KEYRING_MODE="$mode"
unset DISPLAY WAYLAND_DISPLAY
# shellcheck disable=SC2016
dbus-run-session -- sh -c '
    if [ "$KEYRING_MODE" = keyring ]; then
        # A login keyring made with this password and left unlocked, so that no prompt is shown.
        printf velkaro | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 77
        tries=0
        until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
                org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
                grep -q "boolean true"; do
            tries=$((tries + 1))
            [ "$tries" -gt 50 ] && exit 77
            sleep 0.1
        done
    fi
    "$@"
    status=$?
    if [ "$KEYRING_MODE" = keyring ]; then
        # This session'"'"'s daemon, by the process the bus knows it by, ends with the session.
        pid=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
                org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets \
                2>/dev/null | sed -n "s/.*uint32 //p")
        [ -n "$pid" ] && kill "$pid" 2>/dev/null
    fi
    exit $status
' sh "$@"
