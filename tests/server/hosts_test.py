"""The score service across machines: PostgreSQL, two HTTP processes and
three workers each on a host of its own (network namespaces on a bridge of
the test's own, in a namespace of its own; the third worker's line goes
through vde_switch and wirefilter, 50 ms each way), the test's requests from
a client host beside them. Links are cut with nftables in the bridge's
namespace (frames dropped: no reset, no error, as a partition is).

  - a worker cut off while it holds a run: the run is taken over by another
    once its lease runs out and verified once; the cut worker's late verdict
    is refused when the line is back, and logged as refused;
  - runs submitted through both HTTP hosts while a worker is cut off and
    healed: every acknowledged run verified exactly once;
  - an HTTP host cut off from the database: its pages and /api/ answered,
    and its board as it was before the cut (from its memory), /healthz and
    a submission 503 within seconds; whole again after the heal;
  - the rate limit of one address across both HTTP hosts.

Needs root (namespaces, nftables, the users the services run as); prints
one line and exits 77 (skipped) where namespaces cannot be made. The
services run as the unprivileged user nobody, PostgreSQL as meldra-test.

Usage: hosts_test.py SCORES_BINARY REPOSITORY"""

import ctypes
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service import Client  # noqa: E402

SKIP = 77
# How long anything may take before the test gives up: only to catch a
# hang, with ten times the room that a busy machine needs.
PATIENCE = 120
PG_BIN = "/usr/lib/postgresql/15/bin"
PG_USER = "meldra-test"
RUNS = 30          # the exactly-once workload, through both HTTP hosts
RATE_LIMIT = 5     # the HTTP hosts' limit per address and minute
CLIENTS = 12       # the client's addresses for the workload, so that none reaches the limit


def log(*args):
    print(*args, flush=True)


def run(*cmd, check=True, input=None):
    return subprocess.run(list(cmd), check=check, capture_output=True, text=True, input=input)


def wait_until(what, ready, limit=PATIENCE, every=0.05):
    """Waits for `ready()` to be true (bounded in time and count); returns
    the seconds it took."""
    start = time.monotonic()
    for _ in range(int(limit / every) + 1):
        if ready():
            return time.monotonic() - start
        time.sleep(every)
    raise AssertionError(f"{what}: not after {limit} s")


def a_run(n, games=1):
    lines = ["# Meldra-Tarvok 1.8 run file, recorded 2026-12-17 07:00:00 UTC, scale 1",
             f"# hosts test run {n}"]
    for _ in range(games - 1):
        lines += ["wait 30000", "click btnlose"]
    lines.append("wait 30000")
    return ("\n".join(lines) + "\n").encode()


