"""The servers that the load benchmark compares, one at a time on port 10000,
and the CPUs that they and the load generator run on.

homepage, and the baseline when one is given, are homepage binaries run as
they are; the floor is bench/floor_server (in its closing mode for the
connection-per-request figure); nginx and h2o are the peers, each with one
worker per server CPU and a configuration written here into the run's scratch
directory, answering every request with the same 16-byte body. Each server
runs pinned to the CPUs it is given, and homepage and the floor run one loop
per CPU of that set. A server's CPU time and private memory are read from
/proc, summed over all of its processes and threads.
"""

import os
import socket
import subprocess
import time

PORT = 10000
BODY = "Welcome homepage"
# The servers that write a console line per answered request.
CONSOLE_WRITERS = ("homepage", "baseline", "floor")


def cpu_numbers(cpus):
    """The CPUs of a taskset list such as "0" or "0-1,4", in order."""
    found = []
    for part in cpus.split(","):
        low, _, high = part.partition("-")
        found.extend(range(int(low), int(high or low) + 1))
    return found


def cpu_count(cpus):
    """The number of CPUs in a taskset list such as "0" or "0-1,4"."""
    return len(cpu_numbers(cpus))


def cpu_list(numbers):
    """The taskset list of some CPU numbers, runs written as ranges: 0-7,9."""
    parts, numbers = [], sorted(numbers)
    start = 0
    for i in range(1, len(numbers) + 1):
        if i == len(numbers) or numbers[i] != numbers[i - 1] + 1:
            low, high = numbers[start], numbers[i - 1]
            parts.append(str(low) if low == high else f"{low}-{high}")
            start = i
    return ",".join(parts)


# The least CPUs for the split layout: below it, the server and the load
# generator get one CPU each, as on a two-core machine.
SPLIT_LAYOUT_CPUS = 4


class Layout:
    """Where the servers and the load generator run.

    On a machine with SPLIT_LAYOUT_CPUS or more usable CPUs, the load generator
    takes the upper half of them (rounded down: CPUs 8-14 of 15), so that the
    client is never what sets the pace, and a server gets the first CPU; the
    CPUs below the client's are the ones a scaling run gives a server, N at a
    time from the first. On a smaller machine the server runs on the first CPU
    and the load generator on the second (on the same one when there is only
    one). BENCH_SERVER_CPUS and BENCH_CLIENT_CPUS override either side; a
    scaling run then takes its N CPUs from the start of BENCH_SERVER_CPUS when
    that is set, else of the CPUs outside the client's."""

    def __init__(self, environ=os.environ):
        usable = sorted(os.sched_getaffinity(0))
        if len(usable) >= SPLIT_LAYOUT_CPUS:
            client = usable[len(usable) - len(usable) // 2:]
            self.kind = f"split: {len(usable)} usable CPUs"
        else:
            client = usable[1:2] or usable[:1]
            self.kind = f"small: {len(usable)} usable CPU{'s' if len(usable) != 1 else ''}"
        self.client_cpus = environ.get("BENCH_CLIENT_CPUS") or cpu_list(client)
        taken = set(cpu_numbers(self.client_cpus))
        self.pool = [c for c in usable if c not in taken] or usable[:1]
        self.server_cpus = environ.get("BENCH_SERVER_CPUS") or str(self.pool[0])
        if environ.get("BENCH_SERVER_CPUS"):
            self.pool = cpu_numbers(self.server_cpus)
        if environ.get("BENCH_CLIENT_CPUS") or environ.get("BENCH_SERVER_CPUS"):
            self.kind = "set by BENCH_SERVER_CPUS and BENCH_CLIENT_CPUS"

    def scaling_cpus(self, n):
        """The CPUs of a server run on n CPUs, or None when the machine has
        too few CPUs outside the client's."""
        return cpu_list(self.pool[:n]) if n <= len(self.pool) else None

    def describe(self):
        def cpus(text):
            return f"CPU{'s' if cpu_count(text) != 1 else ''} {text}"
        return (f"layout: server on {cpus(self.server_cpus)}, wrk on {cpus(self.client_cpus)} "
                f"({self.kind})")


def pinned(cpus, argv):
    return ["taskset", "-c", cpus] + argv


def descriptor_limit():
    return int(subprocess.run(["sh", "-c", "ulimit -n"], capture_output=True, text=True).stdout)


def read_stat(pid):
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    # The command name may hold spaces; the fields after it do not.
    return text[text.rindex(")") + 2:].split()


def children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if int(read_stat(entry)[1]) == pid:
                    found.append(int(entry))
            except (OSError, ValueError):
                pass
    return found


STDOUT_MODES = ("null", "pipe", "file")


def console_output(mode, path, reader_cpus):
    """A server's standard output in `mode` (STDOUT_MODES), with the pipe's
    reader where there is one: DEVNULL, or a descriptor that the caller
    closes once the server has it (a pipe that `cat` on `reader_cpus` drains,
    or the file at `path`, emptied of what the last run left)."""
    if mode == "pipe":
        read_end, write_end = os.pipe()
        try:
            reader = subprocess.Popen(pinned(reader_cpus, ["cat"]), stdin=read_end, stdout=subprocess.DEVNULL)
        finally:
            os.close(read_end)
        return write_end, reader
    if mode == "file":
        return os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644), None
    return subprocess.DEVNULL, None


