"""The score service's benchmark (bash bench/scores.sh runs it): how many
runs a second the service verifies end to end, against the bare replay of
the same runs on the same two cores, and how fast its board answers
meanwhile, with SQLite and with PostgreSQL. Prints figures, asserts on
nothing but that every run was verified.

In order: the runs are made (bench/replay_rate.cpp, a fixed seed); the
simulator replays each once, two at a time, for reference; then the bare
in-process replay (two processes) alternates with the passes of the
service: SQLite with the board read in a loop, SQLite with nobody reading
it, the same two with PostgreSQL, each pass held against the bare rates
measured right before and after it. Every pass also counts the CPU time of
each process it involves, which the others on the machine hardly change.

Each pass begins once the service has verified a few other runs (a
warm-up: its verifiers started, its connections to the database open),
as a board that has run a while has them; --cold leaves it out.

Usage: scores_bench.py BUILD REPOSITORY OUT [--runs N] [--seed S]
           [--clients N] [--readers N] [--postgres-port P] [--cold]

  BUILD       the build folder (server/meldra-tarvok-scores, meldra-tarvok-sim,
              bench/meldra-bench-replay)
  REPOSITORY  the game's data (images/, media/) and tests/server/postgres.sh
  OUT         a folder for the runs, the databases and the logs

The service listens on a port of MELDRA_BENCH_PORTS (8850-8899 unless
set); PostgreSQL on --postgres-port (55440), started and stopped here."""

import argparse
import datetime
import http.client
import json
import multiprocessing
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from urllib.parse import quote

PORTS = os.environ.get("MELDRA_BENCH_PORTS", "8850-8899")
PATIENCE = 600  # seconds anything may take before the bench gives up


def log(*words):
    print(*words, file=sys.stderr, flush=True)


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def pct(values, p):
    if not values:
        return float("nan")
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100 * (len(v) - 1))))]


# --- CPU time, per process, from /proc ---------------------------------------

TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User and system time of a running process (all its threads)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICK
    except (FileNotFoundError, ProcessLookupError):
        return 0.0


def written(pid):
    """Bytes a process has had written to its files (all its threads):
    the store's pages and its log."""
    try:
        with open(f"/proc/{pid}/io") as f:
            for line in f:
                if line.startswith("write_bytes:"):
                    return int(line.split()[1])
    except (FileNotFoundError, ProcessLookupError, PermissionError):
        pass
    return 0


def children(pid):
    """The processes started by any thread of `pid` (the verifiers are
    started by the pool's threads)."""
    out = []
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except FileNotFoundError:
        return out
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                out += [int(p) for p in f.read().split()]
        except FileNotFoundError:
            pass
    return out


def descendants(pid):
    out = []
    for c in children(pid):
        out.append(c)
        out += descendants(c)
    return out


def machine_busy():
    """(busy, total) jiffies of the whole machine, for what others used."""
    with open("/proc/stat") as f:
        v = [int(x) for x in f.readline().split()[1:]]
    idle = v[3] + v[4]
    return sum(v) - idle, sum(v)


# --- the runs ----------------------------------------------------------------

def make_runs(build, repo, out, count, seed):
    folder = os.path.join(out, "runs")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    subprocess.run([os.path.join(build, "bench", "meldra-bench-replay"), "make", folder,
                    str(count), str(seed)], cwd=repo, check=True)
    files = sorted(os.path.join(folder, f) for f in os.listdir(folder))
    # The final state each file names is the one the simulator reaches
    # (a few checked here; the verifiers check every one).
    sim = os.path.join(build, "meldra-tarvok-sim")
    for path in random.Random(seed).sample(files, min(5, len(files))):
        with open(path, "rb") as f:
            body = f.read()
        claimed = re.search(rb"^# final state (.*)$", body, re.M).group(1)
        dump = subprocess.run([sim, "-"], input=body + b"dump\n", cwd=repo, check=True,
                              capture_output=True).stdout.splitlines()[0]
        if json.loads(dump) != json.loads(claimed):
            raise SystemExit(f"{path}: the simulator does not reach the final state it names")
    return files


def describe_runs(files):
    sizes, lengths, inputs, clicks = [], [], [], []
    for path in files:
        with open(path, "rb") as f:
            body = f.read()
        sizes.append(len(body))
        lengths.append(sum(int(m) for m in re.findall(rb"^wait (\d+)$", body, re.M)) / 1000)
        inputs.append(len(re.findall(rb"^(?:keydown|keyup|click) ", body, re.M)))
        clicks.append(len(re.findall(rb"^click btnlose$", body, re.M)))
    return {
        "runs": len(files),
        "bytes_mean": statistics.mean(sizes),
        "game_s_mean": statistics.mean(lengths),
        "game_s_min": min(lengths),
        "game_s_max": max(lengths),
        "game_s_total": sum(lengths),
        "inputs_mean": statistics.mean(inputs),
        "new_games_mean": statistics.mean(clicks),
    }


# --- the bare replay ---------------------------------------------------------

