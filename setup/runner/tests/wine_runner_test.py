#!/usr/bin/env python3
"""Drives brindlecove-agent.exe under Wine, in a Wine prefix of the suite's own.

Actions: setup (create the prefix, place the executable), lifecycle (install, reconfigure,
stop and start, uninstall, purge), rejected (command lines and input that must fail and change
nothing), failed_install (an installation whose service cannot start), purge_swap (a folder
swapped for a link during a purge), planted (a data directory made by someone else before the
installation), tree_removal (the folder walk through its probe), cleanup (remove what is left
and end the prefix's wineserver).
"""

import argparse
import json
import os
import secrets
import select
import shutil
import stat
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SERVICE = "brindlecove-agent"
INSTALL_DIR = r"C:\Program Files\Brindlecove\brindlecove-agent"
AGENT = INSTALL_DIR + "\\brindlecove-agent.exe"
SYSTEM32 = "C:\\windows\\system32\\"
# The service manager expands the environment variables of a service's command line: a runner in
# this folder installs, but its service cannot start ("File not found").
UNSTARTABLE_DIR = INSTALL_DIR + r"\unstartable %WINDIR%"
UNSTARTABLE_AGENT = UNSTARTABLE_DIR + "\\brindlecove-agent.exe"
SERVICE_KEY = r"HKLM\System\CurrentControlSet\Services\brindlecove-agent"
TOKEN_VARIABLE = "BRINDLECOVE_ENROLLMENT_TOKEN"
COMMAND_LIMIT_S = 60
# The longest a deletion is held (the test lets go of it as soon as it has done its part).
HOLD_LIMIT_S = 50
# Polls of the service state; the state is checked, never how long it took to get there.
STATE_POLLS = 60


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