class Server:
    """One server process (and, for nginx, its workers) on port 10000, pinned
    to `cpus`.

    `options` holds the binaries by server name, the CPUs of the pipe's reader
    and the standard output mode of the servers that write console lines:
    "null" sends them to /dev/null; "pipe" to a pipe of the system's default
    size that a reader process (cat into /dev/null, on the reader's CPUs, not
    counted as the server's) drains for as long as the server runs; "file" to
    a regular file in the scratch directory, emptied at every start and
    removed at every stop."""

    def __init__(self, name, options, scratch, cpus):
        self.name, self.options, self.scratch, self.cpus = name, options, scratch, cpus
        self.process = None
        self.reader = None
        self.stdout_path = None

    def argv(self, close_mode):
        if self.name in ("homepage", "baseline"):
            return [self.options["binaries"][self.name]]
        if self.name == "floor":
            return [self.options["binaries"]["floor"]] + (["close"] if close_mode else [])
        prefix = os.path.join(self.scratch, self.name)
        os.makedirs(prefix, exist_ok=True)
        workers = cpu_count(self.cpus)
        if self.name == "nginx":
            conf = os.path.join(prefix, "nginx.conf")
            with open(conf, "w") as f:
                f.write(nginx_config(prefix, workers))
            return ["nginx", "-p", prefix, "-c", conf, "-e", os.path.join(prefix, "error.log")]
        conf = os.path.join(prefix, "h2o.conf")
        with open(conf, "w") as f:
            f.write(h2o_config(prefix, workers))
        return ["h2o", "-c", conf]

    def stdout(self):
        """What the server's standard output is to be: DEVNULL, or a
        descriptor that the caller closes once the server has it."""
        mode = self.options["stdout"] if self.name in CONSOLE_WRITERS else "null"
        if mode == "file":
            self.stdout_path = os.path.join(self.scratch, f"{self.name}.stdout")
        out, self.reader = console_output(mode, self.stdout_path, self.options["reader_cpus"])
        return out

    def start(self, close_mode=False):
        log = open(os.path.join(self.scratch, f"{self.name}.stderr"), "ab")
        out = self.stdout()
        try:
            self.process = subprocess.Popen(pinned(self.cpus, self.argv(close_mode)), stdout=out, stderr=log)
        finally:
            log.close()
            if out is not subprocess.DEVNULL:
                # The reader sees the pipe's end once the server alone holds it.
                os.close(out)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"{self.name} exited with {self.process.returncode} at start")
            try:
                socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
                if self.name != "nginx" or children(self.process.pid):
                    return
            except OSError:
                pass
            time.sleep(0.05)
        self.stop()
        raise RuntimeError(f"{self.name} did not listen on port {PORT}")

    def pids(self):
        return [self.process.pid] + children(self.process.pid)

    def cpu_ticks(self):
        """utime + stime of every thread of every process of the server."""
        return sum(int(f[11]) + int(f[12]) for f in map(read_stat, self.pids()))

    def private_bytes(self):
        total = 0
        for pid in self.pids():
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Private_Dirty:"):
                        total += int(line.split()[1]) * 1024
        return total

    def stop(self):
        if self.process is None:
            return
        workers = children(self.process.pid)
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        for pid in workers:  # only if the master died before its workers
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass
        self.process = None
        if self.reader is not None:
            # The server's end is closed with it: the reader drains what is
            # left and ends.
            try:
                self.reader.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.reader.kill()
                self.reader.wait()
            self.reader = None
        if self.stdout_path:
            os.unlink(self.stdout_path)
            self.stdout_path = None


def nginx_config(prefix, workers):
    files = descriptor_limit()
    temp = "\n".join(f"  {kind}_temp_path {prefix}/{kind};"
                     for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    return f"""daemon off;
master_process on;
worker_processes {workers};
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;
worker_rlimit_nofile {files};
events {{ worker_connections {min(files, 65535)}; }}
http {{
  access_log off;
  server_tokens off;
  default_type text/plain;
  keepalive_requests 1000000000;
  keepalive_timeout 3600s;
{temp}
  server {{
    listen [::]:{PORT} ipv6only=off backlog=65535;
    location / {{ return 200 "{BODY}"; }}
  }}
}}
"""


def h2o_config(prefix, workers):
    """h2o answers from a file holding the body: its file handler keeps the
    file open and reads it with one pread per request, where a script handler
    would run an interpreter for every request. Entity tags, Last-Modified and
    Accept-Ranges are left out and the type is homepage's, so that its answer
    differs from homepage's only in the letter case of one header name and an
    added "Connection: keep-alive". Started as root, h2o would switch to an
    unprivileged user that cannot read the private scratch directory: it
    stays root, as nginx's master does."""
    body = os.path.join(prefix, "body.txt")
    with open(body, "w") as f:
        f.write(BODY)
    return f"""num-threads: {workers}
max-connections: {descriptor_limit()}
http1-request-timeout: 3600
send-server-name: OFF
user: root
listen:
  port: {PORT}
file.etag: OFF
file.mime.settypes:
  "text/plain; charset=utf-8": .txt
hosts:
  default:
    paths:
      /:
        file.file: {body}
        # Repeated, since this version takes one header name per directive.
        header.unset: last-modified
        header.unset: accept-ranges
"""