def bare_in_process(build, repo, files, processes=2):
    """runs::ReplayOutcome in `processes` processes, each every n-th run."""
    tool = os.path.join(build, "bench", "meldra-bench-replay")
    busy0 = machine_busy()
    t0 = time.monotonic()
    procs = [subprocess.Popen([tool, "rate", "--part", f"{i}/{processes}"] + files, cwd=repo,
                              stdout=subprocess.PIPE) for i in range(processes)]
    results = []
    for p in procs:
        out, _ = p.communicate(timeout=PATIENCE)
        if p.returncode != 0:
            raise SystemExit("meldra-bench-replay rate failed")
        results.append(json.loads(out))
    wall = time.monotonic() - t0
    busy1 = machine_busy()
    seconds = max(r["seconds"] for r in results)
    cpu = sum(r["cpu_seconds"] for r in results)
    return {
        "runs": sum(r["runs"] for r in results),
        "seconds": seconds,
        "runs_per_s": sum(r["runs"] for r in results) / seconds,
        "cpu_seconds": cpu,
        "cpu_ms_per_run": 1000 * cpu / len(files),
        "runs_per_cpu_s": len(files) / cpu,
        "machine_busy": (busy1[0] - busy0[0]) / max(1, busy1[1] - busy0[1]),
        "wall": wall,
    }


def bare_simulator(build, repo, files, parallel=2):
    """meldra-tarvok-sim FILE once per run, `parallel` at a time."""
    sim = os.path.join(build, "meldra-tarvok-sim")
    pending = list(files)
    running = []
    cpu = 0.0
    t0 = time.monotonic()
    while pending or running:
        while pending and len(running) < parallel:
            running.append(subprocess.Popen([sim, pending.pop(0)], cwd=repo,
                                            stdout=subprocess.DEVNULL))
        pid, status, usage = os.wait4(-1, 0)
        for p in running:
            if p.pid == pid:
                running.remove(p)
                p.returncode = os.waitstatus_to_exitcode(status)
                if p.returncode != 0:
                    raise SystemExit(f"meldra-tarvok-sim failed: {p.args}")
                cpu += usage.ru_utime + usage.ru_stime
    seconds = time.monotonic() - t0
    return {"runs": len(files), "seconds": seconds, "runs_per_s": len(files) / seconds,
            "cpu_ms_per_run": 1000 * cpu / len(files)}


# --- the service ---------------------------------------------------------------

class Service:
    """meldra-tarvok-scores on a free port of PORTS, its log in a file."""

    def __init__(self, binary, repo, database, log_path, workers, rate_limit):
        lo, hi = (int(p) for p in PORTS.split("-"))
        for port in range(lo, hi + 1):
            with open(log_path, "wb") as err:
                self.process = subprocess.Popen(
                    [binary, "--listen", f"127.0.0.1:{port}", "--database", database,
                     "--data", repo, "--workers", str(workers), "--rate-limit", str(rate_limit),
                     # every run comes from 127.0.0.1: no cap of its queued runs
                     "--queued-per-address", "0"],
                    stdout=subprocess.DEVNULL, stderr=err)
            self.port, self.log_path = port, log_path
            deadline = time.monotonic() + PATIENCE
            while time.monotonic() < deadline:
                text = open(log_path, errors="replace").read()
                if '"listening"' in text:
                    return
                if self.process.poll() is not None:
                    break
                time.sleep(0.02)
            self.process.wait(timeout=PATIENCE)
            if "in use" not in open(log_path, errors="replace").read():
                raise SystemExit("the service did not start:\n" + open(log_path).read())
        raise SystemExit(f"no free port in {PORTS}")

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    def metrics(self, conn):
        conn.request("GET", "/metrics")
        r = conn.getresponse()
        data = r.read()
        samples = {}
        for line in data.decode().splitlines():
            if line and not line.startswith("#"):
                key, value = line.rsplit(" ", 1)
                samples[key] = float(value)
        return samples

    def records(self):
        out = []
        for line in open(self.log_path, errors="replace"):
            try:
                out.append(json.loads(line))
            except ValueError:
                pass
        return out


def connect(port):
    return http.client.HTTPConnection("127.0.0.1", port, timeout=PATIENCE)


def board_reader(port, go, stop, results):
    """Reads the board in a loop until `stop`; sends (start, seconds) pairs."""
    conn = connect(port)
    samples = []
    go.wait()
    while not stop.is_set():
        t0 = time.time()
        p0 = time.perf_counter()
        try:
            conn.request("GET", "/api/board?list=all")
            r = conn.getresponse()
            r.read()
            status = r.status
        except (OSError, http.client.HTTPException):
            conn.close()
            conn = connect(port)
            status = 0
        samples.append((t0, time.perf_counter() - p0, status))
    results.put(samples)


def submitter(port, bodies, begin, results):
    """Submits `bodies` once `begin` is set; sends (ids, errors, CPU seconds)."""
    out, errors = [], []
    conn = connect(port)
    begin.wait()
    cpu0 = time.process_time()
    submit_runs(conn, port, bodies, out, errors)
    results.put((out, errors, time.process_time() - cpu0))


