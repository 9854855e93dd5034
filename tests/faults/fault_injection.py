#!/usr/bin/env python3
"""Kills `velkaro serve` and `velkaro send` with SIGKILL at random moments of a queue of uploads,
restarts them and runs the queue again until it completes, then checks what arrived.

Moments: while chunks arrive, while the server assembles a file, right after the server filed a
file (so the sender may never see the reply), and at plain random times. After every kill of the
server, before it is restarted, final/ may hold only complete copies of sources, each at most
once. After the queue completes: every source is in final/ exactly once and byte-identical,
nothing else is there (no partial or hidden file), temp/ holds no chunk folder or leftover, and
no run made the server store more than one chunk beyond what it lacked when the run began.

With --servers N (N > 1), N servers share the base folder behind haproxy (round robin per request,
tests/cluster/cluster.py's balancer) and each kill of the server hits one of them, drawn by the
seed; the checks are the same.

All traffic goes to 127.0.0.1. The randomness is seeded: the seed is printed and can be given
with --seed (or VELKARO_FAULT_SEED) to replay a run. --duration bounds the kill phase (CI runs it
for well under a minute); --duration 600 makes a soak.
"""

import argparse
import hashlib
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from processes import (MIB, Failed, free_port, kill_process, passed_run,  # noqa: E402
                       start_serve, stop_process, wait_health)
import arrivals  # noqa: E402
from arrivals import check_final, check_temp_clean  # noqa: E402

TOKEN = "fault-token-0123456789"
CHUNK_MB = 1


class Tail:
    """New lines of a file that another process writes."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.partial = b""

    def lines(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except FileNotFoundError:
            return []
        self.offset += len(data)
        data = self.partial + data
        parts = data.split(b"\n")
        self.partial = parts.pop()
        return [p.decode("utf-8", "replace") for p in parts]


class Server:
    def __init__(self, binary, base, port, log_dir, number):
        self.log_path = log_dir / f"serve-{number}.log"
        self.log = open(self.log_path, "wb")
        self.proc = start_serve(binary, base, port, self.log, TOKEN)
        self.tail = Tail(self.log_path)
        wait_health(f"http://127.0.0.1:{port}", self.proc, "the server", limit=15, interval=0.01,
                    log_path=self.log_path)

    def kill(self):
        kill_process(self.proc)
        self.log.close()

    def stop(self):
        stopped = stop_process(self.proc)
        self.log.close()
        if not stopped:
            raise Failed("the server did not stop on SIGTERM")


class ServerGroup:
    """Several servers on one base folder behind haproxy, seen as one: their logs read together,
    a kill hits one of them (drawn by the driver's randomness), a start brings back the dead."""

    def __init__(self, driver, count):
        sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "cluster"))
        import cluster  # noqa: E402 (the balancer of the cluster tests)

        self.driver = driver
        self.ports = [free_port() for _ in range(count)]
        self.members = [None] * count
        for i in range(count):
            self.start_member(i)
        names = [type("S", (), {"name": f"s{i}", "port": p}) for i, p in enumerate(self.ports)]
        self.balancer = cluster.Balancer(driver.logs, names)
        self.url = self.balancer.url
        self.tail = self

    def start_member(self, i):
        self.driver.servers += 1
        self.members[i] = Server(self.driver.bin, self.driver.base, self.ports[i], self.driver.logs,
                                 self.driver.servers)

    def lines(self):
        return [line for m in self.members for line in m.tail.lines()]

    def kill(self):
        self.members[self.driver.rng.randrange(len(self.members))].kill()

    def restart_dead(self):
        for i, m in enumerate(self.members):
            if m.proc.poll() is not None:
                self.start_member(i)

    def stop(self):
        try:
            for m in self.members:
                m.stop()
        finally:
            self.balancer.stop()


