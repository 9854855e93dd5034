#!/usr/bin/env python3
"""Several `velkaro serve` on one base folder behind haproxy, several `velkaro send` at once
through it, servers SIGKILLed and restarted at seeded moments; then every source is in final/
exactly once and byte-identical, nothing partial or hidden is there, and temp/ holds nothing but the
records of finished uploads.

haproxy balances on the header that carries each request's upload ID, with a consistent hash, so
every request of one upload reaches one server (whose running digest then covers all its chunks)
while that server is up; --balance roundrobin spreads the requests one by one instead. With
--check-sticky (no kills), each server's log must show that every upload's chunks and its
finalisation reached one server only, and that the uploads were spread over more than one.

The base folder is a local folder, or, with --cephfs-env FILE (the cephfs.env of the test
cluster), a CephFS with each server on its own ceph-fuse mount (its own client session, as a
machine of its own would have). Without that file (no cluster: not root) the CephFS run is skipped
(exit 77). Everything listens on 127.0.0.1; every process is ended by its PID.

Used by the tests (tests/CMakeLists) and, with --bench, by bench/run_bench.py (prints one JSON
line of figures instead of checking kills).
"""

import argparse
import json
import os
import random
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from processes import (MIB, Failed, free_port, kill_process, start_serve,  # noqa: E402
                       stop_process, wait_health)
from arrivals import Source, check_final, check_temp_clean  # noqa: E402

TOKEN = "cluster-token-0123456789"
SKIP = 77


class Server:
    def __init__(self, binary, base, port, log_dir, name):
        self.binary, self.base, self.port, self.log_dir, self.name = binary, base, port, log_dir, name
        self.starts = 0
        self.proc = None
        self.log = None

    def start(self):
        self.starts += 1
        self.log = open(self.log_dir / f"{self.name}-{self.starts}.log", "wb")
        self.proc = start_serve(self.binary, self.base, self.port, self.log, TOKEN)
        wait_health(f"http://127.0.0.1:{self.port}", self.proc, f"server {self.name}")

    def kill(self):
        if self.proc:
            kill_process(self.proc)
        if self.log:
            self.log.close()

    def stop(self):
        if self.proc and not stop_process(self.proc, timeout=15):
            self.log.close()
            raise Failed(f"server {self.name} did not stop on SIGTERM")
        if self.log:
            self.log.close()


# The header the client repeats every request's upload ID in.
UPLOAD_HEADER = "X-Velkaro-Upload"


class Balancer:
    """haproxy on 127.0.0.1 with a config this script writes: one upload's requests to one server
    (a consistent hash of the upload header; requests without it round robin), or round robin per
    request; failed requests sent to another server, servers checked on /health every 200 ms."""

    def __init__(self, root, servers, balance="upload"):
        self.port = free_port()
        cfg = root / "haproxy.cfg"
        if balance == "upload":
            balancing = [f"    balance hdr({UPLOAD_HEADER})", "    hash-type consistent"]
        else:
            balancing = ["    balance roundrobin"]
        lines = [
            "global", "    maxconn 512",
            "defaults", "    mode http", "    timeout connect 2s", "    timeout client 180s",
            "    timeout server 180s", "    timeout http-request 30s", "    retries 3",
            "    option redispatch 1",
            "frontend velkaro", f"    bind 127.0.0.1:{self.port}", "    default_backend receivers",
            "backend receivers"] + balancing + ["    option httpchk GET /health"]
        lines += [f"    server {s.name} 127.0.0.1:{s.port} check inter 200ms fall 1 rise 1"
                  for s in servers]
        cfg.write_text("\n".join(lines) + "\n")
        self.log = open(root / "haproxy.log", "wb")
        self.proc = subprocess.Popen(["haproxy", "-f", str(cfg), "-db"], stdout=self.log,
                                     stderr=subprocess.STDOUT)
        self.url = f"http://127.0.0.1:{self.port}"
        wait_health(self.url, self.proc, "haproxy")

    def stop(self):
        stop_process(self.proc)
        self.log.close()


def make_sources(folder, rng, prefix, big, small, count_small):
    folder.mkdir(parents=True)
    sizes = [big] + [rng.randrange(1, small) for _ in range(count_small)] + [0]
    out = []
    for i, size in enumerate(sizes):
        path = folder / f"{prefix}{i:02d}.bin"
        with open(path, "wb") as f:
            for at in range(0, size, 8 * MIB):  # randbytes takes at most 256 MiB at once
                f.write(rng.randbytes(min(8 * MIB, size - at)))
        out.append(Source(path))
    return out