class Wine:
    def __init__(self, prefix: Path, probe: Path):
        self.prefix = prefix
        self.probe = probe
        self.env = {k: v for k, v in os.environ.items() if k != TOKEN_VARIABLE}
        self.env.update(
            WINEPREFIX=str(prefix),
            WINEDEBUG="-all",
            WINEDLLOVERRIDES="mscoree,mshtml=",
            WINEARCH="win64",
        )
        self.wineserver = shutil.which("wineserver") or "/usr/lib/wine/wineserver"

    def drive_c(self, *parts) -> Path:
        return self.prefix.joinpath("drive_c", *parts)

    @property
    def install_dir(self) -> Path:
        return self.drive_c("Program Files", "Brindlecove", SERVICE)

    @property
    def root_data_dir(self) -> Path:
        return self.drive_c("ProgramData", "Brindlecove")

    @property
    def data_dir(self) -> Path:
        return self.root_data_dir / SERVICE

    def run(self, args, token=None):
        """Runs a Windows program (a full path, or a system32 program by name) through the
        exit-code probe: the exit code is the one Windows reports. The Unix status will not do:
        Wine ends a finished program whose Unix side is slow to leave with SIGKILL."""
        return self.start(args, token).finish()

    def start(self, args, token=None):
        """Starts what run() runs, without waiting for it."""
        return Started(self, args, token)

    def agent(self, args, token=None):
        return self.run([AGENT] + args, token)

    def wineserver_pid(self):
        """The process id of this prefix's wineserver."""
        for entry in Path("/proc").iterdir():
            try:
                if not entry.name.isdigit() or not os.readlink(entry / "exe").rsplit("/", 1)[-1].startswith("wineserver"):
                    continue
                environment = (entry / "environ").read_bytes().split(b"\0")
            except OSError:
                continue
            if f"WINEPREFIX={self.prefix}".encode() in environment:
                return int(entry.name)
        raise Failure("the prefix's wineserver is not running")

    def service_state(self):
        rc, out, _ = self.run(["sc", "query", SERVICE])
        if rc != 0:
            return None
        for line in out.splitlines():
            if line.strip().startswith("STATE"):
                return line.split()[-1]
        return "UNKNOWN"

    def wait_for_state(self, wanted):
        state = None
        for _ in range(STATE_POLLS):
            state = self.service_state()
            if state == wanted:
                return
            time.sleep(0.25)
        raise Failure(f"service state is {state}, expected {wanted}")

    def service_values(self):
        rc, out, _ = self.run(["reg", "query", SERVICE_KEY])
        if rc != 0:
            return None
        values = {}
        for line in out.splitlines():
            parts = line.strip().split(None, 2)
            if len(parts) == 3 and parts[1].startswith("REG_"):
                values[parts[0]] = parts[2]
        return values

    def start_keeper(self):
        """Keeps the prefix up for a scenario.

        Once its last ordinary process has ended, Wine shuts a prefix down, and the next command
        boots it again, and with it every automatic service: a stopped service would seem to
        start by itself. The keeper also does the booting, and is waited for until it answers:
        the prefix's own processes inherit the output pipes of the command that booted it, so a
        command whose output is read to its end must never be that one. A prefix still shutting
        down after an earlier command is waited for first.
        """
        subprocess.run([self.wineserver, "-w"], env=self.env, timeout=COMMAND_LIMIT_S, check=False)
        self.keeper = subprocess.Popen(
            ["wine", "cmd.exe"], env=self.env, stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, cwd=self.prefix,
        )
        self.keeper.stdin.write(b"echo keeper-ready\r\n")
        self.keeper.stdin.flush()
        seen = b""
        deadline = time.monotonic() + COMMAND_LIMIT_S
        while b"keeper-ready" not in seen:
            remaining = deadline - time.monotonic()
            check(remaining > 0, "the Wine prefix did not come up")
            readable, _, _ = select.select([self.keeper.stdout], [], [], remaining)
            if readable:
                chunk = os.read(self.keeper.stdout.fileno(), 4096)
                check(chunk != b"", "the Wine prefix's keeper ended early")
                seen += chunk

    def stop_keeper(self):
        keeper = getattr(self, "keeper", None)
        if keeper is None:
            return
        self.keeper = None
        # Only the keeper's own end is awaited; the prefix's processes still hold its output.
        try:
            keeper.stdin.write(b"exit\r\n")
            keeper.stdin.close()
            keeper.wait(timeout=COMMAND_LIMIT_S)
        except (OSError, subprocess.TimeoutExpired):
            keeper.kill()
            keeper.wait()
        keeper.stdout.close()

    def flush(self):
        """Ends the prefix's wineserver, which writes the registry files out."""
        subprocess.run([self.wineserver, "-k"], env=self.env, timeout=COMMAND_LIMIT_S, check=False)
        subprocess.run([self.wineserver, "-w"], env=self.env, timeout=COMMAND_LIMIT_S, check=False)


class Started:
    def __init__(self, wine: Wine, args, token):
        print("+ wine " + " ".join(args), flush=True)
        env = dict(wine.env)
        if token is not None:
            env[TOKEN_VARIABLE] = token
        program = args[0] if "\\" in args[0] else SYSTEM32 + args[0] + ".exe"
        self.scratch = tempfile.TemporaryDirectory()
        self.report = Path(self.scratch.name) / "code"
        self.process = subprocess.Popen(
            ["wine", str(wine.probe), "Z:" + str(self.report).replace("/", "\\"), program] + args[1:],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=wine.prefix,
        )

    def finish(self):
        try:
            stdout, stderr = self.process.communicate(timeout=COMMAND_LIMIT_S)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.communicate()
            raise
        with self.scratch:
            written = self.report.read_text().strip() if self.report.exists() else ""
        code = int(written) if written else f"no exit code (the probe's status {self.process.returncode})"
        outcome = code, stdout.decode("utf-8", "replace"), stderr.decode("utf-8", "replace")
        print(f"  -> {outcome!r}", flush=True)
        return outcome