def submit_runs(conn, port, bodies, out, errors):
    for n, body in bodies:
        path = "/api/runs?name=" + quote(f"Bench{n % 1000:03d}", safe="")
        for attempt in range(3):
            try:
                conn.request("POST", path, body=body,
                             headers={"Content-Type": "text/plain; charset=utf-8"})
                r = conn.getresponse()
                answer = r.read()
                break
            except (OSError, http.client.HTTPException):
                conn.close()
                conn = connect(port)
        else:
            errors.append(f"run {n}: no answer")
            continue
        if r.status not in (200, 201, 202):
            errors.append(f"run {n}: {r.status} {answer[:200]!r}")
            continue
        out.append(json.loads(answer)["id"])


def iso_seconds(text):
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc).timestamp()


def end_to_end(name, binary, repo, database, out, files, clients, readers, postmaster=None,
               workers=2, warm=()):
    """Every run submitted by `clients` processes as fast as the service
    answers (as threads of this one they shared one core, Python's lock),
    `readers` processes reading the board meanwhile, `workers` verifiers;
    from the first submission to the last run stored as verified.

    The runs of `warm` are verified first, outside the pass: a board that
    has run for a while has its verifiers started and its connections to
    the database open, as the bare replay has its files read before its
    clock starts. What a cold start costs is the pass with `warm` empty."""
    bodies = []
    for n, path in enumerate(files):
        with open(path, "rb") as f:
            bodies.append((n, f.read()))
    log_path = os.path.join(out, f"service-{name}.log")
    service = Service(binary, repo, database, log_path, workers=workers, rate_limit=0)
    try:
        if warm:
            warm_up(service, warm)
        ctx = multiprocessing.get_context("fork")
        go, stop = ctx.Event(), ctx.Event()
        results = ctx.Queue()
        reader_procs = [ctx.Process(target=board_reader, args=(service.port, go, stop, results))
                        for _ in range(readers)]
        for p in reader_procs:
            p.start()

        ids, errors = [], []
        shares = [bodies[i::clients] for i in range(clients)]
        begin, submitted = ctx.Event(), ctx.Queue()
        submitters = [ctx.Process(target=submitter, args=(service.port, s, begin, submitted))
                      for s in shares]
        for p in submitters:
            p.start()
        watch = connect(service.port)

        # Runs the database held before (the --stored pass) do not count.
        m = service.metrics(watch)
        before = (m.get('meldra_scores_runs{status="verified"}', 0) +
                  m.get('meldra_scores_runs{status="rejected"}', 0))
        before_verified = m.get('meldra_scores_runs{status="verified"}', 0)
        pids = [service.process.pid]
        cpu0 = {}
        db0 = postgres_cpu(postmaster) if postmaster else {}
        written0 = written(service.process.pid)
        db_written0 = postgres_written(postmaster) if postmaster else {}
        busy0 = machine_busy()
        own0 = time.process_time()
        go.set()
        time.sleep(0.2)  # the readers read an empty board for a moment first
        t_first = time.time()
        begin.set()
        max_queue, polls = 0, 0
        deadline = time.monotonic() + PATIENCE
        while True:
            m = service.metrics(watch)
            polls += 1
            # The verifiers are the service's children, started on demand.
            for pid in [service.process.pid] + descendants(service.process.pid):
                if pid not in cpu0:
                    cpu0[pid] = 0.0 if pid != service.process.pid else cpu_seconds(pid)
                    if pid not in pids:
                        pids.append(pid)
            max_queue = max(max_queue, m.get("meldra_scores_queue_depth", 0))
            done = (m.get('meldra_scores_runs{status="verified"}', 0) +
                    m.get('meldra_scores_runs{status="rejected"}', 0)) - before
            cpu_now = {pid: cpu_seconds(pid) for pid in pids}
            db_now = postgres_cpu(postmaster) if postmaster else {}
            if done >= len(bodies):
                t_seen = time.time()
                service_written = written(service.process.pid) - written0
                database_written = sum(v - db_written0.get(pid, 0)
                                       for pid, v in (postgres_written(postmaster) if postmaster
                                                      else {}).items())
                break
            if time.monotonic() > deadline:
                raise SystemExit(f"{name}: only {done} of {len(bodies)} runs done after "
                                 f"{PATIENCE} s")
            time.sleep(0.1)
        busy1 = machine_busy()
        own_cpu = time.process_time() - own0
        readers_cpu = sum(cpu_seconds(p.pid) for p in reader_procs)
        stop.set()
        for _ in submitters:
            more_ids, more_errors, cpu = submitted.get(timeout=PATIENCE)
            ids += more_ids
            errors += more_errors
            own_cpu += cpu
        for p in submitters:
            p.join()
        samples = []
        for _ in reader_procs:
            samples += results.get(timeout=PATIENCE)
        for p in reader_procs:
            p.join()
        verified = m.get('meldra_scores_runs{status="verified"}', 0) - before_verified
        if errors or verified != len(bodies) or len(set(ids)) != len(bodies):
            raise SystemExit(f"{name}: {len(errors)} errors ({errors[:3]}), {verified:.0f} of "
                             f"{len(bodies)} verified, {len(set(ids))} ids")

        # The pass's own lines: the warm-up's came before its first submission.
        records = [r for r in service.records()
                   if "time" in r and iso_seconds(r["time"]) >= t_first - 0.001]
        verified_times = [iso_seconds(r["time"]) for r in records if r.get("event") == "verified"]
        t_last = max(verified_times)
        submit_times = [iso_seconds(r["time"]) for r in records
                        if r.get("method") == "POST" and r.get("path", "").startswith("/api/runs")]
        seconds = t_last - t_first
        window = [s for s in samples if t_first <= s[0] <= t_last]
        lat = [s[1] * 1000 for s in window]
        bad_reads = sum(1 for s in window if s[2] != 200)
        # CPU of the service's own threads and of each verifier; the
        # database server's, for PostgreSQL, is counted by the caller.
        service_cpu = cpu_now[service.process.pid] - cpu0[service.process.pid]
        verifier_cpu = sum(v for pid, v in cpu_now.items() if pid != service.process.pid)
        # The backends started for the service's connections count whole.
        database_cpu = sum(v - db0.get(pid, 0.0) for pid, v in db_now.items())
        ver_ms = [r["ms"] for r in records if r.get("event") == "verified"]
        # The board's time inside the service (from its request to its
        # answer written), beside the time the readers saw.
        board_ms = [r["ms"] for r in records if r.get("path", "").startswith("/api/board")
                    and t_first <= iso_seconds(r["time"]) <= t_last]
        return {
            "runs": len(bodies),
            "seconds": seconds,
            "runs_per_s": len(bodies) / seconds,
            "submitted_in": max(submit_times) - t_first if submit_times else float("nan"),
            "seen_after": t_seen - t_last,
            "max_queue": max_queue,
            "board_reads": len(lat),
            "board_bad": bad_reads,
            "board_p50": pct(lat, 50),
            "board_p99": pct(lat, 99),
            "board_max": max(lat, default=float("nan")),
            "board_per_s": len(lat) / seconds,
            "board_served_p50": pct(board_ms, 50),
            "board_served_p99": pct(board_ms, 99),
            "board_served_max": max(board_ms, default=float("nan")),
            "service_cpu": service_cpu,
            "verifier_cpu": verifier_cpu,
            "verifiers": len(pids) - 1,
            "database_cpu": database_cpu,
            "service_written": service_written,
            "database_written": database_written,
            "submitters_cpu": own_cpu,
            "readers_cpu": readers_cpu,
            # How much of the pass the verifiers spent replaying (the
            # pool's view); the rest each worker thread spends claiming and
            # storing, one run after the other.
            "verifiers_busy": sum(ver_ms) / 1000 / (workers * seconds),
            "between_replays_ms": (workers * seconds - sum(ver_ms) / 1000) * 1000 / len(ver_ms),
            "verify_ms_p50": pct(ver_ms, 50),
            "verify_ms_p99": pct(ver_ms, 99),
            "metrics_polls": polls,
            "machine_busy": (busy1[0] - busy0[0]) / max(1, busy1[1] - busy0[1]),
        }
    finally:
        service.stop()


