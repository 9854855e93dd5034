#!/usr/bin/env python3
"""Power cuts at every reply and between: the states a lost power supply can leave, each served
and uploaded to again.

1. Record: `velkaro serve` runs on an empty disk folder with fs_trace_shim preloaded, and
   `velkaro send` sends real files (a few MiB in 1 MiB chunks and a tiny file, then several files
   with --parallel). The shim writes every state-changing file-system call and every reply to a
   trace.
2. Model: the trace is replayed in a model that keeps, per file, its current bytes and its bytes as
   of its last fsync, and per folder, its current names and its names as of its last fsync. With
   every effect kept, the model must equal the real folder the server left (so a call the shim
   missed fails the run).
3. Cut: at every reply, and at seeded points between, the model builds a state a power cut can
   leave. The strict state keeps only what was synced: files back to their synced bytes, names
   made, renamed or removed since their folder's last fsync undone. Seeded variants keep a prefix
   of a folder's unsynced name changes and leave an unsynced file emptied, cut short, zero-filled
   past its synced bytes or whole.
4. Check each state: every file whose finalisation answered "ok" before the cut is in the state,
   whole (the durable promise); then the server starts on it, the client runs the same uploads
   again and must succeed, every file is filed exactly once and byte-identical, and after two
   restarts no name is left that a clean run does not leave.

Seeded and bounded: the seed is printed; --seed replays a run, --states bounds the states checked.
All traffic goes to 127.0.0.1.
"""

import argparse
import hashlib
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from processes import (MIB, Failed, free_port, kill_process, passed_run,  # noqa: E402
                       start_serve, stop_process, wait_health)

TOKEN = "crash-explorer-token"
O_CREAT = 0o100
O_TRUNC = 0o1000
FALLOC_FL_KEEP_SIZE = 1
FALLOC_FL_PUNCH_HOLE = 2
FALLOC_FL_ZERO_RANGE = 16


# ---- the model ------------------------------------------------------------------------------------


class File:
    def __init__(self):
        self.data = bytearray()
        self.synced = b""
        self.xattrs = {}  # extended attributes: inode metadata, kept with its size
        self.synced_xattrs = {}


class Folder:
    def __init__(self):
        self.names = {}  # name -> File | Folder, now
        self.synced = {}  # as of the last fsync of this folder
        self.pending = []  # (name, node or None) since that fsync, in order