class HeldUnlink:
    """Holds the prefix's wineserver in the first deletion of one of the given files, as an
    opportunistic lock holds a deletion on Windows: strace stops the server at the syscall's
    entry, and the hold ends when strace lets go of it (the deletion then goes on)."""

    def __init__(self, wine: Wine, files):
        self.files = [str(Path(f).resolve()) for f in files]
        command = ["strace", "-p", str(wine.wineserver_pid()), "-qq", "-e", "trace=unlink,unlinkat,rmdir",
                   "-e", f"inject=unlink,unlinkat,rmdir:delay_enter={HOLD_LIMIT_S}s", "-o", "/dev/stdout"]
        for path in self.files:
            command += ["-P", path]
        self.strace = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # Nothing is started before strace holds the server as its tracee.
        status = Path(f"/proc/{command[2]}/status")
        for _ in range(STATE_POLLS):
            if self.strace.poll() is not None:
                raise Failure("strace could not attach to the wineserver: " +
                              self.strace.stderr.read().decode(errors="replace"))
            tracer = next(line.split()[1] for line in status.read_text().splitlines() if line.startswith("TracerPid:"))
            if tracer == str(self.strace.pid):
                return
            time.sleep(0.25)
        raise Failure("strace did not attach to the wineserver")

    def wait_for_hold(self):
        """The held file, once the server is stopped in its deletion."""
        seen = b""
        deadline = time.monotonic() + HOLD_LIMIT_S
        while True:
            for path in self.files:
                if path.encode() in seen:
                    return path
            remaining = deadline - time.monotonic()
            check(remaining > 0, "no deletion of the watched files was held")
            readable, _, _ = select.select([self.strace.stdout], [], [], remaining)
            if readable:
                chunk = os.read(self.strace.stdout.fileno(), 4096)
                check(chunk != b"", "strace ended before it held a deletion")
                seen += chunk

    def release(self):
        if self.strace.poll() is None:
            self.strace.terminate()
        self.strace.wait(timeout=COMMAND_LIMIT_S)


def one_line(text):
    return text.endswith("\n") and text.count("\n") == 1 and "\r" not in text


def new_token():
    return "bct_" + secrets.token_hex(16)


def token_forms(token):
    """The token as text, as UTF-16 text, and as the hex dumps of Wine's registry files."""
    utf16 = token.encode("utf-16-le")
    return [
        token.encode(),
        utf16,
        ",".join(f"{b:02x}" for b in utf16).encode(),
        ",".join(f"{b:02x}" for b in token.encode()).encode(),
    ]


def files_holding(wine: Wine, token, since):
    """Files in the prefix written since `since` that hold the token, outside the data dir."""
    data_dir = wine.data_dir.resolve()
    forms = token_forms(token)
    found = []
    for path in wine.prefix.rglob("*"):
        try:
            if not path.is_file() or path.is_symlink() or path.stat().st_mtime < since:
                continue
            if data_dir in path.resolve().parents:
                continue
            content = path.read_bytes()
        except OSError:
            continue
        if path.suffix == ".reg":
            content = content.replace(b"\\\n", b"").replace(b" ", b"")
        if any(form in content for form in forms):
            found.append(str(path))
    return found


def read_config(wine: Wine):
    return json.loads((wine.data_dir / "config.json").read_text(encoding="utf-8"))


def expect_success(outcome, token, what):
    rc, out, err = outcome
    check(rc == 0, f"{what}: exit code {rc}, stderr {err!r}")
    check(err == "", f"{what}: unexpected stderr {err!r}")
    check(one_line(out), f"{what}: expected one line on stdout, got {out!r}")
    if token:
        check(token not in out + err, f"{what}: the token appeared in the output")
    return out


