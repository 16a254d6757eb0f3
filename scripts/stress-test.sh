#!/usr/bin/env bash
# Runs the whole test suite N times (default 2) while every processor is kept
# busy by as many spinning processes as there are processors, and prints each
# failing test of each round. The suite runs below a process that adopts
# whatever the tests leave behind (a child subreaper): after each round every
# program still running there (a server a test did not stop) is printed,
# ended, and fails the run. Processes a node launcher found still running
# under its node's configuration after the node ended (and ended itself) are
# printed too, as "ENDED BY ITS LAUNCHER" with the test that started them.
#   scripts/stress-test.sh [N] [ctest arguments...]
# Uses the build in build/ (scripts/test.sh makes it); BUILD_DIR=... picks
# another one, JOBS=... the number of tests run at once (default: processors).
set -euo pipefail
cd "$(dirname "$0")/.."

ROUNDS=${1:-2}
shift || true
BUILD_DIR=${BUILD_DIR:-build}

if [ ! -f "$BUILD_DIR/CTestTestfile.cmake" ]; then
  echo "no build in $BUILD_DIR: run scripts/test.sh first" >&2
  exit 2
fi

export STRESS_ROUNDS="$ROUNDS" STRESS_BUILD_DIR="$BUILD_DIR"
export STRESS_JOBS="${JOBS:-$(nproc)}"

exec python3 - "$@" <<'PY'
import ctypes
import os
import re
import signal
import subprocess
import sys
import time

PR_SET_CHILD_SUBREAPER = 36
libc = ctypes.CDLL(None, use_errno=True)
if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
    sys.exit("cannot become a child subreaper")

rounds = int(os.environ["STRESS_ROUNDS"])
build = os.environ["STRESS_BUILD_DIR"]
jobs = os.environ["STRESS_JOBS"]
extra = sys.argv[1:]
me = os.getpid()


def stat_of(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            line = f.read()
    except OSError:
        return None
    rest = line[line.rfind(") ") + 2:].split()
    return rest  # rest[0] state, rest[1] ppid


def comm_of(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return "?"


def adopted(exclude):
    """Running processes whose parent is this process, other than exclude"""
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        pid = int(name)
        st = stat_of(pid)
        if st and int(st[1]) == me and st[0] != "Z" and pid not in exclude:
            out.append(pid)
    return out


def reap():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def leftovers(exclude):
    """Programs the tests left running, once the tests' own reapers are done
    and what they killed had its time to end (a killed server that unmaps a
    large memory on a busy machine can take seconds to be gone)"""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        reap()
        left = adopted(exclude)
        if not any("test-reaper" in cmdline(p) for p in left):
            break
        time.sleep(0.2)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        reap()
        left = adopted(exclude)
        if not left:
            return left
        time.sleep(0.2)
    reap()
    return adopted(exclude)


spinners = []
for _ in range(os.cpu_count() or 1):
    spinners.append(subprocess.Popen(["sh", "-c", "while :; do :; done"]))
spinner_pids = {p.pid for p in spinners}
print(f"{len(spinners)} spinning processes keep every processor busy", flush=True)

failed_rounds = 0
left_total = 0
try:
    for r in range(1, rounds + 1):
        log = os.path.join(build, f"stress-round-{r}.log")
        notes = os.path.abspath(os.path.join(build, f"stress-round-{r}.leftovers"))
        if os.path.exists(notes):
            os.remove(notes)
        start = time.monotonic()
        with open(log, "w") as f:
            rc = subprocess.call(["ctest", "--test-dir", build, "-j", jobs,
                                  "--timeout", "600", "--output-on-failure"] + extra,
                                 stdout=f, stderr=subprocess.STDOUT,
                                 env=dict(os.environ, KIV_LEFTOVER_NOTES=notes))
        took = time.monotonic() - start
        text = open(log, errors="replace").read()
        failed = re.findall(r"^\s*\d+ - (\S+) \((.*?)\)\s*$",
                            text.split("The following tests FAILED:")[-1], re.M) \
            if "The following tests FAILED:" in text else []
        summary = re.search(r"^\d+% tests passed.*$", text, re.M)
        print(f"round {r}: {summary.group(0) if summary else 'no summary'} "
              f"({took:.0f} s, log {log})", flush=True)
        for name, why in failed:
            print(f"round {r}: FAILED {name} ({why})", flush=True)
        # processes a launcher found still running under its server's
        # configuration once that server was stopped, and ended itself
        if os.path.exists(notes):
            for line in open(notes, errors="replace"):
                print(f"round {r}: ENDED BY ITS LAUNCHER {line.rstrip()}", flush=True)
        if rc != 0 or failed:
            failed_rounds += 1
        left = leftovers(spinner_pids)
        for pid in left:
            st = stat_of(pid)
            print(f"round {r}: LEFT RUNNING pid={pid} "
                  f"({comm_of(pid)}, state {st[0] if st else '?'}) {cmdline(pid)}",
                  flush=True)
            try:
                os.killpg(pid, signal.SIGKILL)
            except OSError:
                pass
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        left_total += len(left)
finally:
    for p in spinners:
        p.kill()
        p.wait()
    reap()

print(f"{rounds - failed_rounds} of {rounds} rounds passed; "
      f"{left_total} programs left running by tests", flush=True)
sys.exit(1 if failed_rounds or left_total else 0)
PY
