#!/usr/bin/env python3
"""End-to-end benchmarks of velkaro on loopback, against the machine's own limits.

Runs `velkaro serve` and `velkaro send` as separate processes, checks that every received file is
byte-identical to its source, and prints one table (the same figures go to a JSON file). Every
figure is the median of several runs, with min and max. Targets are printed beside the figures,
never asserted: the quick mode (--quick) only checks that every scenario completes with identical
files, so the driver keeps working in CI without depending on the machine's speed.
"""

import argparse
import filecmp
import http.server
import hashlib
import http.client
import json
import re
import os
import shutil
import signal
import ssl
import statistics
import subprocess
import sys
import threading
import time
import urllib.parse
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from delay_proxy import DelayProxy  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "support"))
from processes import MIB, free_port, sha256_file  # noqa: E402

GIB = 1024 * MIB
TOKEN = "bench-token-0123456789"


class BenchError(Exception):
    pass


# ---------------------------------------------------------------------------------------------
# processes


def wait_child(proc, timeout=None):
    """Waits for a child and returns its exit code; kills it once `timeout` has passed."""
    try:
        return proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        return proc.wait()


def peak_rss_mib(pid):
    """The process's own high-water mark of resident memory, read while it still runs."""
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024.0
    raise BenchError(f"no VmHWM for process {pid}")


class Server:
    def __init__(self, binary, base, log_path, tls=None, extra=(), extra_env=None, wrapper=()):
        """`tls`: (certificate, key) files to serve HTTPS with; `extra`: more options, with
        `extra_env` beside them; `wrapper`: a command the server runs under (its only child)."""
        self.base = Path(base)
        self.port = free_port()
        env = dict(os.environ, VELKARO_TOKEN=TOKEN, **(extra_env or {}))
        self.log = open(log_path, "wb")
        cmd = [str(binary), "serve", "--host", "127.0.0.1", "--port", str(self.port),
               "--dir", str(self.base)] + list(extra)
        context = None
        if tls:
            cmd += ["--tls-cert", str(tls[0]), "--tls-key", str(tls[1])]
            context = ssl.create_default_context(cafile=str(tls[0]))
        self.proc = subprocess.Popen(list(wrapper) + cmd, stdout=self.log, stderr=subprocess.STDOUT,
                                     env=env)
        self.pid = self.proc.pid
        self.url = f"{'https' if tls else 'http'}://127.0.0.1:{self.port}"
        deadline = time.monotonic() + 15
        while True:
            try:
                with urllib.request.urlopen(self.url + "/health", timeout=1, context=context) as r:
                    if r.status == 200:
                        break
            except OSError:
                pass
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise BenchError(f"velkaro serve did not start (see {log_path})")
            time.sleep(0.05)
        if wrapper:
            children = Path(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children").read_text()
            self.pid = int(children.split()[0])

    def stop(self):
        """Stops the server; returns its peak RSS in MiB."""
        rss = peak_rss_mib(self.pid)
        os.kill(self.pid, signal.SIGTERM)
        code = wait_child(self.proc, timeout=30)
        self.log.close()
        if code != 0:
            raise BenchError(f"velkaro serve exited with {code}")
        return rss

    def cpu_seconds(self):
        return cpu_seconds_of(self.pid)

    def final_files(self):
        final = self.base / "final"
        return sorted(p for p in final.rglob("*") if p.is_file()) if final.exists() else []

    def held_chunks(self):
        temp = self.base / "temp"
        return sum(1 for p in temp.glob("*/*.part")) if temp.exists() else 0


def start_send(binary, url, files, chunk_mb, workdir, log_path, measure_rss=False, extra=()):
    env = dict(os.environ, VELKARO_TOKEN=TOKEN)
    log = open(log_path, "wb")
    cmd = ([str(binary), "send", "--url", url, "--chunk-mb", str(chunk_mb)] + list(extra) +
           [str(f) for f in files])
    rss_file = None
    if measure_rss:
        # GNU time forks the sender from its own small process, so the figure is the sender's
        # alone (a child forked straight from this interpreter would inherit its high-water mark).
        rss_file = Path(str(log_path) + ".rss")
        cmd = ["/usr/bin/time", "-f", "%U %S %M", "-o", str(rss_file)] + cmd
    proc = subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT, cwd=workdir, env=env)
    proc.log_file = log
    proc.rss_file = rss_file
    return proc


def finish_send(proc, log_path, expect_ok=True):
    """Waits for a sender; returns (exit code, peak RSS in MiB or None)."""
    code = wait_child(proc)
    proc.log_file.close()
    if expect_ok and code != 0:
        tail = Path(log_path).read_text(errors="replace")[-2000:]
        raise BenchError(f"velkaro send exited with {code}:\n{tail}")
    rss = None
    proc.cpu_seconds = None
    if proc.rss_file is not None and proc.rss_file.exists():
        text = proc.rss_file.read_text().split()
        rss = int(text[-1]) / 1024.0 if text else None
        if len(text) >= 3:
            proc.cpu_seconds = float(text[-3]) + float(text[-2])
    return code, rss


def run_send(binary, url, files, chunk_mb, workdir, log_path, extra=()):
    wall, rss, _ = run_send_with_cpu(binary, url, files, chunk_mb, workdir, log_path, extra)
    return wall, rss


def run_send_with_cpu(binary, url, files, chunk_mb, workdir, log_path, extra=()):
    """As run_send, with the sender's CPU time (user + system, in seconds) as well."""
    start = time.perf_counter()
    proc = start_send(binary, url, files, chunk_mb, workdir, log_path, measure_rss=True, extra=extra)
    _, rss = finish_send(proc, log_path)
    return time.perf_counter() - start, rss, proc.cpu_seconds