def warm_up(service, files):
    """Submits `files` and waits until the service has verified them all."""
    conn = connect(service.port)
    ids, errors = [], []
    submit_runs(conn, service.port, [(9000 + n, open(p, "rb").read()) for n, p in enumerate(files)],
                ids, errors)
    if errors:
        raise SystemExit(f"warming up: {errors[:3]}")
    deadline = time.monotonic() + PATIENCE
    while True:
        m = service.metrics(conn)
        if (m.get('meldra_scores_runs{status="verified"}', 0) +
                m.get('meldra_scores_runs{status="rejected"}', 0)) >= len(files):
            break
        if time.monotonic() > deadline:
            raise SystemExit(f"warming up: {len(files)} runs not verified after {PATIENCE} s")
        time.sleep(0.05)
    conn.close()


def postgres_cpu(postmaster):
    """{pid: CPU seconds} of the cluster's postmaster and its processes."""
    out = {postmaster: cpu_seconds(postmaster)}
    for pid in children(postmaster):
        out[pid] = cpu_seconds(pid)
    return out


def postgres_written(postmaster):
    """{pid: bytes written} of the cluster's postmaster and its processes."""
    out = {postmaster: written(postmaster)}
    for pid in children(postmaster):
        out[pid] = written(pid)
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("repo")
    parser.add_argument("out")
    parser.add_argument("--runs", type=int, default=1000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--readers", type=int, default=2)
    parser.add_argument("--postgres-port", type=int, default=55440)
    parser.add_argument("--scale", default="",
                        help="verifier counts (1,2,4,8): the scale series instead of the table")
    parser.add_argument("--cold", action="store_true",
                        help="each pass from a service just started, without the warm-up")
    parser.add_argument("--stored", type=int, default=0,
                        help="runs stored before the pass (1000000): the board on a full "
                             "database instead of the table")
    a = parser.parse_args()
    build, repo, out = (os.path.abspath(p) for p in (a.build, a.repo, a.out))
    os.makedirs(out, exist_ok=True)
    binary = os.path.join(build, "server", "meldra-tarvok-scores")
    figures = {"load_before": loadavg(), "bare": []}

    log(f"making {a.runs} runs of random play (seed {a.seed})")
    files = make_runs(build, repo, out, a.runs, a.seed)
    figures["set"] = describe_runs(files)
    # Runs of another seed, other games: each pass's warm-up, a few for
    # every verifier of the most that a pass has.
    most = max([int(c) for c in a.scale.split(",") if c.strip()] or [2])
    a.warm = () if a.cold else make_runs(build, repo, os.path.join(out, "warm"), max(16, 2 * most),
                                         a.seed + 1)
    figures["warm_runs"] = len(a.warm)

    if a.scale:
        return scale_series(a, build, repo, out, binary, files, figures)
    if a.stored:
        return stored_pass(a, build, repo, out, binary, files, figures)
    log("bare replay, meldra-tarvok-sim FILE, two at a time")
    figures["sim"] = bare_simulator(build, repo, files)

    # The bare replay before and after every pass of the service: others
    # share the machine, and each pass is held against the two around it.
    def bare():
        log("bare replay, in-process, two processes")
        figures["bare"].append(bare_in_process(build, repo, files))

    def service_pass(key, database, readers, postmaster=None):
        log(f"end to end, {key}: {a.clients} clients, {readers} board readers")
        figures["load_" + key] = loadavg()
        figures[key] = end_to_end(key, binary, repo, database, out, files, a.clients, readers,
                                  postmaster, warm=a.warm)
        bare()

    bare()
    service_pass("sqlite", os.path.join(out, "scores.db"), a.readers)
    service_pass("sqlite_quiet", os.path.join(out, "scores-quiet.db"), 0)

    def postgres_passes(address, postmaster):
        subprocess.run(["psql", "-X", "-q", address, "-c", "CREATE DATABASE quiet"], check=True)
        service_pass("postgres", address, a.readers, postmaster)
        service_pass("postgres_quiet", address.rsplit("/", 1)[0] + "/quiet", 0, postmaster)
    with_postgres(a, repo, postgres_passes)
    figures["load_after"] = loadavg()

    # Each pass against the mean of the bare rates before and after it.
    for i, key in enumerate(("sqlite", "sqlite_quiet", "postgres", "postgres_quiet")):
        e = figures[key]
        e["bare_runs_per_s"] = (figures["bare"][i]["runs_per_s"] +
                                figures["bare"][i + 1]["runs_per_s"]) / 2
        e["ratio"] = e["runs_per_s"] / e["bare_runs_per_s"]
        # The same in CPU time, which others' load hardly moves: the bare
        # replay's CPU per run against the service's (verifiers, the
        # service's own process, the database server).
        bare_cpu = statistics.mean(b["cpu_ms_per_run"] for b in figures["bare"])
        e["service_side_cpu_ms"] = 1000 * (e["verifier_cpu"] + e["service_cpu"] +
                                           e["database_cpu"]) / len(files)
        e["cpu_ratio"] = bare_cpu / e["service_side_cpu_ms"]
    with open(os.path.join(out, "figures.json"), "w") as f:
        json.dump(figures, f, indent=1)
    print_table(figures, a)


def with_postgres(a, repo, body):
    """body(address, postmaster) with a PostgreSQL of the bench's own."""
    # The cluster's folder must be open to its own user when the bench is
    # root; a folder of /tmp is.
    pg_dir = tempfile.mkdtemp(prefix="meldra-bench-pg-")
    os.chmod(pg_dir, 0o755)
    postgres = os.path.join(repo, "tests", "server", "postgres.sh")
    try:
        log(f"starting PostgreSQL 15 on port {a.postgres_port}")
        address = subprocess.run(["bash", postgres, "start", pg_dir, str(a.postgres_port)],
                                 check=True, capture_output=True, text=True).stdout.strip()
        with open(os.path.join(pg_dir, "data", "postmaster.pid")) as f:
            postmaster = int(f.readline())
        return body(address, postmaster)
    finally:
        subprocess.run(["bash", postgres, "stop", pg_dir], check=False)
        shutil.rmtree(pg_dir, ignore_errors=True)


def scale_series(a, build, repo, out, binary, files, figures):
    """For each count N of --scale: the service with N verifiers and the
    board's readers, on SQLite and on PostgreSQL, each pass against the
    bare replay in N processes right before and after it."""
    counts = [int(c) for c in a.scale.split(",") if c.strip()]

    def run_all(address, postmaster):
        rows = []
        for n in counts:
            log(f"bare replay, in-process, {n} processes")
            bare = [bare_in_process(build, repo, files, n)]
            row = {"n": n, "load": loadavg()}
            for key, database, pm in (("sqlite", os.path.join(out, f"scale-{n}.db"), None),
                                      ("postgres", address.rsplit("/", 1)[0] + f"/scale{n}",
                                       postmaster)):
                if pm:
                    subprocess.run(["psql", "-X", "-q", address, "-c", f"CREATE DATABASE scale{n}"],
                                   check=True)
                else:  # a database of its own, every run in it new
                    for suffix in ("", "-wal", "-shm"):
                        if os.path.exists(database + suffix):
                            os.remove(database + suffix)
                log(f"end to end, {key}: {n} verifiers, {a.clients} clients, {a.readers} board readers")
                e = end_to_end(f"{key}-{n}", binary, repo, database, out, files, a.clients,
                               a.readers, pm, workers=n, warm=a.warm)
                log(f"bare replay, in-process, {n} processes")
                bare.append(bare_in_process(build, repo, files, n))
                e["bare_runs_per_s"] = (bare[-2]["runs_per_s"] + bare[-1]["runs_per_s"]) / 2
                e["ratio"] = e["runs_per_s"] / e["bare_runs_per_s"]
                row[key] = e
            rows.append(row)
        return rows

    rows = with_postgres(a, repo, run_all)
    figures["scale"] = rows
    figures["load_after"] = loadavg()
    with open(os.path.join(out, "figures-scale.json"), "w") as f:
        json.dump(figures, f, indent=1)
    s = figures["set"]
    print()
    print(f"{s['runs']} runs of random play, seed {a.seed}, {a.clients} clients, {a.readers} "
          f"board readers, {warmth(a)}; load average before {figures['load_before']}, after "
          f"{figures['load_after']}")
    print()
    print("| verifiers (bare: processes) | bare runs/s | end to end / bare: SQLite / PostgreSQL "
          "| verifiers replaying | board p99 | service's own CPU a run | load average |")
    print("|---|---|---|---|---|---|---|")
    for r in rows:
        sq, pg = r["sqlite"], r["postgres"]
        n = s["runs"]
        print(f"| {r['n']} | {sq['bare_runs_per_s']:.0f} / {pg['bare_runs_per_s']:.0f} | "
              f"{sq['ratio']:.2f} / {pg['ratio']:.2f} | "
              f"{100 * sq['verifiers_busy']:.0f} / {100 * pg['verifiers_busy']:.0f} % | "
              f"{sq['board_p99']:.1f} / {pg['board_p99']:.1f} ms | "
              f"{1000 * sq['service_cpu'] / n:.2f} / {1000 * pg['service_cpu'] / n:.2f} ms "
              f"(+ {1000 * pg['database_cpu'] / n:.2f} database) | {r['load']} |")


# The stored runs' columns: verified, each its own game (its own final
# state), scores spread over the board's whole range, alternately on the
# live list and the other one; a body of a few bytes, which no board reads.
STORED_SQLITE = (
    "INSERT INTO runs (sha256, id, body, name, submitted, address, status, list, version, score, "
    "level, game_ms, final_state) VALUES (?, ?, x'00', ?, ?, '10.1.0.1', 'verified', ?, '1.8', "
    "?, ?, ?, ?)")
STORED_POSTGRES = (
    "INSERT INTO runs (sha256, id, body, name, submitted, address, status, list, version, score, "
    "level, game_ms, final_state) SELECT md5('s' || g) || md5('t' || g), md5('i' || g), '\\x00', "
    "'Stored' || g, g, '10.1.0.1', 'verified', CASE WHEN g % 2 = 0 THEN 'live' ELSE 'all' END, "
    "'1.8', (g * 7919) % 400, 1 + g % 10, 20000 + (g * 104729) % 600000, 'stored ' || g "
    "FROM generate_series(1::bigint, {n}) AS g")


def stored_pass(a, build, repo, out, binary, files, figures):
    """The board while verifying at full rate (two verifiers, the board's
    readers) on a database that holds --stored verified runs already, with
    SQLite and PostgreSQL, each pass against the bare replay around it."""
    import sqlite3

    def schema(database):
        # The service makes its tables and indexes; the runs go in after.
        service = Service(binary, repo, database, os.path.join(out, "schema.log"), workers=0,
                          rate_limit=0)
        service.stop()

    def fill_sqlite(database):
        db = sqlite3.connect(database)
        with db:
            db.executemany(STORED_SQLITE, (
                (f"{g:064x}", f"{g:032x}", f"Stored{g}", g, "live" if g % 2 == 0 else "all",
                 (g * 7919) % 400, 1 + g % 10, 20000 + (g * 104729) % 600000, f"stored {g}")
                for g in range(1, a.stored + 1)))
        db.close()

    rows = {}
    bare = [bare_in_process(build, repo, files)]
    database = os.path.join(out, "stored.db")
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(database + suffix):
            os.remove(database + suffix)
    schema(database)
    t0 = time.monotonic()
    fill_sqlite(database)
    log(f"sqlite: {a.stored} runs stored in {time.monotonic() - t0:.0f} s")
    log(f"end to end, sqlite on {a.stored} stored runs: {a.clients} clients, {a.readers} board readers")
    rows["sqlite"] = end_to_end("stored-sqlite", binary, repo, database, out, files, a.clients,
                                a.readers, warm=a.warm)
    bare.append(bare_in_process(build, repo, files))

    def postgres(address, postmaster):
        subprocess.run(["psql", "-X", "-q", address, "-c", "CREATE DATABASE stored"], check=True)
        stored = address.rsplit("/", 1)[0] + "/stored"
        schema(stored)
        t0 = time.monotonic()
        subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", stored,
                        "-c", STORED_POSTGRES.format(n=a.stored),
                        "-c", "ANALYZE runs"], check=True)
        log(f"postgres: {a.stored} runs stored in {time.monotonic() - t0:.0f} s")
        log(f"end to end, postgres on {a.stored} stored runs")
        rows["postgres"] = end_to_end("stored-postgres", binary, repo, stored, out, files,
                                      a.clients, a.readers, postmaster, warm=a.warm)
        bare.append(bare_in_process(build, repo, files))
    with_postgres(a, repo, postgres)
    for i, key in enumerate(("sqlite", "postgres")):
        e = rows[key]
        e["bare_runs_per_s"] = (bare[i]["runs_per_s"] + bare[i + 1]["runs_per_s"]) / 2
        e["ratio"] = e["runs_per_s"] / e["bare_runs_per_s"]
    figures["stored"] = rows
    figures["load_after"] = loadavg()
    with open(os.path.join(out, "figures-stored.json"), "w") as f:
        json.dump(figures, f, indent=1)
    print()
    print(f"{len(files)} runs verified on a database holding {a.stored} verified runs already; "
          f"{a.clients} clients, {a.readers} board readers, {warmth(a)}; load average before "
          f"{figures['load_before']}, after {figures['load_after']}")
    print()
    print("| Figure | SQLite | PostgreSQL | Target | Met |")
    print("|---|---|---|---|---|")
    sq, pg = rows["sqlite"], rows["postgres"]
    print(f"| board p50 / p99 / max while verifying | {sq['board_p50']:.1f} / {sq['board_p99']:.1f} / "
          f"{sq['board_max']:.0f} ms | {pg['board_p50']:.1f} / {pg['board_p99']:.1f} / "
          f"{pg['board_max']:.0f} ms | p99 < 5 ms | {'yes' if sq['board_p99'] < 5 else '**no**'} / "
          f"{'yes' if pg['board_p99'] < 5 else '**no**'} |")
    print(f"| the same, inside the service | {sq['board_served_p50']:.1f} / {sq['board_served_p99']:.1f} "
          f"ms | {pg['board_served_p50']:.1f} / {pg['board_served_p99']:.1f} ms | | |")
    print(f"| board reads | {sq['board_reads']} ({sq['board_per_s']:.0f}/s) | {pg['board_reads']} "
          f"({pg['board_per_s']:.0f}/s) | | |")
    print(f"| end to end / bare | {sq['ratio']:.2f} | {pg['ratio']:.2f} | | |")
    print(f"| the verifiers replaying | {100 * sq['verifiers_busy']:.0f} % | "
          f"{100 * pg['verifiers_busy']:.0f} % | | |")