def expect_installed(wine: Wine, url, token):
    wine.wait_for_state("RUNNING")
    values = wine.service_values()
    check(values is not None, "the service's registry key is missing")
    expected_image = f'"{AGENT}" service'
    check(values.get("ImagePath") == expected_image, f"ImagePath is {values.get('ImagePath')!r}")
    check(values.get("ObjectName") == "LocalSystem", f"ObjectName is {values.get('ObjectName')!r}")
    check(values.get("Start") == "0x2", f"start type is {values.get('Start')!r}, expected automatic")
    check(values.get("Type") == "0x10", f"service type is {values.get('Type')!r}, expected own process")
    check(all(token not in v for v in values.values()), "the token appeared in the service's registry values")
    config = read_config(wine)
    check(config == {"server_url": url, "enrollment_token": token}, f"config holds {sorted(config)}")
    mode = stat.S_IMODE(wine.data_dir.stat().st_mode)
    # Wine maps a directory's access list to its mode bits: nothing for anyone else.
    check(mode & 0o007 == 0, f"the data directory is open to others (mode {oct(mode)})")


def scenario_lifecycle(wine: Wine):
    expect_success(wine.agent(["uninstall", "--purge"]), None, "cleaning up first")
    started = time.time() - 2

    first_token, first_url = new_token(), "https://fleet.example:8220/agents"
    out = expect_success(wine.agent(["install", "--server-url", first_url], first_token), first_token, "install")
    check(out.startswith("Installed"), f"install said {out!r}")
    expect_installed(wine, first_url, first_token)

    second_token, second_url = new_token(), "http://0x7f.0.0.1:9/"
    out = expect_success(wine.agent(["install", "--server-url", second_url], second_token), second_token, "reinstall")
    check(out.startswith("Reconfigured"), f"reinstall said {out!r}")
    expect_installed(wine, second_url, second_token)

    rc, out, err = wine.run(["sc", "stop", SERVICE])
    check(rc == 0, f"sc stop failed ({rc}): {out!r} {err!r}")
    wine.wait_for_state("STOPPED")
    rc, out, err = wine.run(["sc", "start", SERVICE])
    check(rc == 0, f"sc start failed ({rc}): {out!r} {err!r}")
    wine.wait_for_state("RUNNING")

    out = expect_success(wine.agent(["uninstall"]), None, "uninstall")
    check(out.startswith("Removed the service"), f"uninstall said {out!r}")
    check(wine.service_state() is None, "the service still exists after uninstall")
    check(wine.service_values() is None, "the service's registry key survived uninstall")
    check((wine.data_dir / "config.json").is_file(), "uninstall without --purge deleted the configuration")

    out = expect_success(wine.agent(["uninstall"]), None, "uninstall of a missing service")
    check("not installed" in out, f"second uninstall said {out!r}")

    out = expect_success(wine.agent(["uninstall", "--purge"]), None, "purge")
    check("Deleted" in out, f"purge said {out!r}")
    check(not wine.data_dir.exists(), "purge left the data directory")
    check(wine.root_data_dir.is_dir(), "purge deleted the shared Brindlecove directory")

    # A purge while the service runs removes both.
    token = new_token()
    expect_success(wine.agent(["install", "--server-url", "https://[::1]:8443"], token), token, "install again")
    wine.wait_for_state("RUNNING")
    out = expect_success(wine.agent(["uninstall", "--purge"]), None, "uninstall --purge")
    check(out.startswith("Removed the service") and "Deleted" in out, f"uninstall --purge said {out!r}")
    check(wine.service_state() is None, "the service still exists after uninstall --purge")
    check(not wine.data_dir.exists(), "uninstall --purge left the data directory")

    # The registry reaches its files only when the wineserver ends, so this comes last: a
    # restarted prefix starts its automatic services again, racing with anything done next.
    wine.stop_keeper()
    wine.flush()
    for leaked in (first_token, second_token, token):
        leaks = files_holding(wine, leaked, started)
        check(not leaks, f"the token was written outside the data directory: {leaks}")


