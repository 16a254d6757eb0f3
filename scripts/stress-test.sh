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
#
# Crash mode: the node is killed with SIGKILL at random moments of uploads,
# updates and removals through XRootD and the HTTP gateway, started again,
# and every file is checked (dataroad_crash_server_tests), N times (default
# 300) in one run, with the same load and leftover checks:
#   scripts/stress-test.sh --crash [N] [test program arguments...]
# Each run draws a new seed and prints it (the suite itself runs a fixed list
# of seeds); KIV_CRASH_SEED=<seed> replays a failing run.
set -euo pipefail
cd "$(dirname "$0")/.."

MODE=suite
if [ "${1:-}" = "--crash" ]; then
  MODE=crash
  shift
fi

if [ "$MODE" = crash ]; then
  ROUNDS=${1:-300}
else
  ROUNDS=${1:-2}
fi
shift || true
BUILD_DIR=${BUILD_DIR:-build}

if [ ! -f "$BUILD_DIR/CTestTestfile.cmake" ]; then
  echo "no build in $BUILD_DIR: run scripts/test.sh first" >&2
  exit 2
fi

if [ "$MODE" = crash ] && [ ! -x "$BUILD_DIR/dataroad_crash_server_tests" ]; then
  echo "no $BUILD_DIR/dataroad_crash_server_tests: run scripts/test.sh first" >&2
  exit 2
fi

export STRESS_MODE="$MODE" STRESS_ROUNDS="$ROUNDS" STRESS_BUILD_DIR="$BUILD_DIR"
export STRESS_JOBS="${JOBS:-$(nproc)}"

exec python3 - "$@" <<'PY'
import ctypes
import os
import re
import random
import signal
import subprocess
import sys
import time

PR_SET_CHILD_SUBREAPER = 36
libc = ctypes.CDLL(None, use_errno=True)
if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
    sys.exit("cannot become a child subreaper")

mode = os.environ["STRESS_MODE"]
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


def report_leftovers(label, exclude):
    """Print, end and count what the tests left running"""
    left = leftovers(exclude)
    for pid in left:
        st = stat_of(pid)
        print(f"{label}: LEFT RUNNING pid={pid} "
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
    return len(left)


def crash_run(exclude):
    """One run of the crash test program with its rounds; exit status"""
    log = os.path.join(build, "stress-crash.log")
    notes = os.path.abspath(os.path.join(build, "stress-crash.leftovers"))
    if os.path.exists(notes):
        os.remove(notes)
    seed = os.environ.get("KIV_CRASH_SEED") or str(random.getrandbits(63))
    print(f"crash: seed {seed} (KIV_CRASH_SEED={seed} replays it)", flush=True)
    start = time.monotonic()
    with open(log, "w") as f:
        rc = subprocess.call([os.path.join(build, "dataroad_crash_server_tests")]
                             + extra, stdout=f, stderr=subprocess.STDOUT,
                             env=dict(os.environ, KIV_LEFTOVER_NOTES=notes,
                                      KIV_CRASH_SEED=seed,
                                      KIV_CRASH_ROUNDS=str(rounds)))
    took = time.monotonic() - start
    text = open(log, errors="replace").read()
    for line in text.splitlines():
        if line.startswith("crash test:") or line.startswith("seed "):
            print(line, flush=True)
    done = set(re.findall(r"^round (\d+):", text, re.M))
    print(f"crash: {len(done)} of {rounds} rounds run, exit {rc} "
          f"({took:.0f} s, log {log})", flush=True)
    if rc != 0:
        for m in re.finditer(r"^seed \d+ round .*?(?=^\S|\Z)", text, re.M | re.S):
            print(m.group(0).rstrip(), flush=True)
    if os.path.exists(notes):
        for line in open(notes, errors="replace"):
            print(f"crash: ENDED BY ITS LAUNCHER {line.rstrip()}", flush=True)
    left = report_leftovers("crash", exclude)
    print(f"crash: {'passed' if rc == 0 else 'FAILED'}; "
          f"{left} programs left running", flush=True)
    return 1 if rc != 0 or left else 0


spinners = []
for _ in range(os.cpu_count() or 1):
    spinners.append(subprocess.Popen(["sh", "-c", "while :; do :; done"]))
spinner_pids = {p.pid for p in spinners}
print(f"{len(spinners)} spinning processes keep every processor busy", flush=True)

if mode == "crash":
    try:
        status = crash_run(spinner_pids)
    finally:
        for p in spinners:
            p.kill()
            p.wait()
        reap()
    sys.exit(status)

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
        left_total += report_leftovers(f"round {r}", spinner_pids)
finally:
    for p in spinners:
        p.kill()
        p.wait()
    reap()

print(f"{rounds - failed_rounds} of {rounds} rounds passed; "
      f"{left_total} programs left running by tests", flush=True)
sys.exit(1 if failed_rounds or left_total else 0)
PY