class Hosts:
    """The namespaces, the bridge and the processes; close() removes all."""

    def __init__(self, folder):
        self.folder = folder
        self.tag = "mt" + "".join(random.choice("0123456789abcdef") for _ in range(6))
        self.net = f"10.233.{random.randint(1, 250)}"
        self.namespaces = []
        self.processes = []     # (name, Popen), stopped at the end
        self.vde_pids = []
        self.client_ns_fd = None

    def ns(self, host):
        return f"{self.tag}-{host}"

    def address(self, host):
        return {"pg": f"{self.net}.10", "h1": f"{self.net}.21", "h2": f"{self.net}.22",
                "w1": f"{self.net}.31", "w2": f"{self.net}.32", "w3": f"{self.net}.33",
                "cl": f"{self.net}.50"}[host]

    def add_namespace(self, host):
        run("ip", "netns", "add", self.ns(host))
        self.namespaces.append(self.ns(host))
        run("ip", "-n", self.ns(host), "link", "set", "lo", "up")

    def build(self):
        self.add_namespace("sw")
        sw = self.ns("sw")
        run("ip", "-n", sw, "link", "add", "br0", "type", "bridge")
        run("ip", "-n", sw, "link", "set", "br0", "up")
        for host in ("pg", "h1", "h2", "w1", "w2", "w3", "cl"):
            self.add_namespace(host)
            if host == "w3":
                self.slow_line(host)
            else:
                run("ip", "link", "add", "name", "eth0", "netns", self.ns(host), "type", "veth",
                    "peer", "name", "p" + host, "netns", sw)
            run("ip", "-n", sw, "link", "set", "p" + host, "master", "br0")
            run("ip", "-n", sw, "link", "set", "p" + host, "up")
            run("ip", "-n", self.ns(host), "addr", "add", self.address(host) + "/24", "dev", "eth0")
            run("ip", "-n", self.ns(host), "link", "set", "eth0", "up")
        # The client host has many addresses: .100 for single requests,
        # .101 on one for each of the workload's clients, .200 for the
        # rate limit's test.
        for i in list(range(100, 101 + CLIENTS)) + [200]:
            run("ip", "-n", self.ns("cl"), "addr", "add", f"{self.net}.{i}/24", "dev", "eth0")
        # The cuts: a table of the bridge, its set of dropped pairs.
        run("ip", "netns", "exec", sw, "nft", "-f", "-", input=f"""
table bridge meldra_cut {{
  set pairs {{ type ipv4_addr . ipv4_addr; }}
  chain forward {{
    type filter hook forward priority 0; policy accept;
    ip saddr . ip daddr @pairs drop
  }}
}}
""")

    def slow_line(self, host):
        """The host's eth0 and the bridge's p<host> are taps of two
        vde_switches, joined by a wirefilter that delays each frame."""
        a = os.path.join(self.folder, host + "-a.ctl")
        b = os.path.join(self.folder, host + "-b.ctl")
        for where, ctl, tap in ((self.ns(host), a, "eth0"), (self.ns("sw"), b, "p" + host)):
            pidfile = ctl + ".pid"
            run("ip", "netns", "exec", where, "vde_switch", "--daemon", "--sock", ctl, "--tap", tap,
                "--pidfile", pidfile)
            self.vde_pids.append(pidfile)
        pidfile = os.path.join(self.folder, host + "-wirefilter.pid")
        run("wirefilter", "-v", f"{a}:{b}", "-d", "50", "--daemon", "--pidfile", pidfile)
        self.vde_pids.append(pidfile)

    def cut(self, a, b, cut=True):
        """Drops every frame between hosts `a` and `b` (or lets them pass again)."""
        elements = f"{self.address(a)} . {self.address(b)}, {self.address(b)} . {self.address(a)}"
        run("ip", "netns", "exec", self.ns("sw"), "nft",
            "add" if cut else "delete", "element", "bridge", "meldra_cut", "pairs",
            "{ " + elements + " }")

    def start(self, name, host, argv, user=("nobody", "nogroup")):
        """A process on `host` as `user`, its standard error in a file."""
        out = open(os.path.join(self.folder, name + ".log"), "wb")
        uid = run("id", "-u", user[0]).stdout.strip()
        gid = run("getent", "group", user[1]).stdout.split(":")[2]
        p = subprocess.Popen(["ip", "netns", "exec", self.ns(host), "setpriv", f"--reuid={uid}",
                              f"--regid={gid}", "--clear-groups", "--"] + argv,
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=out)
        out.close()
        self.processes.append((name, p))
        return p

    def log_of(self, name):
        with open(os.path.join(self.folder, name + ".log"), "rb") as f:
            records = []
            for line in f.read().decode("utf-8", "replace").splitlines():
                try:
                    records.append(json.loads(line))
                except ValueError:
                    pass
            return records

    def print_logs(self, last=60):
        """The end of each process's log, for a failure's reader."""
        for name, _ in self.processes:
            try:
                with open(os.path.join(self.folder, name + ".log"), "rb") as f:
                    lines = f.read().decode("utf-8", "replace").splitlines()
            except OSError:
                continue
            log(f"--- {name}'s log, its last {min(last, len(lines))} of {len(lines)} lines")
            for line in lines[-last:]:
                log(line)

    def enter_client(self):
        """This thread (and those it starts) on the client host."""
        libc = ctypes.CDLL(None, use_errno=True)
        fd = os.open(f"/run/netns/{self.ns('cl')}", os.O_RDONLY)
        if libc.setns(fd, 0x40000000) != 0:  # CLONE_NEWNET
            raise OSError(ctypes.get_errno(), "setns")
        self.client_ns_fd = fd

    def close(self):
        for name, p in reversed(self.processes):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for name, p in reversed(self.processes):
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        for pidfile in self.vde_pids:
            try:
                with open(pidfile) as f:
                    os.kill(int(f.read().strip()), signal.SIGTERM)
            except (OSError, ValueError):
                pass
        for ns in reversed(self.namespaces):
            run("ip", "netns", "del", ns, check=False)


