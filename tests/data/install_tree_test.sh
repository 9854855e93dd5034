#!/usr/bin/env bash
# `cmake --install` into a scratch DESTDIR with prefix /usr: every file in place, the menu entries,
# metainfo and unit accepted by their validators, the manual pages readable, the icons at their size.
# usage: install_tree_test.sh BUILD_DIR GUI(ON|OFF)
set -euo pipefail
build=$1
gui=$2
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
fail() {
    echo "FALHA: $*" >&2
    exit 1
}

DESTDIR=$root cmake --install "$build" --prefix /usr >/dev/null

expected=(usr/bin/velkaro usr/share/man/man1/velkaro.1 usr/lib/systemd/system/velkaro-serve.service)
sizes=(16 22 24 32 48 64 128 256)
if [ "$gui" = ON ]; then
    expected+=(usr/bin/ostrivel usr/bin/pelmora
        usr/share/man/man1/ostrivel.1 usr/share/man/man1/pelmora.1
        usr/share/applications/org.velkaro.ostrivel.desktop
        usr/share/applications/org.velkaro.pelmora.desktop
        usr/share/metainfo/org.velkaro.ostrivel.metainfo.xml
        usr/share/metainfo/org.velkaro.pelmora.metainfo.xml
        usr/share/icons/hicolor/scalable/apps/velkaro.svg)
    for size in "${sizes[@]}"; do expected+=(usr/share/icons/hicolor/${size}x${size}/apps/velkaro.png); done
fi
for path in "${expected[@]}"; do
    [ -s "$root/$path" ] || fail "falta $path"
done
# Nothing beyond the list: a stray file (a test program, a static library) would land in the package.
unexpected=$(cd "$root" && find . -type f | sed 's|^\./||' | sort | comm -23 - <(printf '%s\n' "${expected[@]}" | sort))
[ -z "$unexpected" ] || fail "arquivos a mais: $unexpected"

grep -q "^ExecStart=/usr/bin/velkaro serve " "$root/usr/lib/systemd/system/velkaro-serve.service" ||
    fail "ExecStart da unidade"
for page in "$root"/usr/share/man/man1/*.1; do
    MANWIDTH=80 man -l "$page" 2>/dev/null | grep -q "^NOME" || fail "pagina de manual $page"
done
if [ "$gui" = ON ]; then
    desktop-file-validate "$root"/usr/share/applications/*.desktop
    appstreamcli validate --no-net "$root"/usr/share/metainfo/*.metainfo.xml >/dev/null ||
        appstreamcli validate --no-net "$root"/usr/share/metainfo/*.metainfo.xml
    for size in "${sizes[@]}"; do
        png=$root/usr/share/icons/hicolor/${size}x${size}/apps/velkaro.png
        # PNG header: the width and height are the big-endian words at bytes 16 and 20.
        read -r w h < <(od -An -tu1 -j16 -N8 "$png" |
            awk '{print $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8}')
        [ "$w $h" = "$size $size" ] || fail "icone ${size}x${size} tem ${w}x${h}"
    done
fi
echo "arvore instalada: ${#expected[@]} arquivos"
