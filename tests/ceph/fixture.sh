#!/usr/bin/env bash
# A single-node Ceph (RADOS Gateway for S3, CephFS for shared folders) on loopback, shared by every
# test that declares FIXTURES_REQUIRED ceph.
#   fixture.sh start DIR   brings it up; DIR/s3.env and DIR/cephfs.env hold the settings
#   fixture.sh stop DIR    unmounts what is left, stops the daemons, removes DIR
# Without root or without the Ceph packages the fixture is skipped (exit 77) and the tests that need
# it skip themselves: mounting CephFS and running the daemons need root.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
action=$1
dir=$2
case "$action" in
    start)
        if [ "$(id -u)" -ne 0 ]; then
            echo "Ceph fora dos testes: precisa de root" >&2
            exit 77
        fi
        for c in ceph-mon ceph-osd radosgw ceph-mds ceph-fuse; do
            if ! command -v "$c" >/dev/null; then
                echo "Ceph fora dos testes: $c nao instalado (./dev test instala)" >&2
                exit 77
            fi
        done
        # A cluster left by an interrupted run would hold stale keys and ports.
        bash "$here/stop.sh" "$dir" >/dev/null 2>&1 || true
        CEPH_WITH_FS=1 bash "$here/start.sh" "$dir" >/dev/null
        ;;
    stop)
        bash "$here/stop.sh" "$dir"
        ;;
    *)
        echo "uso: fixture.sh start|stop DIR" >&2
        exit 2
        ;;
esac