def main():
    binary, repo = sys.argv[1:3]
    if os.geteuid() != 0:
        log("SKIP: the hosts test needs root (network namespaces, nftables)")
        return SKIP
    probe = "mtprobe" + str(os.getpid())
    # Made and entered: in a chroot `ip netns add` may succeed while the
    # namespace it names cannot be entered.
    made = subprocess.run(["ip", "netns", "add", probe], capture_output=True).returncode == 0
    entered = made and subprocess.run(["ip", "-n", probe, "link", "set", "lo", "up"],
                                      capture_output=True).returncode == 0
    if made:
        subprocess.run(["ip", "netns", "del", probe], capture_output=True)
    if not entered:
        log("SKIP: network namespaces cannot be made and entered here")
        return SKIP
    for tool in ("nft", "vde_switch", "wirefilter", "setpriv", PG_BIN + "/postgres"):
        if not shutil.which(tool):
            log(f"FAIL: {tool} is missing (scripts/setup.sh installs the test packages)")
            return 1

    # A folder every user can read: the program and the game's data are
    # copied there, since the build may be where nobody may enter.
    folder = tempfile.mkdtemp(prefix="meldra-hosts-")
    os.chmod(folder, 0o755)
    shutil.copy(binary, os.path.join(folder, "meldra-tarvok-scores"))
    data = os.path.join(folder, "data")
    for sub in ("images", "media"):
        shutil.copytree(os.path.join(repo, sub), os.path.join(data, sub))
    program = os.path.join(folder, "meldra-tarvok-scores")
    # The sanitizer build's leak suppressions likewise.
    options = os.environ.get("LSAN_OPTIONS", "")
    for part in options.split(":"):
        if part.startswith("suppressions="):
            copy = os.path.join(folder, "lsan.supp")
            shutil.copy(part.split("=", 1)[1], copy)
            os.environ["LSAN_OPTIONS"] = options.replace(part, "suppressions=" + copy)

    # SIGTERM (CTest's timeout) ends the test through its clean-up too.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped by SIGTERM"))
    hosts = Hosts(folder)
    try:
        hosts.build()
        return scenario(hosts, program, data, folder)
    except BaseException:
        hosts.print_logs()
        raise
    finally:
        hosts.close()
        shutil.rmtree(folder, ignore_errors=True)