class Model:
    """Current and durable state of the files and folders under one root folder. The root itself
    and whatever it held before the trace are durable; calls outside it are ignored."""

    def __init__(self, root):
        self.root_path = os.path.normpath(str(root))
        self.root = Folder()

    # paths

    def parts(self, path):
        path = os.path.normpath(path)
        if path == self.root_path:
            return []
        if not path.startswith(self.root_path + "/"):
            return None
        return path[len(self.root_path) + 1:].split("/")

    def lookup(self, path):
        parts = self.parts(path)
        if parts is None:
            return None
        node = self.root
        for p in parts:
            if not isinstance(node, Folder) or p not in node.names:
                raise Failed(f"the trace names {path}, which the model does not hold (a missed call?)")
            node = node.names[p]
        return node

    def parent(self, path):
        parts = self.parts(path)
        if not parts:
            return None, None
        folder = self.lookup(os.path.join(self.root_path, *parts[:-1]))
        if not isinstance(folder, Folder):
            raise Failed(f"the parent of {path} is not a folder in the model")
        return folder, parts[-1]

    @staticmethod
    def set_name(folder, name, node):
        if node is None:
            folder.names.pop(name, None)
        else:
            folder.names[name] = node
        folder.pending.append((name, node))

    def file(self, path):
        if path.endswith(" (deleted)"):
            return None  # bytes of a file no name leads to any more: lost in any cut
        node = self.lookup(path)
        if node is not None and not isinstance(node, File):
            raise Failed(f"{path} is no file in the model")
        return node

    # one trace line

    def apply(self, fields, data):
        op = fields[0]
        if op == "open":
            path, flags, existed = fields[1], int(fields[2]), fields[3] == "1"
            folder, name = self.parent(path)
            if folder is None:
                return
            if name not in folder.names:
                if existed:
                    raise Failed(f"{path} existed before its open, unknown to the model")
                self.set_name(folder, name, File())
            elif flags & O_TRUNC:
                folder.names[name].data = bytearray()
        elif op == "write":
            f = self.file(fields[1])
            if f is not None:
                off, n, at = int(fields[2]), int(fields[3]), int(fields[4])
                self.put(f, off, data(at, n))
        elif op == "copy":
            src, dst = self.file(fields[1]), self.file(fields[3])
            if dst is not None:
                off, n = int(fields[4]), int(fields[5])
                if src is None:
                    raise Failed(f"a copy from {fields[1]}, outside the model, into {fields[3]}")
                start = int(fields[2])
                self.put(dst, off, bytes(src.data[start:start + n]))
        elif op == "trunc":
            f = self.file(fields[1])
            if f is not None:
                n = int(fields[2])
                f.data = f.data[:n] + bytearray(max(0, n - len(f.data)))
        elif op == "falloc":
            f = self.file(fields[1])
            if f is not None:
                mode, off, n = int(fields[2]), int(fields[3]), int(fields[4])
                if mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE):
                    end = min(off + n, len(f.data)) if mode & FALLOC_FL_KEEP_SIZE else off + n
                    self.put(f, off, bytes(max(0, end - off)))
                elif not mode & FALLOC_FL_KEEP_SIZE and off + n > len(f.data):
                    f.data.extend(bytes(off + n - len(f.data)))
        elif op == "fsync":
            node = self.lookup(fields[1]) if not fields[1].endswith(" (deleted)") else None
            self.sync_node(node)
        elif op == "sync":
            self.sync_all(self.root)
        elif op in ("rename", "link", "exchange"):
            sf, sn = self.parent(fields[1])
            df, dn = self.parent(fields[2])
            if sf is None and df is None:
                return
            if sf is None or df is None:
                raise Failed(f"{op} across the model's root: {fields[1]} -> {fields[2]}")
            node = sf.names.get(sn)
            if node is None:
                raise Failed(f"{op} of {fields[1]}, unknown to the model")
            if op == "exchange":
                other = df.names[dn]
                self.set_name(df, dn, node)
                self.set_name(sf, sn, other)
                return
            if op == "rename":
                if sf is df and sn == dn:
                    return
                self.set_name(sf, sn, None)
            self.set_name(df, dn, node)
        elif op in ("unlink", "rmdir"):
            folder, name = self.parent(fields[1])
            if folder is not None:
                if name not in folder.names:
                    raise Failed(f"{op} of {fields[1]}, unknown to the model")
                self.set_name(folder, name, None)
        elif op == "mkdir":
            folder, name = self.parent(fields[1])
            if folder is not None:
                self.set_name(folder, name, Folder())
        elif op == "xattr":
            f = self.file(fields[1])
            if f is not None:
                f.xattrs[fields[2]] = data(int(fields[4]), int(fields[3]))
        elif op == "reply":
            pass
        else:
            raise Failed(f"unknown trace line: {fields}")

    @staticmethod
    def put(f, off, chunk):
        if off > len(f.data):
            f.data.extend(bytes(off - len(f.data)))
        f.data[off:off + len(chunk)] = chunk

    @staticmethod
    def sync_node(node):
        if isinstance(node, File):
            node.synced = bytes(node.data)
            node.synced_xattrs = dict(node.xattrs)
        elif isinstance(node, Folder):
            node.synced = dict(node.names)
            node.pending = []

    def sync_all(self, folder):
        self.sync_node(folder)
        for node in folder.names.values():
            if isinstance(node, Folder):
                self.sync_all(node)
            else:
                self.sync_node(node)

    # states

    def state(self, rng=None, keep_all=False):
        """The tree a cut now can leave: {relative path: None for a folder, (bytes, id) for a
        file}. Strict without `rng`; with it, seeded choices per folder and file; with
        `keep_all`, every effect kept (what the disk holds if power stays)."""
        out = {}
        self.walk(self.root, "", rng, keep_all, out)
        return out

    def walk(self, folder, prefix, rng, keep_all, out):
        if keep_all:
            names = folder.names
        else:
            names = dict(folder.synced)
            if rng is not None and folder.pending:
                for name, node in folder.pending[:rng.randint(0, len(folder.pending))]:
                    if node is None:
                        names.pop(name, None)
                    else:
                        names[name] = node
        for name in sorted(names):
            node = names[name]
            path = prefix + name
            if isinstance(node, Folder):
                out[path] = None
                self.walk(node, path + "/", rng, keep_all, out)
            else:
                out[path] = (*self.file_bytes(node, rng, keep_all), id(node))

    @staticmethod
    def file_bytes(f, rng, keep_all):
        """(bytes, extended attributes) a cut leaves of a file. Its attributes are metadata, like
        its size: when the metadata survived and the data did not (emptied, cut short, zero-filled),
        they are the current ones."""
        now = (bytes(f.data), dict(f.xattrs))
        if keep_all or (now[0] == f.synced and f.xattrs == f.synced_xattrs):
            return now
        if rng is None:
            return f.synced, dict(f.synced_xattrs)
        kind = rng.choice(["synced", "synced", "empty", "cut", "zeros", "whole"])
        if kind == "empty":
            return b"", now[1]
        if kind == "cut":
            return bytes(f.data[:rng.randint(0, len(f.data))]), now[1]
        if kind == "zeros":
            return f.synced[:len(f.data)] + bytes(max(0, len(f.data) - len(f.synced))), now[1]
        if kind == "whole":
            return now
        return f.synced, dict(f.synced_xattrs)