def scenario_rejected(wine: Wine):
    expect_success(wine.agent(["uninstall", "--purge"]), None, "cleaning up first")
    token = new_token()
    url = "https://fleet.example/"
    cases = [
        # name, arguments, token, exit code, text on stderr
        ("no arguments", [], None, 2, "a command is required"),
        ("unknown command", ["frobnicate"], token, 2, "unknown command"),
        ("install without url", ["install"], token, 2, "--server-url is required"),
        ("stray argument", ["uninstall", token], token, 2, "unexpected argument"),
        ("purge with a value", ["uninstall", "--purge=" + token], token, 2, "--purge takes no value"),
        ("missing token", ["install", "--server-url", url], None, 1, f"{TOKEN_VARIABLE} is not set"),
        ("empty token", ["install", "--server-url", url], "", 1, f"{TOKEN_VARIABLE} is not set"),
        ("bad token", ["install", "--server-url", url], token + ".x", 1, "enrollment token"),
        ("plain http", ["install", "--server-url", "http://fleet.example/"], token, 1, "server URL"),
        ("credentials", ["install", "--server-url", "https://u:p@fleet.example/"], token, 1, "server URL"),
        ("not a url", ["install", "--server-url", "fleet.example"], token, 1, "server URL"),
        ("service from a console", ["service"], token, 1, "running as the service"),
    ]
    failures = []
    for name, args, case_token, expected_rc, expected_text in cases:
        rc, out, err = wine.agent(args, case_token)
        problems = []
        if rc != expected_rc:
            problems.append(f"exit code {rc}, expected {expected_rc}")
        if out != "":
            problems.append(f"stdout {out!r}")
        if not one_line(err):
            problems.append(f"expected one line on stderr, got {err!r}")
        if not err.startswith("brindlecove-agent: ") or expected_text not in err:
            problems.append(f"stderr {err!r} lacks {expected_text!r}")
        if token in out + err:
            problems.append("the token appeared in the output")
        if wine.data_dir.exists():
            problems.append("the data directory was created")
        if problems:
            failures.append(f"{name}: " + "; ".join(problems))
    if wine.service_values() is not None:
        failures.append("a rejected command created the service")
    check(not failures, "\n".join(failures))


def expect_start_failure(outcome, token, what):
    rc, out, err = outcome
    check(rc == 1, f"{what}: exit code {rc}, expected 1 (stderr {err!r})")
    check(out == "", f"{what}: unexpected stdout {out!r}")
    check(one_line(err) and "starting the service" in err, f"{what}: stderr {err!r}")
    check(token not in out + err, f"{what}: the token appeared in the output")


def scenario_failed_install(wine: Wine):
    expect_success(wine.agent(["uninstall", "--purge"]), None, "cleaning up first")
    url = "https://fleet.example/"

    # A service that this run created goes again when its start fails, and a later run installs
    # and removes as if there had been no failure.
    token = new_token()
    expect_start_failure(wine.run([UNSTARTABLE_AGENT, "install", "--server-url", url], token), token, "install")
    check(wine.service_values() is None, "the failed installation left its service behind")
    out = expect_success(wine.agent(["install", "--server-url", url], token), token, "install after the failure")
    check(out.startswith("Installed"), f"install after the failure said {out!r}")
    expect_installed(wine, url, token)

    # A service that was there before the run is never deleted by it: it stays for a repair or
    # a removal.
    expect_start_failure(wine.run([UNSTARTABLE_AGENT, "install", "--server-url", url], token), token,
                         "reconfiguring")
    check(wine.service_values() is not None, "a failed reconfiguration deleted the service it found")
    out = expect_success(wine.agent(["uninstall", "--purge"]), None, "uninstall after the failure")
    check(out.startswith("Removed the service"), f"uninstall after the failure said {out!r}")
    check(wine.service_values() is None, "the service survived its removal")