def cpu_seconds_of(pid):
    """User + system CPU time a running process has used so far."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    # utime and stime are the 14th and 15th fields; the split starts at the 3rd.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# ---------------------------------------------------------------------------------------------
# files


def make_file(path, size, seed):
    """Incompressible content, different per seed, written in 16 MiB blocks."""
    path.parent.mkdir(parents=True, exist_ok=True)
    if path.exists() and path.stat().st_size == size:
        return path
    block = os.urandom(min(size, 16 * MIB)) if size else b""
    with open(path, "wb") as f:
        written = 0
        n = 0
        while written < size:
            piece = block[: min(len(block), size - written)]
            # A counter in every block keeps blocks distinct, so a misplaced chunk is caught.
            stamp = f"{seed}:{n}".encode()
            piece = stamp + piece[len(stamp):] if len(piece) > len(stamp) else piece
            f.write(piece)
            written += len(piece)
            n += 1
    return path


def warm(path):
    with open(path, "rb") as f:
        while f.read(16 * MIB):
            pass


def check_identical(server, sources):
    received = server.final_files()
    if len(received) != len(sources):
        raise BenchError(f"expected {len(sources)} received files, found {len(received)}")
    by_name = {}
    for p in received:
        by_name.setdefault(p.name, []).append(p)
    for src in sources:
        candidates = by_name.get(src.name, [])
        if not any(filecmp.cmp(src, c, shallow=False) for c in candidates):
            raise BenchError(f"received copy of {src.name} differs from the source")


def timed(cmd):
    start = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def copy_and_sync_seconds(path, scratch):
    """The durable part of a floor: the file copied by `cp`, then the copy put on disk."""
    copy = scratch / "floor-copy"
    start = time.perf_counter()
    subprocess.run(["cp", str(path), str(copy)], check=True)
    fd = os.open(copy, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)
    seconds = time.perf_counter() - start
    copy.unlink()
    return seconds


def floor_seconds(path, scratch):
    """What the machine needs at least for a durable copy: the file hashed twice (sender and
    receiver), copied once and the copy put on disk."""
    warm(path)
    t = timed(["openssl", "dgst", "-sha256", str(path)])
    t += timed(["openssl", "dgst", "-sha256", str(path)])
    return t + copy_and_sync_seconds(path, scratch)


def fsync_floor_files_per_second(folder, count):
    """The disk's own pace for small files: a 4 KiB file written, synced, and its folder synced,
    one after another."""
    folder.mkdir(parents=True, exist_ok=True)
    block = os.urandom(4096)
    dir_fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        start = time.perf_counter()
        for i in range(count):
            fd = os.open(folder / f"f{i:05d}", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
            try:
                os.write(fd, block)
                os.fsync(fd)
            finally:
                os.close(fd)
            os.fsync(dir_fd)
        seconds = time.perf_counter() - start
    finally:
        os.close(dir_fd)
    shutil.rmtree(folder)
    return count / seconds


class Uploader:
    """The upload requests made straight from here, so the finalisation alone can be timed."""

    def __init__(self, url):
        host, port = url.split("//", 1)[1].split(":")
        self.conn = http.client.HTTPConnection(host, int(port), timeout=900)

    def post(self, path, body, content_type):
        self.conn.request("POST", path, body=body,
                          headers={"X-API-Token": TOKEN, "Content-Type": content_type})
        reply = self.conn.getresponse()
        data = reply.read()
        if reply.status != 200:
            raise BenchError(f"{path}: {reply.status} {data[:300]!r}")
        return json.loads(data)

    def send_chunks(self, path, chunk_size, digest):
        size = path.stat().st_size
        total = max(1, -(-size // chunk_size))
        boundary = "velkarobench"
        with open(path, "rb") as f:
            for i in range(total):
                data = os.pread(f.fileno(), chunk_size, i * chunk_size)
                fields = {"upload_id": digest[:40], "filename": path.name, "total_chunks": total,
                          "chunk_index": i, "file_size": size, "file_sha256": digest}
                head = "".join(f"--{boundary}\r\nContent-Disposition: form-data; name=\"{k}\"\r\n\r\n{v}\r\n"
                               for k, v in fields.items())
                head += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"chunk\"; "
                         f"filename=\"{path.name}.part{i}\"\r\nContent-Type: application/octet-stream\r\n\r\n")
                body = head.encode() + data + f"\r\n--{boundary}--\r\n".encode()
                self.post("/upload_chunk", body, f"multipart/form-data; boundary={boundary}")

    def finalize(self, upload_id):
        return self.post("/finalize_upload", urllib.parse.urlencode({"upload_id": upload_id}).encode(),
                         "application/x-www-form-urlencoded")


class _PutSink(http.server.BaseHTTPRequestHandler):
    """Takes one streamed PUT and writes its body to a file: the receiving end of `curl -T`."""

    protocol_version = "HTTP/1.1"
    target = None

    def do_PUT(self):
        left = int(self.headers.get("Content-Length", "0"))
        with open(self.target, "wb") as out:
            while left > 0:
                data = self.rfile.read(min(left, MIB))
                if not data:
                    break
                out.write(data)
                left -= len(data)
        self.send_response(200 if left == 0 else 400)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


class _NotFound(http.server.BaseHTTPRequestHandler):
    """Answers 404 to everything, after reading the body: a run passes its token check, hashes
    its file, then fails at its first chunk."""

    protocol_version = "HTTP/1.1"

    def _answer(self):
        left = int(self.headers.get("Content-Length", "0"))
        while left > 0:
            data = self.rfile.read(min(left, MIB))
            if not data:
                break
            left -= len(data)
        self.send_response(404)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_GET = _answer
    do_POST = _answer

    def log_message(self, *args):
        pass


class LoopbackHttp:
    """A handler class served on a free loopback port by a thread, for the length of a `with`."""

    def __init__(self, handler):
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.port = self.httpd.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.httpd.shutdown()
        self.httpd.server_close()


def not_found_server():
    return LoopbackHttp(_NotFound)


def put_sink(target):
    return LoopbackHttp(type("Sink", (_PutSink,), {"target": str(target)}))


class Gateway:
    """A single-node Ceph with its S3 gateway, started for the bucket scenario and stopped after
    it (tests/ceph/fixture.sh; root and the Ceph packages, which ./dev bench installs)."""

    def __init__(self, root, folder):
        self.script = Path(root) / "tests" / "ceph" / "fixture.sh"
        self.folder = Path(folder)
        start = time.perf_counter()
        done = subprocess.run(["bash", str(self.script), "start", str(self.folder)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=240)
        if done.returncode != 0:
            raise BenchError("could not start the test cluster: " +
                             done.stderr.decode(errors="replace")[-2000:])
        self.start_seconds = time.perf_counter() - start
        values = dict(line.split("=", 1) for line in
                      (self.folder / "s3.env").read_text().splitlines() if "=" in line)
        self.endpoint = values["S3_ENDPOINT"]
        self.access = values["S3_ACCESS_KEY"]
        self.secret = values["S3_SECRET_KEY"]

    def stop(self):
        subprocess.run(["bash", str(self.script), "stop", str(self.folder)],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)

    def curl(self, method, path, *args, stdout=subprocess.DEVNULL):
        """A signed request with the curl command line; returns the HTTP status."""
        cmd = ["curl", "-sS", "--max-time", "900", "--aws-sigv4", "aws:amz:us-east-1:s3",
               "--user", f"{self.access}:{self.secret}",
               "-H", "x-amz-content-sha256: UNSIGNED-PAYLOAD", "-X", method,
               "-o", "-" if stdout is not subprocess.DEVNULL else "/dev/null",
               "-w", "%{stderr}%{http_code}", self.endpoint + path] + list(args)
        done = subprocess.run(cmd, stdout=stdout, stderr=subprocess.PIPE, check=True)
        return int(done.stderr.decode().strip()[-3:])

    def sha256_of_object(self, path):
        """The object read back whole, hashed as it streams."""
        cmd = ["curl", "-sS", "--fail", "--max-time", "900", "--aws-sigv4", "aws:amz:us-east-1:s3",
               "--user", f"{self.access}:{self.secret}",
               "-H", "x-amz-content-sha256: UNSIGNED-PAYLOAD", self.endpoint + path]
        h = hashlib.sha256()
        with subprocess.Popen(cmd, stdout=subprocess.PIPE) as proc:
            for block in iter(lambda: proc.stdout.read(4 * MIB), b""):
                h.update(block)
        if proc.returncode != 0:
            raise BenchError(f"GET {path} failed ({proc.returncode})")
        return h.hexdigest()


# ---------------------------------------------------------------------------------------------
# scenarios


class Bench:
    def __init__(self, args):
        self.bin = Path(args.bin).resolve()
        self.velkaro = self.bin / "velkaro"
        self.quick = args.quick
        self.runs = args.runs or (1 if args.quick else 3)
        self.work = Path(args.workdir).resolve()
        self.rows = []
        self.results = {}
        if self.work.exists():
            shutil.rmtree(self.work)
        (self.work / "src").mkdir(parents=True)
        (self.work / "logs").mkdir()
        self.big = MIB * (64 if self.quick else 1024)
        self.baseline = Path(args.baseline_bin).resolve() / "velkaro" if args.baseline_bin else None

    def fresh(self, name):
        """A clean server folder and client folder for one run."""
        run_dir = self.work / "runs" / name
        if run_dir.exists():
            shutil.rmtree(run_dir)
        (run_dir / "client").mkdir(parents=True)
        return run_dir

    def server(self, run_dir, tls=None):
        return Server(self.velkaro, run_dir / "server", run_dir / "server.log", tls)

    def record(self, scenario, figure, values, unit, target=None, better="low"):
        entry = {"median": statistics.median(values), "min": min(values), "max": max(values),
                 "unit": unit, "runs": len(values)}
        if target is not None:
            entry["target"] = target
            entry["met"] = entry["median"] <= target if better == "low" else entry["median"] >= target
            entry["better"] = better
        self.results.setdefault(scenario, {})[figure] = entry
        self.rows.append((scenario, figure, entry))

    def one_big_file(self):
        src = make_file(self.work / "src" / "big.bin", self.big, 1)
        for chunk_mb, target in ((2, 1.3), (16, 1.2)):
            scenario = f"1 file of {self.big // MIB} MiB, {chunk_mb} MiB chunks"
            walls, rates, ratios, srss, crss, cpu = [], [], [], [], [], []
            for r in range(self.runs):
                floor = floor_seconds(src, self.work)
                run_dir = self.fresh(f"big{chunk_mb}-{r}")
                srv = self.server(run_dir)
                wall, client_rss = run_send(self.velkaro, srv.url, [src], chunk_mb,
                                            run_dir / "client", run_dir / "send.log")
                cpu.append(srv.cpu_seconds() * GIB / self.big)
                server_rss = srv.stop()
                check_identical(srv, [src])
                shutil.rmtree(run_dir)
                walls.append(wall)
                rates.append(self.big / MIB / wall)
                ratios.append(wall / floor)
                srss.append(server_rss)
                crss.append(client_rss)
            self.record(scenario, "wall time", walls, "s")
            self.record(scenario, "throughput", rates, "MiB/s")
            self.record(scenario, "ratio to durable floor (2x sha256 + cp + fsync)", ratios, "x", target)
            self.record(scenario, "server CPU per GiB received and filed", cpu, "s", 1.6)
            self.record(scenario, "server peak RSS", srss, "MiB", 32)
            self.record(scenario, "client peak RSS", crss, "MiB", 32)

    def finalisation(self, sizes, chunk_sizes):
        """From the last chunk's reply to the "ok" of the finalisation, which puts the file on
        disk first; beside it the durable floor of that step, `cp` and an fsync of the copy."""
        for size in sizes:
            src = make_file(self.work / "src" / f"fin{size // MIB}.bin", size, 300 + size // MIB)
            digest = sha256_file(src)
            for chunk_mb in chunk_sizes:
                scenario = f"finalising {size // MIB} MiB, {chunk_mb} MiB chunks"
                latency, floor = [], []
                for r in range(self.runs):
                    run_dir = self.fresh(f"fin{size // MIB}-{chunk_mb}-{r}")
                    srv = self.server(run_dir)
                    up = Uploader(srv.url)
                    up.send_chunks(src, chunk_mb * MIB, digest)
                    start = time.perf_counter()
                    reply = up.finalize(digest[:40])
                    latency.append(time.perf_counter() - start)
                    if reply.get("sha256") != digest:
                        raise BenchError(f"{scenario}: wrong digest in {reply}")
                    srv.stop()
                    check_identical(srv, [src])
                    shutil.rmtree(run_dir)
                    warm(src)
                    floor.append(copy_and_sync_seconds(src, self.work))
                self.record(scenario, "last chunk reply to ok (with fsync)", latency, "s")
                self.record(scenario, "durable floor: cp + fsync", floor, "s")
                self.record(scenario, "ratio to cp + fsync (same run)",
                            [t / f for t, f in zip(latency, floor)], "x",
                            1.3 if size >= 4 * GIB else None)

    def finalisation_big(self):
        self.finalisation([self.big] if self.quick else [self.big, 4 * GIB], [16])

    def finalisation_scaling(self):
        sizes = [64 * MIB] if self.quick else [GIB, 4 * GIB, 8 * GIB]
        self.finalisation(sizes, [1, 16])

    def https_big_file(self):
        """The 16 MiB chunk run over HTTPS, each run paired with a plain one right before it."""
        src = make_file(self.work / "src" / "big.bin", self.big, 1)
        certs = self.work / "certs"
        certs.mkdir(exist_ok=True)
        cert, key = certs / "cert.pem", certs / "key.pem"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                        "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", str(key), "-out", str(cert)],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        chunk_mb = 16
        walls, rates, ratios, srss, crss = [], [], [], [], []
        for r in range(self.runs):
            times = {}
            for tls in (None, (cert, key)):
                warm(src)
                run_dir = self.fresh(f"https{chunk_mb}-{r}")
                srv = self.server(run_dir, tls)
                extra = ["--cacert", str(cert)] if tls else []
                wall, client_rss = run_send(self.velkaro, srv.url, [src], chunk_mb,
                                            run_dir / "client", run_dir / "send.log", extra)
                server_rss = srv.stop()
                check_identical(srv, [src])
                shutil.rmtree(run_dir)
                times[bool(tls)] = wall
            walls.append(times[True])
            rates.append(self.big / MIB / times[True])
            ratios.append(times[True] / times[False])
            srss.append(server_rss)
            crss.append(client_rss)
        scenario = f"1 file of {self.big // MIB} MiB, {chunk_mb} MiB chunks, HTTPS"
        self.record(scenario, "wall time", walls, "s")
        self.record(scenario, "throughput", rates, "MiB/s")
        self.record(scenario, "time ratio to plain HTTP (same run)", ratios, "x", 1.6)
        self.record(scenario, "server peak RSS", srss, "MiB", 32)
        self.record(scenario, "client peak RSS", crss, "MiB", 32)

    def bucket_big_file(self):
        """1 GiB at 16 MiB chunks into a bucket, against the same upload into a local folder plus
        one `curl` PUT of the file to the same gateway, all three in each run."""
        if os.geteuid() != 0:
            print("[bucket skipped: the test cluster needs root]", file=sys.stderr, flush=True)
            return
        src = make_file(self.work / "src" / "big.bin", self.big, 1)
        digest = sha256_file(src)
        root = Path(__file__).resolve().parent.parent
        gateway = Gateway(root, self.work / "ceph")
        try:
            bucket = "bench"
            if gateway.curl("PUT", f"/{bucket}") != 200:
                raise BenchError("could not create the bucket")
            chunk_mb = 16
            store = ["--store", f"s3://{bucket}/recebidos", "--s3-endpoint", gateway.endpoint]
            keys = {"AWS_ACCESS_KEY_ID": gateway.access, "AWS_SECRET_ACCESS_KEY": gateway.secret}
            walls, rates, ratios, srss, puts, locals_ = [], [], [], [], [], []
            for r in range(self.runs):
                warm(src)
                run_dir = self.fresh(f"local{chunk_mb}-{r}")
                srv = self.server(run_dir)
                local, _ = run_send(self.velkaro, srv.url, [src], chunk_mb, run_dir / "client",
                                    run_dir / "send.log")
                srv.stop()
                check_identical(srv, [src])
                shutil.rmtree(run_dir)

                warm(src)
                start = time.perf_counter()
                status = gateway.curl("PUT", f"/{bucket}/curl-put.bin", "-T", str(src))
                put = time.perf_counter() - start
                if status != 200:
                    raise BenchError(f"curl PUT answered {status}")
                gateway.curl("DELETE", f"/{bucket}/curl-put.bin")

                warm(src)
                run_dir = self.fresh(f"bucket{chunk_mb}-{r}")
                srv = Server(self.velkaro, run_dir / "server", run_dir / "server.log",
                             extra=store, extra_env=keys)
                wall, _ = run_send(self.velkaro, srv.url, [src], chunk_mb, run_dir / "client",
                                   run_dir / "send.log")
                server_rss = srv.stop()
                log = (run_dir / "server.log").read_text(errors="replace")
                found = re.search(r"caminho=s3://[^/]+(/\S+)", log)
                if not found:
                    raise BenchError("no object named in the server log")
                path = f"/{bucket}" + found.group(1)
                if gateway.sha256_of_object(path) != digest:
                    raise BenchError(f"object {path} differs from the source")
                gateway.curl("DELETE", path)
                shutil.rmtree(run_dir)

                walls.append(wall)
                rates.append(self.big / MIB / wall)
                ratios.append(wall / (local + put))
                srss.append(server_rss)
                puts.append(put)
                locals_.append(local)
            scenario = f"1 file of {self.big // MIB} MiB, {chunk_mb} MiB chunks, into a bucket"
            self.record(scenario, "wall time", walls, "s")
            self.record(scenario, "throughput", rates, "MiB/s")
            self.record(scenario, "same upload to a local folder", locals_, "s")
            self.record(scenario, "one curl PUT of the file to the gateway", puts, "s")
            self.record(scenario, "ratio to (local folder + curl PUT), same run", ratios, "x", 1.3)
            self.record(scenario, "server peak RSS", srss, "MiB", 64)
        finally:
            gateway.stop()

    def on_cephfs(self):
        """The server's folder on a CephFS mount (ceph-fuse on the test cluster; root, and only
        when asked for): 500 small files with --parallel 8 against the mount's own pace for small
        durable files, and 1 GiB at 16 MiB chunks against `cp` + fsync onto the same mount, each
        in the same run. The sender and its files stay on the local disk."""
        if os.geteuid() != 0:
            print("[cephfs skipped: the test cluster needs root]", file=sys.stderr, flush=True)
            return
        root = Path(__file__).resolve().parent.parent
        gateway = Gateway(root, self.work / "ceph")
        mount = self.work / "cephfs"
        mount_script = root / "tests" / "ceph" / "mount-fs.sh"
        try:
            done = subprocess.run(["bash", str(mount_script), "-d", str(gateway.folder), str(mount)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=180)
            if done.returncode != 0:
                raise BenchError("could not mount CephFS: " + done.stderr.decode(errors="replace"))
            count = 50 if self.quick else 500
            files = [make_file(self.work / "src" / "psmall" / f"p{i:04d}.bin", 4096, 5000 + i)
                     for i in range(count)]
            floors, rates = [], []
            for r in range(self.runs):
                floors.append(fsync_floor_files_per_second(mount / "fsync-floor",
                                                           50 if self.quick else 200))
                run_dir = self.fresh(f"cephfs-small-{r}")
                srv = Server(self.velkaro, mount / f"small-{r}", run_dir / "server.log")
                wall, _ = run_send(self.velkaro, srv.url, files, 2, run_dir / "client",
                                   run_dir / "send.log", ["--parallel", "8"])
                srv.stop()
                check_identical(srv, files)
                shutil.rmtree(srv.base)
                shutil.rmtree(run_dir)
                rates.append(count / wall)
            scenario = f"{count} files of 4 KiB, --parallel 8, server folder on CephFS"
            self.record(scenario, "files per second", rates, "files/s", better="high")
            self.record(scenario, "mount's floor (4 KiB file + its folder, one after another)",
                        floors, "files/s", better="high")
            self.record(scenario, "against the mount's floor (same run)",
                        [v / f for v, f in zip(rates, floors)], "x", 0.5, better="high")

            src = make_file(self.work / "src" / "big.bin", self.big, 1)
            walls, copies = [], []
            for r in range(self.runs):
                warm(src)
                copies.append(copy_and_sync_seconds(src, mount))
                warm(src)
                run_dir = self.fresh(f"cephfs-big-{r}")
                srv = Server(self.velkaro, mount / f"big-{r}", run_dir / "server.log")
                wall, _ = run_send(self.velkaro, srv.url, [src], 16, run_dir / "client",
                                   run_dir / "send.log")
                srv.stop()
                check_identical(srv, [src])
                shutil.rmtree(srv.base)
                shutil.rmtree(run_dir)
                walls.append(wall)
            scenario = f"1 file of {self.big // MIB} MiB, 16 MiB chunks, server folder on CephFS"
            self.record(scenario, "wall time", walls, "s")
            self.record(scenario, "cp + fsync onto the mount", copies, "s")
            self.record(scenario, "ratio to cp + fsync (same run)",
                        [w / c for w, c in zip(walls, copies)], "x", 2)
        finally:
            subprocess.run(["bash", str(mount_script), "-u", "-d", str(gateway.folder), str(mount)],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
            gateway.stop()

    def small_files(self):
        count = 50 if self.quick else 1000
        files = [make_file(self.work / "src" / "small" / f"f{i:04d}.bin", 4096, 100 + i)
                 for i in range(count)]
        rates = []
        for r in range(self.runs):
            run_dir = self.fresh(f"small-{r}")
            srv = self.server(run_dir)
            wall, _ = run_send(self.velkaro, srv.url, files, 2, run_dir / "client",
                               run_dir / "send.log")
            srv.stop()
            check_identical(srv, files)
            shutil.rmtree(run_dir)
            rates.append(count / wall)
        self.record(f"{count} files of 4 KiB in one queue", "files per second", rates, "files/s",
                    800, better="high")

    def small_files_parallel(self):
        """Many small files with eight transfers at once, beside one at a time in the same run;
        each file's "ok" still means it is on disk. Beside them, the CPU each file costs the server
        and the sender, and the disk's own pace for small durable files, measured in the run."""
        count = 50 if self.quick else 500
        files = [make_file(self.work / "src" / "psmall" / f"p{i:04d}.bin", 4096, 5000 + i)
                 for i in range(count)]
        rates = {1: [], 8: []}
        server_ms = {1: [], 8: []}
        client_ms = {1: [], 8: []}
        floors = []
        for r in range(self.runs):
            floors.append(fsync_floor_files_per_second(self.work / "runs" / "fsync-floor",
                                                       50 if self.quick else 500))
            for parallel in (1, 8):
                run_dir = self.fresh(f"psmall-{parallel}-{r}")
                srv = self.server(run_dir)
                server_before = srv.cpu_seconds()
                wall, _, client_cpu = run_send_with_cpu(
                    self.velkaro, srv.url, files, 2, run_dir / "client", run_dir / "send.log",
                    ["--parallel", str(parallel)])
                server_cpu = srv.cpu_seconds() - server_before
                srv.stop()
                check_identical(srv, files)
                shutil.rmtree(run_dir)
                rates[parallel].append(count / wall)
                server_ms[parallel].append(server_cpu * 1000 / count)
                if client_cpu is not None:
                    client_ms[parallel].append(client_cpu * 1000 / count)
        scenario = f"{count} files of 4 KiB, --parallel 8 beside --parallel 1"
        self.record(scenario, "files per second, --parallel 1", rates[1], "files/s")
        self.record(scenario, "files per second, --parallel 8", rates[8], "files/s")
        self.record(scenario, "speed-up of --parallel 8 (same run)",
                    [p8 / p1 for p8, p1 in zip(rates[8], rates[1])], "x", 4, better="high")
        self.record(scenario, "fsync floor (4 KiB file + its folder, one after another)", floors,
                    "files/s", better="high")
        self.record(scenario, "--parallel 8 against the fsync floor (same run)",
                    [p8 / f for p8, f in zip(rates[8], floors)], "x", 0.4, better="high")
        for parallel in (1, 8):
            self.record(scenario, f"server CPU per file, --parallel {parallel}", server_ms[parallel],
                        "ms")
            if client_ms[parallel]:
                self.record(scenario, f"client CPU per file, --parallel {parallel}",
                            client_ms[parallel], "ms")
                self.record(scenario, f"CPU per file, server + client, --parallel {parallel}",
                            [s + c for s, c in zip(server_ms[parallel], client_ms[parallel])],
                            "ms", 1.5 if parallel == 8 else None)

    def long_link(self):
        """The big file at 8 MiB chunks through a proxy that delays each way by 25 ms: four
        transfers at once against one streaming `curl -T` of the same file through the same
        proxy, with one transfer at a time beside them."""
        src = make_file(self.work / "src" / "big.bin", self.big, 1)
        delay = 0.025
        chunk_mb = 8
        walls = {"curl": [], 1: [], 4: []}
        for r in range(self.runs):
            warm(src)
            run_dir = self.fresh(f"link-curl-{r}")
            with put_sink(run_dir / "received.bin") as sink, DelayProxy(sink.port, delay) as proxy:
                walls["curl"].append(timed(["curl", "-sS", "--fail", "-H", "Expect:", "-T", str(src),
                                            f"http://127.0.0.1:{proxy.port}/recebido.bin"]))
            if not filecmp.cmp(src, run_dir / "received.bin", shallow=False):
                raise BenchError("curl -T: the received copy differs from the source")
            shutil.rmtree(run_dir)
            for parallel in (4, 1):
                warm(src)
                run_dir = self.fresh(f"link-{parallel}-{r}")
                srv = self.server(run_dir)
                with DelayProxy(srv.port, delay) as proxy:
                    wall, _ = run_send(self.velkaro, f"http://127.0.0.1:{proxy.port}", [src],
                                       chunk_mb, run_dir / "client", run_dir / "send.log",
                                       ["--parallel", str(parallel)])
                srv.stop()
                check_identical(srv, [src])
                shutil.rmtree(run_dir)
                walls[parallel].append(wall)
        scenario = (f"1 file of {self.big // MIB} MiB, {chunk_mb} MiB chunks, "
                    f"through a proxy adding {delay * 1000:g} ms each way")
        self.record(scenario, "wall time, curl -T (one stream)", walls["curl"], "s")
        self.record(scenario, "wall time, --parallel 4", walls[4], "s")
        self.record(scenario, "wall time, --parallel 1", walls[1], "s")
        self.record(scenario, "time ratio of --parallel 4 to curl -T (same run)",
                    [p / c for p, c in zip(walls[4], walls["curl"])], "x", 1.2)

    def concurrent_senders(self):
        size = MIB * (8 if self.quick else 512)
        senders = 4
        files = [make_file(self.work / "src" / f"conc{i}.bin", size, 200 + i) for i in range(senders)]
        rates, failures = [], []
        for r in range(self.runs):
            for f in files:
                warm(f)
            run_dir = self.fresh(f"conc-{r}")
            srv = self.server(run_dir)
            start = time.perf_counter()
            procs = []
            for i, f in enumerate(files):
                cdir = run_dir / f"client{i}"
                cdir.mkdir()
                procs.append((start_send(self.velkaro, srv.url, [f], 2, cdir,
                                         run_dir / f"send{i}.log"), run_dir / f"send{i}.log"))
            failed = sum(1 for p, log in procs if finish_send(p, log, expect_ok=False)[0] != 0)
            wall = time.perf_counter() - start
            srv.stop()
            if failed == 0:
                check_identical(srv, files)
            shutil.rmtree(run_dir)
            rates.append(senders * size / MIB / wall)
            failures.append(failed)
        scenario = f"{senders} senders at once, {size // MIB} MiB each, 2 MiB chunks"
        self.record(scenario, "aggregate throughput", rates, "MiB/s", 450, better="high")
        self.record(scenario, "failed senders", failures, "", 0)
        if any(failures):
            raise BenchError(f"{scenario}: {max(failures)} sender(s) failed")

    def servers_behind_haproxy(self):
        """The same four senders through haproxy, to one server and to three servers sharing one
        base folder, in each run (tests/cluster/cluster.py, no kills): balanced on the upload
        header (one server per upload), and, for three, round robin per request beside it."""
        if shutil.which("haproxy") is None:
            print("[cluster skipped: haproxy not installed]", file=sys.stderr)
            return
        script = Path(__file__).resolve().parent.parent / "tests" / "cluster" / "cluster.py"
        big = 8 if self.quick else 256
        setups = [(1, "upload"), (3, "upload"), (3, "roundrobin")]
        rates = {setup: [] for setup in setups}
        for r in range(self.runs):
            for servers, balance in setups:
                out = subprocess.run(
                    [sys.executable, str(script), "--bin", str(self.bin), "--bench", "--seed",
                     str(300 + r), "--servers", str(servers), "--senders", "4", "--rounds", "1",
                     "--big-mib", str(big), "--small-files", "4", "--small-mib", "4",
                     "--chunk-mb", "2", "--kills", "0", "--balance", balance],
                    capture_output=True, text=True)
                if out.returncode != 0:
                    raise BenchError(f"cluster with {servers} server(s), {balance}: "
                                     f"{out.stdout}{out.stderr}")
                rates[(servers, balance)].append(
                    json.loads(out.stdout.strip().splitlines()[-1])["mib_per_s"])
        scenario = f"servers behind haproxy, 4 senders, {big} MiB + 4 small files each, 2 MiB chunks"
        self.record(scenario, "aggregate throughput, 1 server", rates[(1, "upload")], "MiB/s",
                    better="high")
        self.record(scenario, "aggregate throughput, 3 servers, one server per upload",
                    rates[(3, "upload")], "MiB/s", better="high")
        self.record(scenario, "aggregate throughput, 3 servers, round robin per request",
                    rates[(3, "roundrobin")], "MiB/s", better="high")
        self.record(scenario, "3 servers (one per upload) to 1 server (same run)",
                    [t / o for t, o in zip(rates[(3, "upload")], rates[(1, "upload")])], "x", 1.3,
                    better="high")

    def single_chunk(self):
        src = make_file(self.work / "src" / "big.bin", self.big, 1)
        chunk_mb = self.big // MIB
        srss, crss = [], []
        for r in range(self.runs):
            run_dir = self.fresh(f"single-{r}")
            srv = self.server(run_dir)
            _, client_rss = run_send(self.velkaro, srv.url, [src], chunk_mb, run_dir / "client",
                                     run_dir / "send.log")
            server_rss = srv.stop()
            check_identical(srv, [src])
            shutil.rmtree(run_dir)
            srss.append(server_rss)
            crss.append(client_rss)
        scenario = f"1 file of {self.big // MIB} MiB as a single chunk"
        self.record(scenario, "server peak RSS", srss, "MiB", 32)
        self.record(scenario, "client peak RSS", crss, "MiB", 32)

    def cut_and_resume(self):
        src = make_file(self.work / "src" / "big.bin", self.big, 1)
        chunk_mb = 1 if self.quick else 2
        chunk = chunk_mb * MIB
        total = -(-self.big // chunk)
        extra, held_fraction = [], []
        for r in range(self.runs):
            run_dir = self.fresh(f"cut-{r}")
            srv = self.server(run_dir)
            log1 = run_dir / "send1.log"
            proc = start_send(self.velkaro, srv.url, [src], chunk_mb, run_dir / "client", log1)
            # Cut the sender off hard, mid-transfer, once the server holds about half the chunks.
            while srv.held_chunks() < total // 2 and proc.poll() is None:
                time.sleep(0.002)
            proc.send_signal(signal.SIGKILL)
            finished, _ = finish_send(proc, log1, expect_ok=False)
            if finished == 0:
                # Too quick to cut (tiny quick-mode sizes): start over from an empty server.
                shutil.rmtree(srv.base / "final", ignore_errors=True)
            time.sleep(0.2)  # let the server drop the chunk that was cut off in flight
            held = srv.held_chunks()
            log2 = run_dir / "send2.log"
            run_send(self.velkaro, srv.url, [src], chunk_mb, run_dir / "client", log2)
            sent_again = len(re.findall(r": chunk \d+/\d+ enviado", log2.read_text(errors="replace")))
            srv.stop()
            check_identical(srv, [src])
            shutil.rmtree(run_dir)
            # Chunks the second run sent beyond those the server lacked; the chunk cut off in
            # flight was never stored, so it counts as missing.
            missing = total - held
            extra.append(max(0, sent_again - missing) * chunk / MIB)
            held_fraction.append(100.0 * held / total)
        scenario = f"{self.big // MIB} MiB upload cut at about half, then run again ({chunk_mb} MiB chunks)"
        self.record(scenario, "chunks held at the cut", held_fraction, "%")
        self.record(scenario, "bytes sent again beyond the missing part", extra, "MiB", chunk_mb)

    def against_baseline(self):
        """This build beside another one (--baseline-bin, e.g. a build of the commit before the
        durable "ok"), alternated in each run: the big file at 16 MiB chunks and small files one
        at a time; then, in one more run each under strace (not timed), the fsyncs the server
        makes per small file and per GiB."""
        if self.baseline is None:
            print("[baseline skipped: no --baseline-bin]", file=sys.stderr, flush=True)
            return
        big = make_file(self.work / "src" / "big.bin", self.big, 1)
        count = 20 if self.quick else 300
        small = [make_file(self.work / "src" / "bsmall" / f"b{i:04d}.bin", 4096, 7000 + i)
                 for i in range(count)]
        builds = {"this build": self.velkaro, "baseline": self.baseline}
        big_walls = {name: [] for name in builds}
        small_rates = {name: [] for name in builds}
        for r in range(self.runs):
            for name, binary in builds.items():
                warm(big)
                run_dir = self.fresh(f"base-big-{r}")
                srv = Server(binary, run_dir / "server", run_dir / "server.log")
                wall, _ = run_send(binary, srv.url, [big], 16, run_dir / "client",
                                   run_dir / "send.log")
                srv.stop()
                check_identical(srv, [big])
                shutil.rmtree(run_dir)
                big_walls[name].append(wall)

                run_dir = self.fresh(f"base-small-{r}")
                srv = Server(binary, run_dir / "server", run_dir / "server.log")
                wall, _ = run_send(binary, srv.url, small, 2, run_dir / "client",
                                   run_dir / "send.log")
                srv.stop()
                check_identical(srv, small)
                shutil.rmtree(run_dir)
                small_rates[name].append(count / wall)
        scenario = f"this build beside the baseline ({self.baseline.parent})"
        for name in builds:
            self.record(scenario, f"1 file of {self.big // MIB} MiB, 16 MiB chunks, {name}",
                        big_walls[name], "s")
        self.record(scenario, "big file time ratio, this build to baseline (same run)",
                    [a / b for a, b in zip(big_walls["this build"], big_walls["baseline"])], "x",
                    1.05)
        for name in builds:
            self.record(scenario, f"{count} files of 4 KiB in one queue, {name}",
                        small_rates[name], "files/s", better="high")
        self.record(scenario, "small files rate ratio, this build to baseline (same run)",
                    [a / b for a, b in zip(small_rates["this build"], small_rates["baseline"])],
                    "x", 0.95, better="high")
        if shutil.which("strace") is None:
            print("[fsync counts skipped: strace not installed]", file=sys.stderr, flush=True)
            return
        for name, binary in builds.items():
            per_file = self._fsyncs(binary, small, 2) / count
            per_gib = self._fsyncs(binary, [big], 16) * GIB / self.big
            self.record(scenario, f"server fsyncs per small file, {name}", [per_file], "")
            self.record(scenario, f"server fsyncs per GiB, {name}", [per_gib], "")

    def _fsyncs(self, binary, files, chunk_mb):
        """fsync and fdatasync calls of a server (all its threads) that receives `files`."""
        run_dir = self.fresh("fsyncs")
        counts = run_dir / "strace.txt"
        srv = Server(binary, run_dir / "server", run_dir / "server.log",
                     wrapper=["strace", "-f", "-c", "-e", "trace=fsync,fdatasync", "-o",
                              str(counts)])
        run_send(binary, srv.url, files, chunk_mb, run_dir / "client", run_dir / "send.log")
        srv.stop()
        check_identical(srv, files)
        calls = 0
        for line in counts.read_text().splitlines():
            fields = line.split()
            if fields and fields[-1] in ("fsync", "fdatasync"):
                calls += int(fields[3])  # % time, seconds, usecs/call, calls, [errors]
        shutil.rmtree(run_dir)
        return calls

    def panel_hashing(self):
        tool = self.bin / "panel_hash_bench"
        if not tool.exists():
            print("panel_hash_bench not built: skipping the panel hashing figure", file=sys.stderr)
            return
        src = make_file(self.work / "src" / "big.bin", self.big, 1)
        # Both runs pass the token check, hash the file, journal it and then fail at their first
        # chunk, which the server answers with 404: the difference is what the panel's progress
        # callbacks cost.
        vs_send, vs_plain = [], []
        with not_found_server() as not_found:
            self._panel_runs(tool, src, not_found.url, vs_send, vs_plain)
        scenario = f"hashing {self.big // MIB} MiB in a queue run: client panel (offscreen)"
        self.record(scenario, "time ratio to velkaro send", vs_send, "x", 1.10)
        self.record(scenario, "time ratio to a bare hash", vs_plain, "x")

    def _panel_runs(self, tool, src, url, vs_send, vs_plain):
        for r in range(self.runs):
            warm(src)
            out = subprocess.run([str(tool), str(src), url], check=True, capture_output=True,
                                 text=True, env=dict(os.environ, QT_QPA_PLATFORM="offscreen"))
            figures = json.loads(out.stdout.strip().splitlines()[-1])
            run_dir = self.fresh(f"panel-{r}")
            log = run_dir / "send.log"
            start = time.perf_counter()
            proc = start_send(self.velkaro, url, [src], 2, run_dir / "client", log)
            code, _ = finish_send(proc, log, expect_ok=False)
            send_seconds = time.perf_counter() - start
            if code != 1:
                raise BenchError(f"velkaro send against a server answering 404 exited with {code}")
            shutil.rmtree(run_dir)
            vs_send.append(figures["panel_seconds"] / send_seconds)
            vs_plain.append(figures["panel_seconds"] / figures["plain_seconds"])

    def run(self, only):
        steps = [("big", self.one_big_file), ("https", self.https_big_file), ("small", self.small_files),
                 ("concurrent", self.concurrent_senders), ("cluster", self.servers_behind_haproxy),
                 ("single", self.single_chunk),
                 ("resume", self.cut_and_resume), ("panel", self.panel_hashing),
                 ("finalise", self.finalisation_big), ("scaling", self.finalisation_scaling),
                 ("psmall", self.small_files_parallel), ("link", self.long_link),
                 ("baseline", self.against_baseline),
                 ("bucket", self.bucket_big_file), ("cephfs", self.on_cephfs)]
        for name, step in steps:
            # The scaling series writes up to 16 GiB, and the CephFS rows start a cluster and
            # mount it: only when asked for.
            if (only and name not in only) or (not only and name in ("scaling", "cephfs")):
                continue
            t = time.perf_counter()
            step()
            print(f"[{name} done in {time.perf_counter() - t:.1f} s]", file=sys.stderr, flush=True)

    def table(self):
        lines = ["| scenario | figure | median | min | max | target |", "|---|---|---|---|---|---|"]
        for scenario, figure, e in self.rows:
            unit = f" {e['unit']}" if e["unit"] else ""
            target = ""
            if "target" in e:
                sign = ">=" if e.get("better") == "high" else "<="
                target = f"{sign} {e['target']:g}{unit} ({'met' if e['met'] else 'NOT met'})"
            lines.append(f"| {scenario} | {figure} | {e['median']:.2f}{unit} | {e['min']:.2f} | "
                         f"{e['max']:.2f} | {target} |")
        return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", default="build-release/bin", help="folder with velkaro")
    parser.add_argument("--quick", action="store_true", help="small sizes, one run, for CI")
    parser.add_argument("--runs", type=int, help="runs per figure (default 3, quick 1)")
    parser.add_argument("--baseline-bin",
                        help="folder with another build's velkaro, run beside this one (baseline)")
    parser.add_argument("--workdir", default="/tmp/velkaro-bench")
    parser.add_argument("--out", default="bench/out/results.json")
    parser.add_argument("--only", nargs="*",
                        help="big https small concurrent cluster single resume panel finalise psmall link "
                        "baseline bucket scaling cephfs (scaling and cephfs not by default)")
    args = parser.parse_args()

    bench = Bench(args)
    try:
        bench.run(args.only)
    except BenchError as e:
        print(f"bench: {e}", file=sys.stderr)
        return 1
    finally:
        print(bench.table())
        out = Path(args.out)
        out.parent.mkdir(parents=True, exist_ok=True)
        out.write_text(json.dumps({"quick": bench.quick, "runs": bench.runs,
                                   "results": bench.results}, indent=2))
    shutil.rmtree(bench.work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
