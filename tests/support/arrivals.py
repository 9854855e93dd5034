"""What a server's base folder may hold while uploads arrive and once they all have: the checks the
fault and cluster drivers share."""

from processes import Failed, sha256_file


class Source:
    """A file the driver sends: its path, name, size and digest."""

    def __init__(self, path):
        self.path = path
        self.name = path.name
        self.size = path.stat().st_size
        self.sha = sha256_file(path)


def check_final(base, sources, complete):
    """final/ holds only whole copies of sources (each with name, size and sha), each at most
    once; when `complete`, every source exactly once and nothing hidden beside them."""
    names = {s.name: s for s in sources}
    seen = {}
    final = base / "final"
    for p in (final.rglob("*") if final.exists() else []):
        if p.is_dir():
            continue
        if p.name.startswith("."):
            if complete:
                raise Failed(f"hidden leftover in final/: {p}")
            continue
        source = names.get(p.name)
        if source is None:
            raise Failed(f"final/ holds a file that is no source (a second copy?): {p}")
        if p.stat().st_size != source.size or sha256_file(p) != source.sha:
            raise Failed(f"final/ holds a partial or wrong copy: {p} ({p.stat().st_size} bytes)")
        if p.name in seen:
            raise Failed(f"{p.name} filed twice: {seen[p.name]} and {p}")
        seen[p.name] = p
    missing = sorted(set(names) - set(seen))
    if complete and missing:
        raise Failed(f"missing from final/: {missing}")


def check_temp_clean(base):
    """temp/ holds nothing but the records of finished uploads."""
    for p in (base / "temp").iterdir():
        if p.name == ".finalizados":
            stray = [r.name for r in p.iterdir() if r.name.startswith(".")]
            if stray:
                raise Failed(f"leftover record files: {stray}")
            continue
        raise Failed(f"leftover under temp/: {p.name}")