def state_digest(tree):
    h = hashlib.sha256()
    for path in sorted(tree):
        entry = tree[path]
        h.update(path.encode() + b"\0")
        if entry is not None:
            h.update(hashlib.sha256(entry[0]).digest())
            h.update(repr(sorted(entry[1].items())).encode())
    return h.hexdigest()


def write_state(tree, root):
    """The tree written under root (emptied first); names of one file become hard links."""
    for p in list(root.iterdir()):
        shutil.rmtree(p) if p.is_dir() and not p.is_symlink() else p.unlink()
    first = {}
    for path in sorted(tree):
        entry = tree[path]
        target = root / path
        if entry is None:
            target.mkdir()
        elif entry[2] in first and first[entry[2]][1] == entry[:2]:
            os.link(first[entry[2]][0], target)
        else:
            target.write_bytes(entry[0])
            for name, value in entry[1].items():
                os.setxattr(target, name, value)
            first[entry[2]] = (target, entry[:2])


def read_tree(root):
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        rel = "" if rel == "." else rel + "/"
        for d in dirnames:
            out[rel + d] = None
        for f in filenames:
            path = Path(dirpath, f)
            out[rel + f] = (path.read_bytes(), {n: os.getxattr(path, n) for n in os.listxattr(path)}, None)
    return out


def compare_trees(model, real):
    problems = []
    for path in sorted(set(model) | set(real)):
        if path not in real:
            problems.append(f"{path}: in the model only")
        elif path not in model:
            problems.append(f"{path}: on disk only")
        elif (model[path] is None) != (real[path] is None):
            problems.append(f"{path}: folder in one, file in the other")
        elif model[path] is not None and model[path][0] != real[path][0]:
            problems.append(f"{path}: {len(model[path][0])} bytes in the model, {len(real[path][0])} on disk")
        elif model[path] is not None and model[path][1] != real[path][1]:
            problems.append(f"{path}: attributes {sorted(model[path][1])} in the model, {sorted(real[path][1])} on disk")
    return problems


# ---- the trace ------------------------------------------------------------------------------------


class Trace:
    def __init__(self, path):
        self.lines = [l.split("\t") for l in Path(path).read_text(errors="surrogateescape").splitlines() if l]
        self.blob = Path(str(path) + ".data").read_bytes()

    def data(self, at, n):
        return self.blob[at:at + n]


FINALIZED = re.compile(rb'"message"\s*:\s*"Upload finalizado com sucesso"')


def finalized_reply(blob):
    """(saved_path, sha256) of an "ok" finalisation reply, or None."""
    if not FINALIZED.search(blob):
        return None
    start = blob.find(b"{")
    try:
        body = json.loads(blob[start:blob.rfind(b"}") + 1])
    except ValueError:
        raise Failed(f"a finalisation reply not in one write: {blob[:200]!r}")
    return body["saved_path"], body["sha256"]


# ---- processes ------------------------------------------------------------------------------------