class Mounts:
    """One ceph-fuse mount of the test cluster's CephFS per server."""

    def __init__(self, env_file, root, count):
        settings = subprocess.run(
            ["bash", "-c", f'source {shlex.quote(str(env_file))}; '
                           'printf "%s\\n%s\\n" "$CEPHFS_MOUNT_CMD" "$CEPHFS_UMOUNT_CMD"'],
            check=True, capture_output=True, text=True).stdout.splitlines()
        self.mount_cmd, self.umount_cmd = settings[0], settings[1]
        self.points = []
        for i in range(count):
            point = root / f"mount{i}"
            subprocess.run(shlex.split(self.mount_cmd) + [str(point)], check=True, timeout=60)
            self.points.append(point)

    def close(self):
        for point in self.points:
            subprocess.run(shlex.split(self.umount_cmd) + [str(point)], timeout=60)


class Cluster:
    def __init__(self, args):
        self.args = args
        self.bin = (Path(args.bin) / "velkaro").resolve()
        self.rng = random.Random(args.seed)
        self.root = Path(tempfile.mkdtemp(prefix="velkaro-cluster-"))
        self.logs = self.root / "logs"
        self.logs.mkdir()
        self.mounts = None
        if args.cephfs_env:
            self.mounts = Mounts(Path(args.cephfs_env), self.root, args.servers)
            folder = f"velkaro-{os.getpid()}-{args.seed}"
            self.bases = [p / folder for p in self.mounts.points]
        else:
            self.bases = [self.root / "base"] * args.servers
        self.base = self.bases[0]  # where the results are looked at
        self.servers = [Server(self.bin, self.bases[i], free_port(), self.logs, f"s{i}")
                        for i in range(args.servers)]
        self.balancer = None
        self.senders = []
        self.kills = 0
        self.runs = 0

    # -- checks ----------------------------------------------------------------------------------

    def check(self, sources):
        check_final(self.base, sources, complete=True)
        check_temp_clean(self.base)
        if self.args.check_sticky:
            self.check_sticky(sources)

    def check_sticky(self, sources):
        """Every upload's chunks, and its finalisation, reached one server; uploads reached more
        than one server. Read from each server's own log files."""
        chunks, stored, filed = {}, {}, {}  # upload -> servers; file name -> servers (x2)
        for s in self.servers:
            for log in sorted(self.logs.glob(f"{s.name}-*.log")):
                text = log.read_text(errors="replace")
                for upload, name in re.findall(
                        r"Chunk recebido \| upload_id=(\S+) \| arquivo=(.+?) \| ", text):
                    chunks.setdefault(upload, set()).add(s.name)
                    stored.setdefault(name, set()).add(s.name)
                for name in re.findall(r"Upload finalizado \| arquivo=(.+?) \| ", text):
                    filed.setdefault(name, set()).add(s.name)
        if not chunks:
            raise Failed("no server logged a stored chunk")
        split = {u: sorted(names) for u, names in chunks.items() if len(names) > 1}
        if split:
            raise Failed(f"uploads whose chunks reached several servers: {split}")
        used = set().union(*chunks.values())
        if len(self.servers) > 1 and len(used) < 2:
            raise Failed(f"every upload reached {sorted(used)}: the balancer did not spread them")
        # Finalised where its chunks are, so by the server that holds its running digest.
        for source in sources:
            if source.name in stored and filed.get(source.name) != stored[source.name]:
                raise Failed(f"{source.name}: chunks on {sorted(stored[source.name])}, "
                             f"finalised on {sorted(filed.get(source.name, set()))}")

    # -- running ---------------------------------------------------------------------------------

    def send(self, number, sources):
        """A sender's queue run again and again (each run resumes) until it completes."""
        work = self.root / f"client{number}"
        work.mkdir(exist_ok=True)
        self.runs += 1
        log = open(self.logs / f"send{number}-{self.runs}.log", "wb")
        env = dict(os.environ, VELKARO_TOKEN=TOKEN)
        return subprocess.Popen(
            [str(self.bin), "send", "--url", self.balancer.url, "--chunk-mb", str(self.args.chunk_mb)]
            + [str(s.path) for s in sources], cwd=work, stdout=log, stderr=subprocess.STDOUT, env=env)

    def run(self):
        args = self.args
        # Per sender, a queue per round: a new queue once the last one completed.
        rounds = [[make_sources(self.root / "src" / f"{n}-{r}", self.rng, f"c{n}r{r}_",
                                args.big_mib * MIB, args.small_mib * MIB, args.small_files)
                   for r in range(args.rounds)] for n in range(args.senders)]
        queues = [r[0] for r in rounds]
        done_rounds = [0] * args.senders
        for s in self.servers:
            s.start()
        self.balancer = Balancer(self.root, self.servers, args.balance)
        started = time.monotonic()
        running = {n: self.send(n, q) for n, q in enumerate(queues)}
        attempts = {n: 1 for n in running}
        # Seeded moments: each a server to kill and how long it stays down.
        next_kill = started + self.rng.uniform(*args.kill_gap) if args.kills else None
        kills_left = args.kills
        while running:
            now = time.monotonic()
            if now - started > args.limit:
                raise Failed(f"the senders did not finish in {args.limit} s")
            if next_kill is not None and now >= next_kill and kills_left > 0:
                victim = self.servers[self.rng.randrange(len(self.servers))]
                victim.kill()
                self.kills += 1
                kills_left -= 1
                time.sleep(self.rng.uniform(0.05, 0.3))
                victim.start()
                next_kill = time.monotonic() + self.rng.uniform(*args.kill_gap)
            for n, proc in list(running.items()):
                code = proc.poll()
                if code is None:
                    continue
                if code == 0:
                    done_rounds[n] += 1
                    if done_rounds[n] == args.rounds:
                        del running[n]
                    else:
                        queues[n] = rounds[n][done_rounds[n]]
                        attempts[n] = 1
                        running[n] = self.send(n, queues[n])
                elif attempts[n] >= args.attempts:
                    raise Failed(f"sender {n} failed {attempts[n]} times")
                else:
                    attempts[n] += 1
                    running[n] = self.send(n, queues[n])
            time.sleep(0.01)
        elapsed = time.monotonic() - started
        for s in self.servers:
            s.stop()
        self.balancer.stop()
        sources = [s for r in rounds for q in r for s in q]
        self.check(sources)
        total = sum(s.size for s in sources)
        return {"seconds": round(elapsed, 3), "bytes": total,
                "mib_per_s": round(total / MIB / elapsed, 1), "files": len(sources),
                "kills": self.kills, "sender_runs": self.runs}

    def close(self, keep):
        for s in self.servers:
            s.kill()
        if self.balancer:
            self.balancer.stop()
        if self.mounts:
            shutil.rmtree(self.base, ignore_errors=True)
            self.mounts.close()
        if not keep:
            shutil.rmtree(self.root, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", required=True, help="folder with the velkaro binary")
    parser.add_argument("--seed", type=int,
                        default=int(os.environ.get("VELKARO_CLUSTER_SEED", "0")) or None)
    parser.add_argument("--servers", type=int, default=3)
    parser.add_argument("--senders", type=int, default=4)
    parser.add_argument("--rounds", type=int, default=6, help="queues each sender runs in turn")
    parser.add_argument("--big-mib", type=int, default=16, help="one big file per queue")
    parser.add_argument("--small-mib", type=int, default=3, help="small files are under this")
    parser.add_argument("--small-files", type=int, default=4)
    parser.add_argument("--chunk-mb", type=int, default=1)
    parser.add_argument("--kills", type=int, default=8, help="servers SIGKILLed and restarted")
    parser.add_argument("--kill-gap", type=float, nargs=2, default=(0.1, 0.6),
                        help="seconds between kills, drawn from this range")
    parser.add_argument("--attempts", type=int, default=40, help="runs of one sender at most")
    parser.add_argument("--limit", type=float, default=240, help="seconds for the whole run")
    parser.add_argument("--balance", choices=("upload", "roundrobin"), default="upload",
                        help="haproxy: one server per upload (hash of its header) or per request")
    parser.add_argument("--check-sticky", action="store_true",
                        help="check in the logs that each upload stayed on one server (no kills)")
    parser.add_argument("--cephfs-env", help="cephfs.env of the test cluster: run on CephFS")
    parser.add_argument("--bench", action="store_true", help="print the figures as JSON")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    args = parser.parse_args()
    if args.seed is None:
        args.seed = random.SystemRandom().randrange(1, 2**31)
    if args.check_sticky and (args.kills or args.balance != "upload"):
        parser.error("--check-sticky needs --kills 0 and --balance upload")
    if args.cephfs_env is not None and not Path(args.cephfs_env).exists():
        print(f"CephFS fora: {args.cephfs_env} nao existe (o cluster de teste precisa de root)")
        return SKIP
    if shutil.which("haproxy") is None:
        print("haproxy nao instalado (./dev test instala)")
        return SKIP if os.geteuid() != 0 else 1
    cluster = Cluster(args)
    if not args.bench:
        print(f"seed {args.seed}; work folder {cluster.root}", flush=True)
    try:
        figures = cluster.run()
    except Failed as e:
        print(f"FALHOU (seed {args.seed}): {e}; logs in {cluster.root}", flush=True)
        cluster.close(keep=True)
        return 1
    cluster.close(keep=args.keep)
    if args.bench:
        print(json.dumps(figures))
    else:
        print(f"ok: {figures}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