class Source(arrivals.Source):
    def __init__(self, path):
        super().__init__(path)
        self.upload_id = hashlib.sha256(f"{self.name}|{self.size}|{self.sha}".encode()).hexdigest()[:40]
        self.total = max(1, -(-self.size // (CHUNK_MB * MIB)))


def make_sources(folder, rng, prefix):
    folder.mkdir(parents=True)
    sizes = [0, 1, CHUNK_MB * MIB, 3 * CHUNK_MB * MIB + 17]
    sizes += [rng.randrange(1, 5 * MIB) for _ in range(4)]
    rng.shuffle(sizes)
    sources = []
    for i, size in enumerate(sizes):
        path = folder / f"{prefix}arquivo{i:02d}.bin"
        path.write_bytes(rng.randbytes(size))
        sources.append(Source(path))
    return sources


class Driver:
    def __init__(self, args):
        self.bin = (Path(args.bin) / "velkaro").resolve()
        self.seed = args.seed
        self.rng = random.Random(self.seed)
        self.duration = args.duration
        self.root = Path(tempfile.mkdtemp(prefix="velkaro-faults-"))
        self.base = self.root / "server"
        self.work = self.root / "client"
        self.logs = self.root / "logs"
        self.work.mkdir()
        self.logs.mkdir()
        self.port = free_port()
        self.generations = []  # one queue each; a new one once the last completed
        self.sources = []  # of every queue
        self.by_id = {}
        self.new_queue()
        self.server = None
        self.servers = 0
        self.count = args.servers
        self.runs = 0
        self.kills = {}

    def new_queue(self):
        n = len(self.generations)
        queue = make_sources(self.root / "src" / str(n), self.rng, f"q{n}_")
        self.generations.append(queue)
        self.sources += queue
        self.by_id.update({s.upload_id: s for s in queue})

    @property
    def queue(self):
        return self.generations[-1]

    # -- the server's folders ---------------------------------------------------------------

    def final_files(self):
        final = self.base / "final"
        if not final.exists():
            return []
        return [p for p in final.rglob("*") if not p.is_dir()]

    def lacking(self):
        """Per upload ID, the chunks the server does not hold (none once it filed the file)."""
        out = {}
        filed = {p.name for p in self.final_files()}
        for s in self.sources:
            if s.name in filed:
                out[s.upload_id] = set()
                continue
            folder = self.base / "temp" / s.upload_id
            held = set()
            if folder.is_dir():
                for p in folder.iterdir():
                    if p.name.endswith(".part"):
                        held.add(int(p.name.split(".")[0]))
            out[s.upload_id] = set(range(s.total)) - held
        return out

    # -- processes ---------------------------------------------------------------------------

    def start_server(self):
        if self.count > 1:
            if self.server is None:
                self.server = ServerGroup(self, self.count)
            else:
                self.server.restart_dead()
            return
        self.servers += 1
        self.server = Server(self.bin, self.base, self.port, self.logs, self.servers)

    @property
    def url(self):
        return self.server.url if self.count > 1 else f"http://127.0.0.1:{self.port}"

    def kill(self, what, proc_kill):
        self.kills[what] = self.kills.get(what, 0) + 1
        proc_kill()

    def run_once(self, plan, queue=None):
        """One run of a queue under a kill plan; returns True when it completed."""
        queue = queue or self.queue
        self.runs += 1
        lacked = self.lacking()
        self.server.tail.lines()  # what came before this run does not count
        stored = []
        log_path = self.logs / f"send-{self.runs}.log"
        env = dict(os.environ, VELKARO_TOKEN=TOKEN)
        with open(log_path, "wb") as log:
            send = subprocess.Popen(
                [str(self.bin), "send", "--url", self.url, "--chunk-mb", str(CHUNK_MB)]
                + [str(s.path) for s in queue],
                cwd=self.work, stdout=log, stderr=subprocess.STDOUT, env=env)
            client = Tail(log_path)
            started = time.monotonic()
            chunks_seen = 0
            server_killed = False
            fire_at = None
            while send.poll() is None:
                if time.monotonic() - started > 120:
                    send.kill()
                    raise Failed(f"run {self.runs} did not end in 120 s")
                new_server = self.server.tail.lines()
                new_client = client.lines()
                for line in new_server:
                    if "Chunk recebido" in line:
                        stored.append(line)
                        chunks_seen += 1
                kind = plan["kind"]
                target = plan["target"]
                if fire_at is None:
                    if kind == "chunks" and chunks_seen >= plan["after"]:
                        fire_at = time.monotonic()
                    elif kind == "assembly" and any("finalizando upload no servidor" in l for l in new_client):
                        fire_at = time.monotonic() + plan["delay"]
                    elif kind == "reply" and any("Upload finalizado |" in l for l in new_server):
                        fire_at = time.monotonic()
                    elif kind == "time" and time.monotonic() - started >= plan["delay"]:
                        fire_at = time.monotonic()
                if fire_at is not None and time.monotonic() >= fire_at and not plan.get("done"):
                    plan["done"] = True
                    if target == "serve":
                        self.kill(f"serve/{kind}", self.server.kill)
                        server_killed = True
                        # Right after the kill, before anything is cleaned: no partial file is
                        # visible and nothing is filed twice.
                        check_final(self.base, self.sources, complete=False)
                    else:
                        self.kill(f"send/{kind}", send.kill)
                time.sleep(0.001)
            code = send.wait()
        if not server_killed:
            for line in self.server.tail.lines():
                if "Chunk recebido" in line:
                    stored.append(line)
        self.check_resends(lacked, stored)
        if server_killed:
            self.start_server()
        check_final(self.base, self.sources, complete=False)
        return code == 0

    def check_resends(self, lacked, stored):
        extra = 0
        counted = set()
        for line in stored:
            fields = dict(part.split("=", 1) for part in line.split(" | ")[1:] if "=" in part)
            upload_id = fields.get("upload_id")
            index = int(fields.get("parte", "0/0").split("/")[0]) - 1
            if upload_id not in self.by_id:
                raise Failed(f"a chunk of an unknown upload: {line}")
            if index not in lacked[upload_id] or (upload_id, index) in counted:
                extra += 1
            counted.add((upload_id, index))
        if extra > 1:
            raise Failed(f"run {self.runs} sent {extra} chunks the server already held")

    def random_plan(self):
        kind = self.rng.choice(["chunks", "assembly", "reply", "time", "none"])
        plan = {"kind": kind, "target": self.rng.choice(["serve", "send"])}
        if kind == "chunks":
            plan["after"] = self.rng.randrange(1, 12)
        elif kind == "assembly":
            plan["delay"] = self.rng.random() * 0.03
        elif kind == "time":
            plan["delay"] = self.rng.random() * 0.5
        return plan

    def run(self):
        print(f"seed {self.seed}; work folder {self.root}", flush=True)
        self.start_server()
        deadline = time.monotonic() + self.duration
        while time.monotonic() < deadline:
            if self.run_once(self.random_plan()):
                self.new_queue()
        # The last queue run again with nothing killed, until it completes.
        for _ in range(5):
            if self.run_once({"kind": "none", "target": "send"}):
                break
        else:
            raise Failed("the queue never completed without kills")
        # Every queue once more: everything is there already, nothing is sent or filed.
        before = len(self.final_files())
        for queue in self.generations:
            if not self.run_once({"kind": "none", "target": "send"}, queue):
                raise Failed("a run of a queue that is all on the server failed")
        if len(self.final_files()) != before:
            raise Failed("a run of a queue that is all on the server filed something")
        self.server.stop()
        check_final(self.base, self.sources, complete=True)
        check_temp_clean(self.base)
        leftovers = [p.name for p in self.work.iterdir() if p.name != "client_upload_state.json"
                     and not p.name.endswith(".lock")]
        if leftovers:
            raise Failed(f"leftovers beside the journal: {leftovers}")
        print(f"ok: {len(self.generations)} queues, {len(self.sources)} files, {self.runs} runs, "
              f"{self.servers} server starts, kills {dict(sorted(self.kills.items()))}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", required=True, help="folder with the velkaro binary")
    parser.add_argument("--seed", type=int, default=int(os.environ.get("VELKARO_FAULT_SEED", "0")) or None)
    parser.add_argument("--duration", type=float, default=40.0, help="seconds of the kill phase")
    parser.add_argument("--servers", type=int, default=1,
                        help="servers sharing the base folder behind haproxy")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    args = parser.parse_args()
    if args.seed is None:
        args.seed = random.SystemRandom().randrange(1, 2**31)
    if args.servers > 1 and shutil.which("haproxy") is None:
        print("haproxy nao instalado (./dev test instala)")
        return 77 if os.geteuid() != 0 else 1
    driver = Driver(args)
    try:
        driver.run()
    except Failed as e:
        if isinstance(driver.server, ServerGroup):
            for m in driver.server.members:
                m.kill()
            driver.server.balancer.stop()
        elif driver.server:
            driver.server.kill()
        print(f"FALHOU (seed {args.seed}): {e}; logs in {driver.root}", flush=True)
        return 1
    return passed_run(args.keep, driver.root)


if __name__ == "__main__":
    sys.exit(main())