def scenario_purge_swap(wine: Wine):
    """A folder of the data directory is swapped for a link while the purge is held in the
    deletion of a file elsewhere in it: what the link points to survives."""
    expect_success(wine.agent(["uninstall", "--purge"]), None, "cleaning up first")
    token = new_token()
    expect_success(wine.agent(["install", "--server-url", "https://fleet.example/"], token), token, "install")
    victim = wine.drive_c("victim")
    shutil.rmtree(victim, ignore_errors=True)
    victim.mkdir()
    for name in ("one", "two"):
        (victim / name).write_text("not the agent's")
    files = []
    for folder in ("first", "second"):
        (wine.data_dir / folder).mkdir()
        for name in ("a", "b"):
            (wine.data_dir / folder / name).write_text(name)
            files.append(wine.data_dir / folder / name)

    other = moved = None
    try:
        hold = HeldUnlink(wine, files)
        try:
            purge = wine.start([AGENT, "uninstall", "--purge"])
            held = Path(hold.wait_for_hold())
            print(f"  held in the deletion of {held}", flush=True)
            # The folder that the walk has not reached yet becomes a link to the victim.
            other = next(wine.data_dir / f for f in ("first", "second") if f != held.parent.name)
            moved = wine.drive_c("moved-" + other.name)
            shutil.rmtree(moved, ignore_errors=True)
            other.rename(moved)
            other.symlink_to(victim, target_is_directory=True)
        finally:
            hold.release()
        _, out, err = purge.finish()
        survivors = sorted(p.name for p in victim.iterdir()) if victim.is_dir() else []
        check(survivors == ["one", "two"], f"the purge deleted through the link: {survivors} left of one, two")
        check(token not in out + err, "the token appeared in the output")
    finally:
        # The link goes whatever happened, so that the next scenario starts from a clean prefix.
        if other is not None and other.is_symlink():
            other.unlink()

    # With the link gone the purge finishes.
    expect_success(wine.agent(["uninstall", "--purge"]), None, "purge after the swap")
    check(not wine.data_dir.exists(), "the purge left the data directory")
    check(sorted(p.name for p in victim.iterdir()) == ["one", "two"], "the second purge touched the victim")
    shutil.rmtree(victim)
    shutil.rmtree(moved, ignore_errors=True)


def scenario_planted(wine: Wine):
    """A data directory that a user made before the installation, with a folder and files open
    to everyone: nobody but the system and administrators can write there after it."""
    expect_success(wine.agent(["uninstall", "--purge"]), None, "cleaning up first")
    data = wine.data_dir
    data.mkdir(parents=True)
    (data / "planted" / "deeper").mkdir(parents=True)
    (data / "planted" / "note.txt").write_text("kept")
    (data / "planted" / "deeper" / "more.txt").write_text("kept")
    (data / "loose.txt").write_text("kept")
    # Wine shows a file's access list from its mode: the bits for others are an entry for
    # Everyone, which a user's folder would carry on Windows.
    for path in [data, *data.rglob("*")]:
        path.chmod(0o777 if path.is_dir() else 0o666)
    # A second name for a file elsewhere: resetting it would change that file too.
    elsewhere = wine.drive_c("elsewhere.txt")
    elsewhere.write_text("someone's own")
    elsewhere.chmod(0o666)
    os.link(elsewhere, data / "planted" / "linked.txt")

    token = new_token()
    expect_success(wine.agent(["install", "--server-url", "https://fleet.example/"], token), token, "install")
    check(not (data / "planted" / "linked.txt").exists(), "the second name of a file elsewhere was kept")
    check(stat.S_IMODE(elsewhere.stat().st_mode) == 0o666 and elsewhere.read_text() == "someone's own",
          "the file behind a second name was changed")
    elsewhere.unlink()
    open_to_others = [str(p.relative_to(data)) for p in [data, *data.rglob("*")]
                      if stat.S_IMODE(p.lstat().st_mode) & 0o007]
    check(not open_to_others, f"still open to everyone after the installation: {open_to_others}")
    kept = sorted(str(p.relative_to(data)) for p in data.rglob("*.txt"))
    check(kept == ["loose.txt", "planted/deeper/more.txt", "planted/note.txt"], f"the files found are {kept}")
    expect_success(wine.agent(["uninstall", "--purge"]), None, "purge")
    check(not data.exists(), "the purge left the data directory")