class Server:
    def __init__(self, binary, base, log_path, env=None):
        self.log = open(log_path, "ab")
        self.port = free_port()
        self.proc = start_serve(binary, base, self.port, self.log, TOKEN, env)
        self.url = f"http://127.0.0.1:{self.port}"
        try:
            wait_health(self.url, self.proc, f"the server (log {log_path})", limit=15, interval=0.01)
        except Failed:
            self.kill()
            raise

    def kill(self):
        kill_process(self.proc)
        self.log.close()

    def stop(self):
        if not stop_process(self.proc):
            self.log.close()
            raise Failed("the server did not stop on SIGTERM")
        self.log.close()


class Explorer:
    def __init__(self, args):
        self.bin = (Path(args.bin) / "velkaro").resolve()
        self.shim = Path(args.shim).resolve()
        self.seed = args.seed
        self.states = args.states
        self.rng = random.Random(self.seed)
        self.work = Path(tempfile.mkdtemp(prefix="velkaro-crash-")).resolve()
        self.disk = self.work / "disk"  # the model's root: only the server writes here
        self.base = self.disk / "base"
        self.logs = self.work / "logs"
        self.disk.mkdir()
        self.logs.mkdir()
        self.make_sources()
        self.failures = []

    def make_sources(self):
        src = self.work / "src"
        src.mkdir()
        sizes = {"grande.bin": 3 * MIB + 12345, "minusculo.txt": 3 * 1024}
        sizes.update({f"paralelo{i}.bin": self.rng.randrange(MIB // 4, 3 * MIB // 2) for i in range(3)})
        self.sources = {}
        for name, size in sizes.items():
            path = src / name
            path.write_bytes(self.rng.randbytes(size))
            self.sources[name] = (path, hashlib.sha256(path.read_bytes()).hexdigest())
        # One run after the other, as an operator would: a big file and a tiny one, then several
        # at once.
        self.runs = [(["grande.bin", "minusculo.txt"], 1),
                     (["paralelo0.bin", "paralelo1.bin", "paralelo2.bin"], 3)]

    def send_all(self, url, client_dir, tag):
        client_dir.mkdir(exist_ok=True)
        for i, (names, parallel) in enumerate(self.runs):
            log = self.logs / f"send-{tag}-{i}.log"
            with open(log, "wb") as out:
                try:
                    code = subprocess.run(
                        [str(self.bin), "send", "--url", url, "--chunk-mb", "1", "--parallel", str(parallel)]
                        + [str(self.sources[n][0]) for n in names],
                        cwd=client_dir, stdout=out, stderr=subprocess.STDOUT, timeout=60,
                        env=dict(os.environ, VELKARO_TOKEN=TOKEN)).returncode
                except subprocess.TimeoutExpired:
                    raise Failed(f"velkaro send did not end in 60 s (log {log})")
            if code != 0:
                tail = log.read_text(errors="replace").strip().splitlines()[-3:]
                raise Failed(f"velkaro send failed ({code}): {' / '.join(tail)}")

    def final_check(self, tree):
        """final/ holds every source exactly once, byte-identical, and nothing else."""
        filed = {}
        for path, entry in tree.items():
            if not path.startswith("base/final/") or entry is None:
                continue
            name = path.rsplit("/", 1)[1]
            if name not in self.sources:
                raise Failed(f"final/ holds {path}, no source (a second copy or a leftover?)")
            if hashlib.sha256(entry[0]).hexdigest() != self.sources[name][1]:
                raise Failed(f"{path} is not a whole copy ({len(entry[0])} bytes)")
            if name in filed:
                raise Failed(f"{name} filed twice: {filed[name]} and {path}")
            filed[name] = path
        missing = sorted(set(self.sources) - set(filed))
        if missing:
            raise Failed(f"missing from final/: {missing}")

    # -- record ------------------------------------------------------------------------------

    def record(self):
        trace = self.logs / "trace"
        server = Server(self.bin, self.base, self.logs / "serve-traced.log",
                        {"LD_PRELOAD": str(self.shim), "VELKARO_FS_TRACE": str(trace)})
        try:
            self.send_all(server.url, self.work / "client-traced", "traced")
        finally:
            server.stop()
        self.trace = Trace(trace)
        real = read_tree(self.disk)
        self.final_check(real)
        # A second start and stop of a clean store: the names a clean run leaves.
        for i in range(2):
            Server(self.bin, self.base, self.logs / "serve-clean.log").stop()
        self.clean_names = set(read_tree(self.disk))
        return real

    # -- replay ------------------------------------------------------------------------------

    def points(self):
        """Trace positions to cut after: every reply (the last write of one), then seeded
        positions between, each with the seed of its variant (None: strict)."""
        lines = self.trace.lines
        replies = [i for i, f in enumerate(lines) if f[0] == "reply"
                   and not (i + 1 < len(lines) and lines[i + 1][0] == "reply" and lines[i + 1][1] == f[1])]
        changes = [i for i, f in enumerate(lines) if f[0] != "reply"]
        chosen = [(i, None) for i in replies]
        for i in replies:
            chosen.append((i, self.rng.randrange(1 << 30)))
        while len(chosen) < 4 * self.states and changes:
            chosen.append((self.rng.choice(changes), self.rng.randrange(1 << 30)))
        return sorted(chosen, key=lambda c: (c[0], c[1] is not None, c[1] or 0))

    def replay(self, points, visit):
        """Replays the trace, calling visit(number, position, variant, model, promised) at each
        point; returns the model at the end."""
        model = Model(self.disk)
        promised = []  # (path under the disk, sha256) of every "ok" finalisation so far
        k = 0
        for i, fields in enumerate(self.trace.lines):
            model.apply(fields, self.trace.data)
            if fields[0] == "reply":
                done = finalized_reply(self.trace.data(int(fields[3]), int(fields[2])))
                if done:
                    promised.append((os.path.relpath(os.path.normpath(done[0]), self.disk), done[1]))
            while k < len(points) and points[k][0] == i:
                visit(k, i, points[k][1], model, promised)
                k += 1
        return model

    def explore(self, real):
        points = self.points()
        # First pass: which points give distinct states. The strict states at replies come first,
        # then a seeded draw of the others, up to --states.
        first = {}

        def note(k, i, variant, model, promised):
            tree = model.state(random.Random(variant) if variant is not None else None)
            first.setdefault(state_digest(tree), k)

        model = self.replay(points, note)
        problems = compare_trees(model.state(keep_all=True), real)
        if problems:
            raise Failed("the model with every effect kept differs from the real folder (a call the "
                         "shim missed?): " + "; ".join(problems[:10]))
        distinct = sorted(first.values())
        strict = [k for k in distinct if points[k][1] is None]
        others = [k for k in distinct if points[k][1] is not None]
        self.rng.shuffle(others)
        chosen = sorted((strict + others)[:self.states])
        print(f"{len(distinct)} distinct states at {len(points)} points; checking {len(chosen)}", flush=True)
        chosen_set = set(chosen)
        count = [0]

        def check(k, i, variant, model, promised):
            if k in chosen_set:
                count[0] += 1
                tree = model.state(random.Random(variant) if variant is not None else None)
                self.check_state(count[0], i, variant, tree, list(promised))

        self.replay(points, check)
        return count[0]

    def check_state(self, number, position, variant, tree, promised):
        what = f"state {number} (after trace line {position + 1}, " + (
            "strict" if variant is None else f"variant {variant}") + ")"
        problems = []
        for path, sha in promised:
            entry = tree.get(path)
            if entry is None or hashlib.sha256(entry[0]).hexdigest() != sha:
                problems.append(f"{path} answered \"ok\" before the cut but is "
                                + ("missing" if entry is None else f"damaged ({len(entry[0])} bytes)"))
        try:
            write_state(tree, self.disk)
            log = self.logs / f"serve-state{number}.log"
            server = Server(self.bin, self.base, log)
            try:
                client = self.work / f"client-state{number}"
                self.send_all(server.url, client, f"state{number}")
            finally:
                server.stop()
            shutil.rmtree(client, ignore_errors=True)
            # What the rerun left may be cleaned by the next starts: up to two restarts, only
            # when something is left (each start costs as much as a rerun).
            for restarts in range(3):
                after = read_tree(self.disk)
                self.final_check(after)
                # final/ was checked whole above (its day folders may differ across midnight).
                left = sorted(p for p in set(after) - self.clean_names if not p.startswith("base/final/"))
                if not left:
                    break
                if restarts == 2:
                    raise Failed(f"left after two restarts: {left[:8]}")
                Server(self.bin, self.base, log).stop()
        except Failed as e:
            problems.append(str(e))
        for p in problems:
            self.failures.append(p)
            print(f"FALHA {what}: {p}", flush=True)

    def summary(self):
        """Failures by kind: numbers, dates and paths of the work folder set aside."""
        kinds = {}
        for p in self.failures:
            p = p.replace(str(self.work), "")
            kind = re.sub(r"\d+", "N", re.sub(r"\[\d\d/\d\d/\d{4} [\d:]+\] ?", "", p))[:160]
            kinds[kind] = kinds.get(kind, 0) + 1
        for kind, n in sorted(kinds.items(), key=lambda kv: -kv[1]):
            print(f"{n:5d} x {kind}")

    def run(self):
        print(f"seed {self.seed}; work folder {self.work}", flush=True)
        real = self.record()
        print(f"trace: {len(self.trace.lines)} lines", flush=True)
        checked = self.explore(real)
        print(f"{checked} states checked, {len(self.failures)} failures", flush=True)
        self.summary()
        return not self.failures


# ---- the model on a known sequence ----------------------------------------------------------------


def self_test():
    """The model on a known sequence of calls: what a strict cut keeps, what keeping every
    effect gives, and the seeded variants staying within what was written."""
    root = "/r"
    blob = b"HELLOworld"
    m = Model(root)

    def run(*lines):
        for l in lines:
            m.apply(l.split("\t"), lambda at, n: blob[at:at + n])

    def expect(got, want, what):
        if got != want:
            raise Failed(f"{what}: got {got}, want {want}")

    def files(tree):
        return {p: (e[0] if e else None) for p, e in tree.items()}

    run("mkdir\t/r/d", "open\t/r/d/a.tmp\t65\t0", "write\t/r/d/a.tmp\t0\t5\t0")
    expect(files(m.state()), {}, "nothing synced: the cut leaves the root as it was")
    expect(files(m.state(keep_all=True)), {"d": None, "d/a.tmp": b"HELLO"}, "every effect kept")
    run("fsync\t/r", "fsync\t/r/d/a.tmp")
    expect(files(m.state()), {"d": None}, "the folder synced, not its names")
    run("fsync\t/r/d")
    expect(files(m.state()), {"d": None, "d/a.tmp": b"HELLO"}, "file and names synced")
    run("write\t/r/d/a.tmp\t5\t5\t5", "rename\t/r/d/a.tmp\t/r/d/a")
    expect(files(m.state()), {"d": None, "d/a.tmp": b"HELLO"}, "rename and append undone")
    run("fsync\t/r/d")
    expect(files(m.state()), {"d": None, "d/a": b"HELLO"}, "rename kept, unsynced bytes not")
    run("fsync\t/r/d/a", "link\t/r/d/a\t/r/b", "unlink\t/r/d/a", "fsync\t/r")
    expect(files(m.state()), {"b": b"HELLOworld", "d": None, "d/a": b"HELLOworld"},
           "a link synced in its folder, the unlink not in its own")
    try:
        run("copy\t/r/b\t5\t/r/d/c\t0\t5")  # into a name the model does not hold
    except Failed:
        pass
    else:
        raise Failed("a copy into a name the model does not hold was accepted")


def self_test_main():
    try:
        self_test()
    except Failed as e:
        print(f"FALHOU: {e}")
        return 1
    # Seeded variants: each file's bytes are its synced bytes, a cut of its current bytes, empty,
    # zero-filled past the synced bytes, or whole; names a prefix of the folder's changes.
    m = Model("/r")
    blob = bytes(range(200))
    for l in ["mkdir\t/r/d", "fsync\t/r", "open\t/r/d/f\t65\t0", "write\t/r/d/f\t0\t100\t0",
              "fsync\t/r/d/f", "fsync\t/r/d", "write\t/r/d/f\t100\t100\t100", "open\t/r/d/g\t65\t0",
              "rename\t/r/d/g\t/r/d/h"]:
        m.apply(l.split("\t"), lambda at, n: blob[at:at + n])
    allowed_names = [{"d", "d/f"}, {"d", "d/f", "d/g"}, {"d", "d/f", "d/h"}]
    for seed in range(200):
        tree = m.state(random.Random(seed))
        if set(tree) not in allowed_names:
            print(f"FALHOU: variant {seed} names {sorted(tree)}")
            return 1
        data = tree["d/f"][0]
        if not (data in (blob[:100], b"", blob, blob[:100] + bytes(100)) or blob.startswith(data)):
            print(f"FALHOU: variant {seed} holds {len(data)} bytes no cut can leave")
            return 1
    print("ok: the model keeps what was synced and nothing else")
    return 0


SHIM_SCRIPT = r"""
import os, sys
r = sys.argv[1]
os.mkdir(f"{r}/d")
fd = os.open(f"{r}/d/a.tmp", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
os.write(fd, b"HELLO")
os.writev(fd, [b"wor", b"ld"])
os.pwrite(fd, b"J", 0)
os.fsync(fd)
os.close(fd)
os.rename(f"{r}/d/a.tmp", f"{r}/d/a")
dfd = os.open(f"{r}/d", os.O_RDONLY)
os.fsync(dfd)
os.close(dfd)
src = os.open(f"{r}/d/a", os.O_RDONLY)
dst = os.open(f"{r}/d/b", os.O_WRONLY | os.O_CREAT, 0o644)
os.copy_file_range(src, dst, 4)
os.ftruncate(dst, 6)
os.setxattr(dst, "user.velkaro.teste", b"prova")
os.fdatasync(dst)
os.close(src)
os.close(dst)
os.link(f"{r}/d/b", f"{r}/c")
os.mkdir(f"{r}/e")
os.rmdir(f"{r}/e")
os.unlink(f"{r}/d/a")
"""


def shim_test(shim):
    """Known calls made by a real process under the shim: the model with every effect kept equals
    the folder they left, and the strict cut keeps only what they synced."""
    work = Path(tempfile.mkdtemp(prefix="velkaro-crash-model-")).resolve()
    try:
        disk = work / "disk"
        disk.mkdir()
        trace = work / "trace"
        subprocess.run([sys.executable, "-c", SHIM_SCRIPT, str(disk)], check=True, timeout=30,
                       env=dict(os.environ, LD_PRELOAD=str(shim), VELKARO_FS_TRACE=str(trace)))
        t = Trace(trace)
        m = Model(disk)
        for fields in t.lines:
            m.apply(fields, t.data)
        problems = compare_trees(m.state(keep_all=True), read_tree(disk))
        if problems:
            raise Failed("the model differs from the folder the calls left: " + "; ".join(problems))
        strict = {p: (e[0] if e else None) for p, e in m.state().items()}
        if strict != {}:
            raise Failed(f"nothing synced the root, yet the strict cut keeps {sorted(strict)}")
        m.sync_node(m.root)
        strict = {p: (e[0] if e else None) for p, e in m.state().items()}
        want = {"d": None, "d/a": b"JELLOworld", "c": b"JELL\0\0"}
        if strict != want:
            raise Failed(f"strict cut {strict}, want {want}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", help="folder with the velkaro binary")
    parser.add_argument("--shim", help="the fs_trace_shim shared library")
    parser.add_argument("--seed", type=int, default=int(os.environ.get("VELKARO_CRASH_SEED", "0")) or None)
    parser.add_argument("--states", type=int, default=100, help="distinct cut states to check")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    parser.add_argument("--self-test", action="store_true", help="check the model on a known sequence")
    args = parser.parse_args()
    if args.self_test:
        code = self_test_main()
        if code == 0 and args.shim:
            try:
                shim_test(Path(args.shim).resolve())
            except (Failed, subprocess.SubprocessError) as e:
                print(f"FALHOU: {e}")
                return 1
            print("ok: the shim records what a process does, the model replays it")
        return code
    if not args.bin or not args.shim:
        parser.error("--bin and --shim are needed")
    if args.seed is None:
        args.seed = random.SystemRandom().randrange(1, 2**31)
    explorer = Explorer(args)
    try:
        ok = explorer.run()
    except Failed as e:
        print(f"FALHOU (seed {args.seed}): {e}; logs in {explorer.work}", flush=True)
        return 1
    if not ok:
        print(f"FALHOU (seed {args.seed}): {len(explorer.failures)} failures; logs in {explorer.work}")
        return 1
    return passed_run(args.keep, explorer.work)


if __name__ == "__main__":
    sys.exit(main())