def scenario(hosts, program, data, folder):
    # --- PostgreSQL on its host, as its own user. ---
    if run("id", "-u", PG_USER, check=False).returncode != 0:
        run("useradd", "--system", "--no-create-home", "--home-dir", "/nonexistent",
            "--shell", "/usr/sbin/nologin", PG_USER)
    pgdata = os.path.join(folder, "pg")
    os.mkdir(pgdata)
    shutil.chown(pgdata, PG_USER)
    run("runuser", "-u", PG_USER, "--", PG_BIN + "/initdb", "-D", pgdata + "/data", "-U", "meldra",
        "-A", "trust", "-E", "UTF8", "--locale=C", "--no-sync")
    with open(pgdata + "/data/postgresql.conf", "a") as f:
        f.write(f"listen_addresses = '{hosts.address('pg')}'\nport = 5432\n"
                "unix_socket_directories = ''\nfsync = off\nsynchronous_commit = off\n")
    with open(pgdata + "/data/pg_hba.conf", "a") as f:
        f.write(f"host all all {hosts.net}.0/24 trust\n")
    hosts.start("postgres", "pg", [PG_BIN + "/postgres", "-D", pgdata + "/data"],
                user=(PG_USER, run("id", "-gn", PG_USER).stdout.strip()))
    hosts.enter_client()
    cluster = f"postgresql://meldra@{hosts.address('pg')}:5432"

    def psql(sql, db="meldra"):
        out = run("psql", "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", f"{cluster}/{db}", "-c", sql)
        return [line.split("|") for line in out.stdout.splitlines() if line]

    wait_until("PostgreSQL answering",
               lambda: run("psql", "-X", "-At", f"{cluster}/postgres", "-c", "SELECT 1",
                           check=False).returncode == 0)
    psql("CREATE DATABASE meldra", db="postgres")
    database = f"{cluster}/meldra"

    # --- The two HTTP hosts (they verify nothing) and the first worker. ---
    for h in ("h1", "h2"):
        hosts.start(h, h, [program, "--listen", f"{hosts.address(h)}:8800", "--database", database,
                           "--workers", "0", "--rate-limit", str(RATE_LIMIT)])
    web = {h: Client(8800, hosts.address(h)) for h in ("h1", "h2")}
    for h in ("h1", "h2"):
        wait_until(f"{h} serving", lambda h=h: _answers(web[h], "/healthz") == 200)

    worker_user = ("nobody", "nogroup")
    # The workers replay as the unprivileged user they run as at a host:
    # a verifier that cannot replay so is a fault, never hidden by root.
    assert _replays_as(program, data, "nobody"), \
        "a verifier started by an unprivileged user replays nothing"

    def worker(name):
        return hosts.start(name, name, [program, "--worker", "--database", database, "--data", data,
                                        "--workers", "1", "--lease-seconds", "3"], user=worker_user)

    def status_of(run_id):
        rows = psql(f"SELECT status, verifications, verified_by, coalesce(lease_owner, '') "
                    f"FROM runs WHERE id = '{run_id}'")
        return rows[0] if rows else None

    # --- A worker cut off while it holds a run. ---
    w1 = worker("w1")
    status, _, answer = web["h1"].submit(a_run(0), "Erst", source=f"{hosts.net}.100")
    assert status == 202, (status, answer)
    wait_until("the first run verified by w1", lambda: status_of(answer["id"])[0] != "queued")
    # Its verifier process stopped, w1 holds the next run it takes while
    # it renews its lease; then its line goes dead.
    verifier = _children(w1.pid)
    assert len(verifier) == 1, verifier
    os.kill(verifier[0], signal.SIGSTOP)
    status, _, held = web["h1"].submit(a_run(1), "Gehalten", source=f"{hosts.net}.100")
    assert status == 202, (status, held)
    wait_until("w1 holding the run", lambda: status_of(held["id"])[3].endswith(f":{w1.pid}/0"))
    hosts.cut("w1", "pg")
    cut_at = time.monotonic()
    worker("w2")
    worker("w3")
    wait_until("the held run taken over and verified", lambda: status_of(held["id"])[0] != "queued")
    row = status_of(held["id"])
    assert row[1] == "1" and not row[2].endswith(f":{w1.pid}/0"), row
    log(f"the cut worker's run verified by {row[2]} {time.monotonic() - cut_at:.1f} s after the cut "
        f"(lease 3 s)")
    hosts.cut("w1", "pg", cut=False)
    healed_at = time.monotonic()
    os.kill(verifier[0], signal.SIGCONT)
    wait_until("w1's late verdict refused",
               lambda: any(r.get("event") == "refused" and r.get("id") == held["id"]
                           for r in hosts.log_of("w1")))
    refused = [r for r in hosts.log_of("w1") if r.get("event") == "refused"]
    assert refused[0]["reason"] == "lease_lost", refused
    assert not any(r.get("event") == "verified" and r.get("id") == held["id"]
                   for r in hosts.log_of("w1")), "w1 logged its refused verdict as verified"
    log(f"w1's late verdict refused ({refused[0]['reason']}) "
        f"{time.monotonic() - healed_at:.1f} s after the heal")
    assert status_of(held["id"])[1] == "1", status_of(held["id"])

    # --- Runs through both HTTP hosts while w2 is cut off and healed. ---
    acknowledged = set()
    for n in range(RUNS):
        if n == RUNS // 3:
            hosts.cut("w2", "pg")
        if n == 2 * RUNS // 3:
            hosts.cut("w2", "pg", cut=False)
        h = ("h1", "h2")[n % 2]
        status, _, answer = web[h].submit(a_run(100 + n, games=1 + n % 4), f"L{n}",
                                          source=f"{hosts.net}.{101 + n % CLIENTS}")
        assert status == 202, (n, h, status, answer)
        acknowledged.add(answer["id"])
    wait_until("every run verified",
               lambda: psql("SELECT count(*) FROM runs WHERE status = 'queued'")[0][0] == "0")
    rows = psql("SELECT id, status, verifications, split_part(verified_by, ':', 2), reason FROM runs")
    by_id = {r[0]: r for r in rows}
    assert acknowledged <= set(by_id), acknowledged - set(by_id)
    bad = [r for r in rows if r[1] != "verified" or r[2] != "1"]
    assert not bad, bad
    pids = {str(p.pid) + "/0": name for name, p in hosts.processes}
    share = {}
    for r in rows:
        share[pids.get(r[3], r[3])] = share.get(pids.get(r[3], r[3]), 0) + 1
    log(f"{len(rows)} runs, each verified once: {share} (w3 on the slow line)")

    # --- An HTTP host cut off from the database. ---
    # Its board, read before the cut once it has taken every verdict the
    # workers stored, is in its memory: answered as it was.
    status, _, board = web["h2"].board_after_others()
    assert status == 200 and board["entries"], (status, board)
    hosts.cut("h2", "pg")
    start = time.monotonic()
    assert _answers(web["h2"], "/api/") == 200
    assert _answers(web["h2"], "/bestenliste") == 200
    pages = time.monotonic() - start
    start = time.monotonic()
    health = _answers(web["h2"], "/healthz")
    health_s = time.monotonic() - start
    start = time.monotonic()
    status, _, _ = web["h2"].submit(a_run(900), "Cut", source=f"{hosts.net}.100")
    submit_s = time.monotonic() - start
    assert (health, status) == (503, 503), (health, status)
    assert health_s < 60 and submit_s < 60, (health_s, submit_s)
    assert _answers(web["h1"], "/healthz") == 200, "the other HTTP host was held up"
    # With its database threads waiting on the cut line, the board too.
    status, _, held = web["h2"].json("GET", "/api/board?list=all")
    assert (status, held) == (200, board), (status, held)
    log(f"h2 cut off: its pages answered in {pages:.2f} s, its board as before, /healthz 503 after {health_s:.1f} s, "
        f"a submission 503 after {submit_s:.1f} s")
    hosts.cut("h2", "pg", cut=False)
    back = wait_until("h2 whole again", lambda: _answers(web["h2"], "/healthz") == 200)
    log(f"h2 whole again {back:.1f} s after the heal")
    status, _, answer = web["h2"].submit(a_run(901), "Heil", source=f"{hosts.net}.100")
    assert status == 202, (status, answer)

    # --- One address's limit across both HTTP hosts. ---
    source = f"{hosts.net}.200"
    statuses = [web[("h1", "h2")[n % 2]].submit(a_run(1000 + n), "R", source=source)[0]
                for n in range(RATE_LIMIT)]
    over = [web[h].submit(a_run(1100 + i), "R", source=source)[0] for i, h in enumerate(("h1", "h2"))]
    assert statuses == [202] * RATE_LIMIT and over == [429, 429], (statuses, over)
    log(f"the limit of {RATE_LIMIT} a minute held across both HTTP hosts: {statuses} then {over}")
    log("the hosts test passed")
    return 0


def _replays_as(program, data, user):
    """Whether the verifier, started by `user`, replays a short run to its end."""
    body = a_run(0)
    p = subprocess.run(["setpriv", "--reuid=" + run("id", "-u", user).stdout.strip(),
                        "--regid=" + run("id", "-g", user).stdout.strip(), "--clear-groups", "--",
                        program, "--verifier", "--data", data],
                       input=str(len(body)).encode() + b"\n" + body, capture_output=True,
                       timeout=PATIENCE)
    try:
        return json.loads(p.stdout.decode().splitlines()[0])["counts"] is True
    except (IndexError, ValueError, KeyError):
        return False


def _answers(web, path):
    try:
        return web.request("GET", path)[0]
    except OSError:
        return None


def _children(pid):
    """The processes whose parent is `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                if int(fields[1]) == pid:
                    found.append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    return found


if __name__ == "__main__":
    sys.exit(main())