def scenario_tree_removal(wine: Wine):
    """The folder walk on its own, as the setup executable's removals use it: named files kept,
    read-only files, deep folders, a link that is never followed."""
    probe = "Z:" + str(wine.probe.parent / "file-tree-probe.exe").replace("/", "\\")
    tree = wine.drive_c("tree")
    victim = wine.drive_c("tree-victim")
    for path in (tree, victim):
        shutil.rmtree(path, ignore_errors=True)
    (tree / "keep.exe").mkdir(parents=True)
    (tree / "keep.exe" / "inside.txt").write_text("a folder is not kept by its name")
    (tree / "deep" / "er" / "still").mkdir(parents=True)
    (tree / "deep" / "er" / "still" / "file.txt").write_text("deep")
    (tree / "setup.exe").write_text("the removal copy")
    (tree / "read-only.txt").write_text("read-only")
    (tree / "read-only.txt").chmod(0o444)

    rc, out, err = wine.run([probe, "remove", r"C:\tree", "SETUP.EXE", "keep.exe"])
    check((rc, out, err) == (0, "removed\n", ""), f"removal keeping setup.exe: {(rc, out, err)!r}")
    left = sorted(str(p.relative_to(tree)) for p in tree.rglob("*"))
    check(left == ["setup.exe"], f"left after the removal keeping setup.exe: {left}")

    victim.mkdir()
    (victim / "kept.txt").write_text("not the product's")
    (tree / "link").symlink_to(victim, target_is_directory=True)
    wine.run([probe, "remove", r"C:\tree"])
    check((victim / "kept.txt").is_file(), "the removal went through a link")
    (tree / "link").unlink()

    rc, out, err = wine.run([probe, "remove", r"C:\tree"])
    check((rc, out, err) == (0, "removed\n", "") and not tree.exists(), f"removal of the rest: {(rc, out, err)!r}")
    rc, out, err = wine.run([probe, "remove", r"C:\tree"])
    check((rc, out, err) == (0, "absent\n", ""), f"removal of a missing folder: {(rc, out, err)!r}")
    shutil.rmtree(victim)


def action_setup(wine: Wine, exe: Path):
    check(exe.is_file(), f"{exe} is missing; build the windows preset first")
    if not (wine.prefix / "system.reg").is_file():
        wine.prefix.mkdir(parents=True, exist_ok=True)
        subprocess.run(["wineboot", "-i"], env=wine.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=600, check=True)
    wine.install_dir.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(exe, wine.install_dir / "brindlecove-agent.exe")
    unstartable = wine.install_dir / UNSTARTABLE_DIR.rsplit("\\", 1)[1]
    unstartable.mkdir(exist_ok=True)
    shutil.copyfile(exe, unstartable / "brindlecove-agent.exe")


def action_cleanup(wine: Wine):
    if (wine.install_dir / "brindlecove-agent.exe").is_file():
        wine.agent(["uninstall", "--purge"])
    wine.stop_keeper()
    wine.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--exe", type=Path, required=True)
    parser.add_argument("--prefix", type=Path, required=True)
    scenarios = {"lifecycle": scenario_lifecycle, "rejected": scenario_rejected,
                 "failed_install": scenario_failed_install, "purge_swap": scenario_purge_swap,
                 "planted": scenario_planted, "tree_removal": scenario_tree_removal}
    parser.add_argument("action", choices=["setup", "cleanup"] + sorted(scenarios))
    options = parser.parse_args()

    # The exit-code probe is built beside the runner.
    wine = Wine(options.prefix.resolve(), options.exe.resolve().parent / "exit-code-probe.exe")
    try:
        if options.action != "setup":
            wine.start_keeper()
        if options.action == "setup":
            action_setup(wine, options.exe)
        elif options.action == "cleanup":
            action_cleanup(wine)
        else:
            scenarios[options.action](wine)
    except (Failure, subprocess.SubprocessError) as error:
        print(f"FAIL {options.action}: {error}", file=sys.stderr)
        return 1
    finally:
        wine.stop_keeper()
    print(f"ok {options.action}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