def warmth(a):
    return ("from a service just started (--cold)" if not a.warm else
            f"after a warm-up of {len(a.warm)} other runs verified")


def print_table(f, a):
    s = f["set"]
    print()
    print(f"{s['runs']} runs of random play, seed {a.seed}: {s['game_s_mean']:.1f} s of game "
          f"time each ({s['game_s_min']:.0f}-{s['game_s_max']:.0f} s), "
          f"{s['inputs_mean']:.0f} inputs, {s['new_games_mean']:.1f} new games, "
          f"{s['bytes_mean'] / 1024:.1f} KiB")
    print(f"each pass {warmth(a)}")
    print(f"load average (1, 5, 15 min): before {f['load_before']}; SQLite {f['load_sqlite']}; "
          f"PostgreSQL {f['load_postgres']}; after {f['load_after']}")
    print("bare replay rates, before and after each pass: " +
          ", ".join(f"{b['runs_per_s']:.0f}" for b in f["bare"]) + " runs/s")
    print()
    print("| Figure | SQLite | PostgreSQL | Target | Met |")
    print("|---|---|---|---|---|")
    sq, pg, sqq, pgq = f["sqlite"], f["postgres"], f["sqlite_quiet"], f["postgres_quiet"]

    def met(ok):
        return "yes" if ok else "**no**"

    # The targets: the pass end to end at RATIO of the bare replay, with
    # readers or without; the verifiers replaying BUSY of it; the board's
    # p99 under BOARD_MS; the service's own CPU under OWN_MS a run.
    RATIO, BUSY, BOARD_MS, OWN_MS = 0.8, 0.9, 5.0, 1.0
    n = s["runs"]

    def row(label, fmt, target="", ok=None):
        print(f"| {label} | {fmt(sq)} | {fmt(pg)} | {target} | " +
              (f"{met(ok(sq))} / {met(ok(pg))}" if ok else "") + " |")
    row("bare replay: ReplayOutcome in 2 processes (around the pass)",
        lambda e: f"{e['bare_runs_per_s']:.0f} runs/s")
    row(f"end to end, {a.clients} clients, {a.readers} board readers: first submission to last "
        "run verified", lambda e: f"{e['runs_per_s']:.0f} runs/s ({e['seconds']:.1f} s)")
    row("end to end / bare", lambda e: f"{e['ratio']:.2f}", f">= {RATIO}", lambda e: e["ratio"] >= RATIO)
    row("board p50 / p99 / max while verifying",
        lambda e: f"{e['board_p50']:.1f} / {e['board_p99']:.1f} / {e['board_max']:.0f} ms",
        f"p99 < {BOARD_MS:g} ms", lambda e: e["board_p99"] < BOARD_MS)
    row("the same, inside the service (its log)",
        lambda e: f"{e['board_served_p50']:.1f} / {e['board_served_p99']:.1f} / "
                  f"{e['board_served_max']:.0f} ms")
    row("board reads", lambda e: f"{e['board_reads']} ({e['board_per_s']:.0f}/s)")
    row("the verifiers replaying, of the pass",
        lambda e: f"{100 * e['verifiers_busy']:.0f} %", f">= {100 * BUSY:.0f} %",
        lambda e: e["verifiers_busy"] >= BUSY)
    row("the service's own CPU a run (HTTP, board, queue, pool)",
        lambda e: f"{1000 * e['service_cpu'] / n:.2f} ms", f"< {OWN_MS:g} ms",
        lambda e: 1000 * e["service_cpu"] / n < OWN_MS)
    row("CPU a run: bare / service side (verifiers, service, database)",
        lambda e: f"{e['cpu_ratio']:.2f} ({e['service_side_cpu_ms']:.1f} ms)")
    print(f"| end to end, nobody reading the board | {sqq['runs_per_s']:.0f} runs/s "
          f"({sqq['seconds']:.1f} s) | {pgq['runs_per_s']:.0f} runs/s ({pgq['seconds']:.1f} s) "
          f"| | |")
    print(f"| the same / bare | {sqq['ratio']:.2f} | {pgq['ratio']:.2f} | >= {RATIO} | "
          f"{met(sqq['ratio'] >= RATIO)} / {met(pgq['ratio'] >= RATIO)} |")
    print(f"| the same, the verifiers replaying | {100 * sqq['verifiers_busy']:.0f} % | "
          f"{100 * pgq['verifiers_busy']:.0f} % | >= {100 * BUSY:.0f} % | "
          f"{met(sqq['verifiers_busy'] >= BUSY)} / {met(pgq['verifiers_busy'] >= BUSY)} |")
    print(f"| the same, CPU a run: bare / service side | {sqq['cpu_ratio']:.2f} "
          f"({sqq['service_side_cpu_ms']:.1f} ms) | {pgq['cpu_ratio']:.2f} "
          f"({pgq['service_side_cpu_ms']:.1f} ms) | | |")
    print()
    print("Where the CPU went, ms per run (with board readers / without), and what was written:")
    print()
    print("| | SQLite | PostgreSQL |")
    print("|---|---|---|")

    def both(key, x, y):
        return f"{1000 * x[key] / n:.2f} / {1000 * y[key] / n:.2f}"
    bare_cpu = ", ".join(f"{b['cpu_ms_per_run']:.2f}" for b in f["bare"])
    print(f"| the bare replay, for comparison | {bare_cpu} | |")
    print(f"| replaying (the verifiers) | {both('verifier_cpu', sq, sqq)} | "
          f"{both('verifier_cpu', pg, pgq)} |")
    print(f"| the service's process (HTTP, board, queue, pool) | {both('service_cpu', sq, sqq)} | "
          f"{both('service_cpu', pg, pgq)} |")
    print(f"| the PostgreSQL server | | {both('database_cpu', pg, pgq)} |")
    print(f"| the bench submitting and watching | {both('submitters_cpu', sq, sqq)} | "
          f"{both('submitters_cpu', pg, pgq)} |")
    print(f"| the bench reading the board | {1000 * sq['readers_cpu'] / n:.2f} | "
          f"{1000 * pg['readers_cpu'] / n:.2f} |")
    def kib(e):
        return (e["service_written"] + e["database_written"]) / 1024 / n
    print(f"| written to files a run, KiB (the service: its store and its log; with PostgreSQL, "
          f"its server too) | "
          f"{kib(sq):.0f} / {kib(sqq):.0f} | {kib(pg):.0f} / {kib(pgq):.0f} |")
    print(f"| the machine busy (all its processes, others' too) | "
          f"{100 * sq['machine_busy']:.0f} % / {100 * sqq['machine_busy']:.0f} % | "
          f"{100 * pg['machine_busy']:.0f} % / {100 * pgq['machine_busy']:.0f} % |")
    print()
    print(f"Reference: meldra-tarvok-sim FILE once per run, two at a time: "
          f"{f['sim']['runs_per_s']:.0f} runs/s ({f['sim']['cpu_ms_per_run']:.1f} ms CPU a run)")
    for name, e in (("SQLite", sq), ("SQLite, no readers", sqq), ("PostgreSQL", pg),
                    ("PostgreSQL, no readers", pgq)):
        print(f"{name}: all {e['runs']} submitted {e['submitted_in']:.1f} s after the first, "
              f"queue at most {e['max_queue']:.0f}, one verification (the pool's view) p50 "
              f"{e['verify_ms_p50']:.1f} ms, p99 {e['verify_ms_p99']:.1f} ms, "
              f"{e['verifiers']} verifier processes, replaying "
              f"{100 * e['verifiers_busy']:.0f} % of the pass, "
              f"{e['between_replays_ms']:.1f} ms a run between two replays")


if __name__ == "__main__":
    main()
