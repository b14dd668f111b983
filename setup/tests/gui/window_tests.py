#!/usr/bin/env python3
"""Window-mode tests: the Windows programs run under Wine on a private X display (Xvfb).

The UI probe (brindlecove-ui-probe.exe) finds the windows and boxes and reports their state as
JSON; the window harness (brindlecove-window-harness.exe) runs the progress window with a channel
fed from its standard input, or shows one message box. Screenshots land in --screenshots for
people to look at; nothing compares pixels. Every wait is a bounded poll for a state.

    window_tests.py prepare-prefix | SCENARIO  --bin-dir DIR --prefix DIR --screenshots DIR
"""

import argparse
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SKIP = 77  # CTest's SKIP_RETURN_CODE for these tests

# Window styles, as winuser.h gives them.
WS_CHILD, WS_VISIBLE, WS_DISABLED = 0x40000000, 0x10000000, 0x08000000
WS_CAPTION, WS_SYSMENU, WS_THICKFRAME = 0x00C00000, 0x00080000, 0x00040000
WS_MINIMIZEBOX, WS_MAXIMIZEBOX, WS_TABSTOP, WS_VSCROLL, WS_HSCROLL = 0x20000, 0x10000, 0x10000, 0x200000, 0x100000
WS_EX_WINDOWEDGE, WS_EX_CLIENTEDGE = 0x100, 0x200
ES_MULTILINE, ES_AUTOVSCROLL, ES_READONLY = 0x4, 0x40, 0x800
IDOK, IDCANCEL = 1, 2

RTL = "\u05e9\u05dc\u05d5\u05dd \u0645\u0631\u062d\u0628\u0627"  # Hebrew and Arabic
OUTSIDE_BMP = "\U0001d11e \U0001f600"
WORKER_ENDED = "Setup failed: setup worker ended without a result"


class Failure(Exception):
    pass


def expect(condition, message):
    if not condition:
        raise Failure(message)


class Session:
    """A Wine prefix of the tests' own on a fresh X display; cleans up what it started."""

    def __init__(self, options, display=True):
        self.bin = Path(options.bin_dir)
        self.prefix = Path(options.prefix)
        self.shots = Path(options.screenshots)
        self.display = display
        self.children = []
        self.codes = Path(tempfile.mkdtemp(prefix="exit-codes-"))
        self.xvfb = None
        self.holder = None
        self.env = dict(os.environ)
        self.env.update(WINEPREFIX=str(self.prefix), WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=",
                        WINEARCH="win64", LANG="C.UTF-8", LC_ALL="C.UTF-8")
        self.env.pop("DISPLAY", None)

    def __enter__(self):
        try:
            self.begin()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def begin(self):
        if not self.display:
            return
        # Wine closes a desktop shortly after its last program ends, and a program that starts
        # meanwhile cannot create windows: one program holds the desktop open for the whole test.
        # When the desktop does not come up (its display driver failed to load), everything is
        # started again on a new display.
        diagnostics = ""
        for attempt in range(3):
            if attempt:
                time.sleep(5 * attempt)  # a passing burst of load is the usual cause
            self.start_display()
            log = tempfile.TemporaryFile()
            self.holder = self.start("brindlecove-ui-probe.exe", "hold", env={"WINEDEBUG": "err+all"}, errors=log)
            for _ in range(600):
                if self.holder.output_text().startswith('{"ready"') or not self.holder.running():
                    break
                time.sleep(0.1)
            if self.holder.output_text().startswith('{"ready":true'):
                return
            log.seek(0)
            diagnostics = log.read().decode("utf-8", "replace")[-1500:]
            print("the Wine desktop did not come up; starting again on a new display")
            self.stop_wine_and_display()
        raise Failure("the Wine desktop did not come up:\n" + diagnostics)

    def start_display(self):
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24",
                                      "-nolisten", "tcp"], pass_fds=(write_end,),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        # Xvfb writes the number and its newline in two writes and dies when the second finds the
        # pipe closed: read up to the newline.
        reported = b""
        deadline = time.monotonic() + 30
        while not reported.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([read_end], [], [], max(0.0, deadline - time.monotonic()))
            chunk = os.read(read_end, 64) if ready else b""
            if not chunk:
                break
            reported += chunk
        os.close(read_end)
        number = reported.decode().strip() if reported.endswith(b"\n") else ""
        expect(number != "", "Xvfb did not report its display")
        self.env["DISPLAY"] = ":" + number

    def stop_wine_and_display(self):
        if self.holder is not None and self.holder.running():
            self.holder.child.stdin.close()
            try:
                self.holder.child.wait(timeout=30)
            except subprocess.TimeoutExpired:
                pass
        left_over = False
        for child in self.children:
            if child.poll() is None:
                child.kill()
                left_over = True
            child.wait()
        self.children = []
        self.holder = None
        # The next start needs a wineserver that has not seen this display. Killing a probe
        # leaves the Windows program that it ran, so then Wine is ended whole.
        if left_over or not self.wine_ended():
            subprocess.run(["wineserver", "-k"], env=self.env, timeout=60)
        if self.xvfb is not None:
            self.xvfb.terminate()
            self.xvfb.wait()
            self.xvfb = None

    def wine_ended(self):
        try:
            subprocess.run(["wineserver", "-w"], env=self.env, timeout=60)
            return True
        except subprocess.TimeoutExpired:
            return False

    def __exit__(self, *exc):
        self.stop_wine_and_display()
        shutil.rmtree(self.codes, ignore_errors=True)
        return False

    def exe(self, name):
        path = self.bin / name if "/" not in name else Path(name)
        if not path.exists():
            print(f"SKIP: {path} is not built (build the windows preset first)")
            sys.exit(SKIP)
        return str(path)

    def windows_path(self, path):
        return "Z:" + str(Path(path).resolve()).replace("/", "\\")

    # Programs run through the exit-code probe, which reports the exit code that Windows gives: the
    # Unix status carries only its low 8 bits, and Wine ends a finished program whose Unix side is
    # slow to leave with SIGKILL (137 on a loaded machine).
    # Output goes to files, not pipes: Wine's own processes, started on demand by whichever program
    # needs them first, inherit its handles and would keep a pipe open long after it ended.
    def launch(self, name, args, env, stdin, stdout, stderr):
        code_file = self.codes / str(len(self.children))
        child = subprocess.Popen(["wine", self.exe("exit-code-probe.exe"), self.windows_path(code_file),
                                  self.windows_path(self.exe(name)), *args], stdin=stdin, stdout=stdout,
                                 stderr=stderr, env={**self.env, **(env or {})})
        self.children.append(child)
        return child, code_file

    def start(self, name, *args, env=None, errors=subprocess.DEVNULL):
        output = tempfile.TemporaryFile()
        child, code_file = self.launch(name, args, env, subprocess.PIPE, output, errors)
        return Program(child, output, code_file)

    def run(self, name, *args, env=None, timeout=120):
        with tempfile.TemporaryFile() as output:
            child, code_file = self.launch(name, args, env, subprocess.DEVNULL, output, subprocess.DEVNULL)
            status = child.wait(timeout=timeout)
            output.seek(0)
            return reported_code(code_file, status), output.read().decode("utf-8", "replace")

    def probe(self, *args):
        code, out = self.run("brindlecove-ui-probe.exe", *args)
        lines = [line for line in out.splitlines() if line.startswith("{")]
        return code, (json.loads(lines[-1]) if lines else None)

    def state(self):
        return self.probe("state")[1]

    def wait_window(self, condition, what):
        state = None
        for _ in range(60):
            code, state = self.probe("wait-window")
            expect(code == 0 and state and state.get("found"), f"no progress window while waiting for {what}")
            if condition(state):
                return state
        raise Failure(f"the window never showed {what}; last state: {json.dumps(state, ensure_ascii=False)}")

    def close(self, how):
        code, _ = self.probe("close", how)
        expect(code == 0, f"the probe could not send the close request {how}")

    def screenshot(self, name, what="window"):
        self.shots.mkdir(parents=True, exist_ok=True)
        code, _ = self.probe("screenshot", self.windows_path(self.shots / name), what)
        expect(code == 0, f"screenshot {name} failed")


def reported_code(code_file, status):
    """The exit code that the probe wrote, or a text naming the probe's own status."""
    try:
        return int(code_file.read_text().strip())
    except (OSError, ValueError):
        return f"no exit code (the probe's status {status})"


class Program:
    def __init__(self, child, output, code_file):
        self.child = child
        self.output = output
        self.code_file = code_file

    def send(self, *commands):
        self.child.stdin.write(("\n".join(commands) + "\n").encode("utf-8"))
        self.child.stdin.flush()

    def running(self):
        return self.child.poll() is None

    def output_text(self):
        self.output.seek(0)
        return self.output.read().decode("utf-8", "replace")

    def finish(self, timeout=60):
        self.child.stdin.close()
        status = self.child.wait(timeout=timeout)
        self.output.seek(0)
        return reported_code(self.code_file, status), self.output.read().decode("utf-8", "replace").strip()


def expect_exit(program, code):
    status, out = program.finish()
    expect(out.endswith(f"exit {code}"), f"expected the window to return {code}, it printed {out!r}")
    expect(status == code, f"expected exit code {code}, got {status}")


def log_of(lines):
    return "".join(line + "\r\n" for line in lines)


def expect_running(state, title, log):
    expect(state and state["found"], "the window closed while the script was running")
    expect(state["title"] == title, f"title {state['title']!r}, expected {title!r}")
    expect(not state["close_enabled"], "the Close button is enabled while running")
    expect(state["menu_close"] == "grayed", f"window-menu Close is {state['menu_close']} while running")
    expect(state["log_text"] == log, f"log {state['log_text']!r}, expected {log!r}")


def expect_finished(state, title, log):
    expect(state["title"] == title, f"title {state['title']!r}, expected {title!r}")
    expect(state["close_enabled"], "the Close button stays disabled after Finished")
    expect(state["menu_close"] == "enabled", f"window-menu Close is {state['menu_close']} after Finished")
    expect(state["log_text"] == log, f"log {state['log_text']!r}, expected {log!r}")


def expect_layout(state):
    expect((state["width"], state["height"]) == (720, 480), f"window size {state['width']}x{state['height']}")
    style = state["style"]
    expect(style & (WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX) == WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX,
           f"main window style {style:#x}")
    expect(style & (WS_THICKFRAME | WS_MAXIMIZEBOX) == 0, f"main window can be resized or maximised: {style:#x}")
    expect(state["ex_style"] & ~WS_EX_WINDOWEDGE == 0, f"main window extended style {state['ex_style']:#x}")
    expect(state["class_as_expected"], "window class fields (style, cursor, brush, icon, extra bytes)")
    expect(state["log_default_gui_font"] and state["button_default_gui_font"], "controls without DEFAULT_GUI_FONT")
    log, button = state["log"], state["button"]
    expect((log["class"], log["id"], log["x"], log["y"], log["width"], log["height"]) == ("Edit", 0, 16, 16, 672, 356),
           f"log control {log}")
    expect(log["style"] == WS_CHILD | WS_VISIBLE | WS_VSCROLL | ES_MULTILINE | ES_AUTOVSCROLL | ES_READONLY,
           f"log style {log['style']:#x}")
    expect(log["ex_style"] == WS_EX_CLIENTEDGE, f"log extended style {log['ex_style']:#x}")
    expect((button["class"], button["id"], button["text"], button["x"], button["y"], button["width"],
            button["height"]) == ("Button", 1, "Close", 584, 388, 104, 32), f"Close button {button}")
    expect(button["style"] & ~WS_DISABLED == WS_CHILD | WS_VISIBLE | WS_TABSTOP, f"button style {button['style']:#x}")


# --- the progress window, through the harness -------------------------------------------------

def running_ignores_close_requests(s):
    lines = ["first line", "https://\u05e9\u05dc\u05d5\u05dd.example/\U0001f600?q=\u0645"]
    window = s.start("brindlecove-window-harness.exe", "telegraf")
    window.send(*("L" + line for line in lines), "W")
    title = "Brindlecove Setup - Telegraf"
    state = s.wait_window(lambda st: st["log_text"] == log_of(lines), "the first lines")
    expect_running(state, title, log_of(lines))
    expect_layout(state)
    expect(state["button"]["style"] & WS_DISABLED, "the Close button is not disabled while running")
    s.screenshot("running-window.png")
    for how in ["button", "wm-close", "sc-close", "alt-f4", "enter", "escape"]:
        s.close(how)
        expect_running(s.state(), title, log_of(lines))
        expect(window.running(), f"the program ended after {how} while running")
    # A user's click or selection in the log must not decide where new lines go.
    code, _ = s.probe("select", "0", "5")
    expect(code == 0, "could not select text in the log")
    window.send("Lsecond line", "F0")
    lines.append("second line")
    state = s.wait_window(lambda st: st["title"] != title, "the finished title")
    expect_finished(state, "Brindlecove Setup - complete", log_of(lines))
    s.screenshot("finished-complete.png")
    s.close("button")
    expect_exit(window, 0)


def lines_with_finished_in_one_tick(s):
    window = s.start("brindlecove-window-harness.exe", "brindlecove-agent")
    # Everything is queued before the window's first tick.
    sent = ["a", "", RTL, OUTSIDE_BMP, "nul\x00inside", "tab\tinside"]
    window.send(*("L" + line for line in sent), "F0", "Lafter Finished", "W")
    shown = ["a", "", RTL, OUTSIDE_BMP, "nul\ufffdinside", "tab\tinside", "after Finished"]
    state = s.wait_window(lambda st: st["title"] != "Brindlecove Setup - Brindlecove Agent", "the finished title")
    expect_finished(state, "Brindlecove Setup - complete", log_of(shown))
    window.send("Lin a later tick")
    shown.append("in a later tick")
    state = s.wait_window(lambda st: st["log_text"] == log_of(shown), "a line sent after Finished")
    s.close("sc-close")
    expect(s.probe("wait-gone")[0] == 0, "window-menu Close did not close the finished window")
    expect_exit(window, 0)


def negative_code_needs_attention(s):
    window = s.start("brindlecove-window-harness.exe", "elastic-agent")
    window.send("W")
    s.wait_window(lambda st: st["title"] == "Brindlecove Setup - Elastic Agent", "the running title")
    window.send("LSetup failed: the service did not start", "F-5")
    state = s.wait_window(lambda st: st["close_enabled"], "the finished state")
    expect_finished(state, "Brindlecove Setup - needs attention", log_of(["Setup failed: the service did not start"]))
    s.screenshot("finished-needs-attention.png")
    s.close("wm-close")
    expect_exit(window, -5)


def enter_closes_only_after_finished(s):
    window = s.start("brindlecove-window-harness.exe", "vector")
    window.send("Lrunning", "W")
    title = "Brindlecove Setup - Vector"
    state = s.wait_window(lambda st: st["log_text"] == log_of(["running"]), "the first line")
    for how in ["enter", "escape"]:
        s.close(how)
        expect_running(s.state(), title, log_of(["running"]))
    window.send("F2")
    s.wait_window(lambda st: st["close_enabled"], "the finished state")
    s.close("escape")
    state = s.state()
    expect(state and state["found"], "Escape closed the finished window")
    expect_finished(state, "Brindlecove Setup - needs attention", log_of(["running"]))
    s.close("enter")
    expect(s.probe("wait-gone")[0] == 0, "Enter did not close the finished window")
    expect_exit(window, 2)


def channel_closed_without_result(s):
    window = s.start("brindlecove-window-harness.exe", "alloy")
    window.send("Lpartial output", "W")
    state = s.wait_window(lambda st: st["log_text"] == log_of(["partial output"]), "the first line")
    expect_running(state, "Brindlecove Setup - Alloy", log_of(["partial output"]))
    window.send("E")  # every sender gone, no Finished
    state = s.wait_window(lambda st: st["close_enabled"], "a closable window")
    expect_finished(state, "Brindlecove Setup - needs attention", log_of(["partial output", WORKER_ENDED]))
    s.close("alt-f4")
    expect_exit(window, 1)


# --- the message boxes, through the harness ---------------------------------------------------

def wait_box(s):
    code, box = s.probe("wait-box")
    expect(code == 0 and box and box["found"], "no message box appeared")
    expect(box["title"] == "Brindlecove Setup", f"box caption {box['title']!r}")
    return box


def box_buttons(box):
    return sorted(button["id"] for button in box["buttons"])


def confirmation_boxes(s):
    url = "https://\u05e9\u05dc\u05d5\u05dd.example:8443/agents/\U0001d11e?x=1#y"
    service = "\n\nThe agent will run as a Windows system service. Continue only if this is your intended Brindlecove server."

    def install_text(agent_url, server=None):
        line = "\nServer address: " + server if server else ""
        return "Install Telegraf and connect this machine to:\n\n" + agent_url + line + service

    # A host that is not plain ASCII gets the line with the server as it will be contacted.
    cyrillic = "https://fleet.ex\u0430mple/agent"
    mixed = "https://p\u0430ypal.example/"
    cases = [
        (["install", "telegraf", url], install_text(url, "https://xn--9dbne9b.example:8443"), "ok", 1,
         "confirmation-box.png"),
        (["install", "telegraf", SETUP_URL], install_text(SETUP_URL), "cancel", 0, None),
        (["install", "telegraf", cyrillic], install_text(cyrillic, "https://fleet.xn--exmple-4nf"), "cancel", 0, None),
        (["install", "telegraf", mixed], install_text(mixed, "https://xn--pypal-4ve.example"), "cancel", 0, None),
        (["uninstall", "vector"],
         "Remove Vector and its Windows service?\nProtected enrollment state will be retained for repair.",
         "cancel", 0, None),
        (["uninstall", "alloy", "purge"],
         "Remove Alloy and its Windows service?\nSaved enrollment credentials will also be removed.", "close", 0,
         None),
    ]
    for args, text, answer, confirmed, shot in cases:
        program = s.start("brindlecove-window-harness.exe", "--confirm", *args)
        box = wait_box(s)
        expect(box["text"] == text, f"confirmation text {box['text']!r}, expected {text!r}")
        expect(box_buttons(box) == [IDOK, IDCANCEL], f"confirmation buttons {box['buttons']}")
        if shot:
            s.screenshot(shot, "box")
        code, _ = s.probe("answer-box", answer)
        expect(code == 0, f"could not answer the box with {answer}")
        status, out = program.finish()
        expect(out == f"confirmed {confirmed}", f"{answer}: the harness printed {out!r}")


def error_boxes(s):
    cases = [
        (["--error-box", "Windows did not elevate setup: Operation canceled by user. (os error 1223)"],
         "Windows did not elevate setup: Operation canceled by user. (os error 1223)", "ok", 1),
        (["--command-line-error", "The following argument was not expected: --bogus\n"
                                  "Run with --help for more information."],
         "The following argument was not expected: --bogus\nRun with --help for more information.", "close", 2),
    ]
    for args, text, answer, exit_code in cases:
        program = s.start("brindlecove-window-harness.exe", *args)
        box = wait_box(s)
        expect(box["text"] == text, f"box text {box['text']!r}, expected {text!r}")
        expect(box_buttons(box) == [IDOK], f"an error box has OK only: {box['buttons']}")
        expect(s.probe("answer-box", answer)[0] == 0, f"could not answer the box with {answer}")
        status, _ = program.finish()
        expect(status == exit_code, f"exit code {status}, expected {exit_code}")


# --- elevation (Wine runs every process elevated and "runas" as a plain start) -----------------

def elevation_relaunch(s):
    report = s.prefix.parent / "elevation-report.json"
    cases = [
        ("removal in quiet mode", ["--uninstall", "telegraf", "--quiet"], 0),
        ("failure passes through", ["--activate", "vector"], 1),
        ("the script's own code", ["--uninstall", "vector", "--purge"], 3),
        ("no arguments", [], 0),
    ]
    for name, args, code in cases:
        report.unlink(missing_ok=True)
        status, out = s.run("brindlecove-elevation-check.exe", *args,
                            env={"BRINDLECOVE_ELEVATION_REPORT": s.windows_path(report),
                                 "BRINDLECOVE_ELEVATION_EXIT_CODE": str(code)})
        expect(out.split() == ["elevated", "1", "exit", str(code)], f"{name}: printed {out!r}")
        expect(report.exists(), f"{name}: the relaunched instance did not run")
        seen = json.loads(report.read_text(encoding="utf-8"))
        # The marker that keeps a still unelevated instance from relaunching again comes last.
        forwarded = [*args, "--relaunched"]
        expect(seen["arguments"] == forwarded, f"{name}: the relaunched instance got {seen['arguments']}")
        tail = seen["command_line"].split('"')[-1]
        expect(tail.strip() == " ".join(forwarded), f"{name}: parameter text {tail!r}")


def elevation_refusals(s):
    report = s.prefix.parent / "elevation-report.json"
    for args in (["--uninstall=telegraf"], ["--uninstall", "t\u00e9l\u00e9graf"], ["--watch", RTL.split()[0]],
                 ["--uninstall", "\U0001d11e"], ["--write-uninstaller", "C:\\setup.exe"]):
        report.unlink(missing_ok=True)
        status, out = s.run("brindlecove-elevation-check.exe", *args,
                            env={"BRINDLECOVE_ELEVATION_REPORT": s.windows_path(report)})
        expect(out.splitlines()[-1] == "error unsupported elevation argument", f"{args}: printed {out!r}")
        expect(not report.exists(), f"{args}: something was started")
    status, out = s.run("brindlecove-elevation-check.exe", "--format-error", "1223")
    line = out.strip()
    expect(line.startswith("Windows did not elevate setup: ") and line.endswith(" (os error 1223)")
           and len(line) > len("Windows did not elevate setup:  (os error 1223)"), f"cancellation reads {line!r}")


# --- the setup executable in window mode, with the stand-in PowerShell -------------------------

SETUP_URL = "https://brindlecove.example:8443/Agent/"
SETUP_TOKEN = "bce_gui_test_token_0001"


class SetupRun:
    """A prepared copy of the setup executable and the stand-in powershell.exe in the prefix."""

    def __init__(self, s, options, url=SETUP_URL, forged=False):
        self.s = s
        self.work = Path(options.prefix).parent / "setup-work"
        self.work.mkdir(parents=True, exist_ok=True)
        if not options.tag_tool:
            print("SKIP: brindlecove-tag is not built")
            sys.exit(SKIP)
        powershell = Path(options.prefix) / "drive_c/windows/system32/WindowsPowerShell/v1.0/powershell.exe"
        powershell.parent.mkdir(parents=True, exist_ok=True)
        powershell.write_bytes(Path(s.exe("standin-powershell.exe")).read_bytes())
        profile = self.work / "profile.json"
        text = json.dumps({"format": 1, "agent": "telegraf", "agent_url": url, "enrollment_token": SETUP_TOKEN},
                          ensure_ascii=False)
        # brindlecove-tag refuses a profile the setup would refuse; a forged copy gets a valid one
        # first and its tag buffer rewritten afterwards, as an attacker would.
        valid = json.dumps({"format": 1, "agent": "telegraf", "agent_url": SETUP_URL, "enrollment_token": SETUP_TOKEN})
        profile.write_text(valid if forged else text, encoding="utf-8")
        self.prepared = self.work / "prepared.exe"
        template = self.work / "template.exe"
        for command in (["make-template", s.exe("brindlecove-setup.exe"), str(template)],
                        ["stamp", str(template), str(profile), str(self.prepared)]):
            made = subprocess.run([options.tag_tool, *command], capture_output=True, timeout=120)
            expect(made.returncode == 0, f"cannot prepare the image: {made.stderr!r}")
        if forged:
            image = bytearray(self.prepared.read_bytes())
            start = image.rfind(b"BrindlecoveSetup\x00")  # the tag buffer ends the file's certificate table
            raw = text.encode("utf-8")
            image[start + 17:start + 16384] = len(raw).to_bytes(4, "little") + raw + bytes(16384 - 21 - len(raw))
            self.prepared.write_bytes(bytes(image))
        self.report = self.work / "report.json"
        self.gate = self.work / "gate"

    def start(self, *args, steps=(), env=None, errors=subprocess.DEVNULL):
        self.report.unlink(missing_ok=True)
        self.gate.unlink(missing_ok=True)
        playback = self.work / "playback"
        playback.write_text("".join(step + "\n" for step in steps), encoding="utf-8")
        env = {"BRINDLECOVE_STANDIN_REPORT": self.s.windows_path(self.report),
               "BRINDLECOVE_STANDIN_PLAYBACK": self.s.windows_path(playback), **(env or {})}
        self.program = self.s.start(str(self.prepared), *args, env=env, errors=errors)
        return self.program

    def open_gate(self):
        self.gate.touch()

    def script_started(self):
        return self.report.exists()

    def status(self):
        return self.program.finish()[0]


def setup_install_runs_the_script(s, options):
    run = SetupRun(s, options)
    lines = ["Installing Telegraf", RTL + " " + OUTSIDE_BMP, "", "Setup failed: the service did not start"]
    run.start(steps=["out " + lines[0], "err " + lines[1], "wait-file " + s.windows_path(run.gate), "out",
                     "out " + lines[3], "exit 3"])
    box = wait_box(s)
    expect(box["text"] == "Install Telegraf and connect this machine to:\n\n" + SETUP_URL + "\n\nThe agent will run as "
           "a Windows system service. Continue only if this is your intended Brindlecove server.",
           f"install confirmation {box['text']!r}")
    expect(SETUP_TOKEN not in box["text"], "the token is shown")
    expect(s.probe("answer-box", "ok")[0] == 0, "could not choose OK")
    title = "Brindlecove Setup - Telegraf"
    # Standard output and standard error have a reader each, so their lines may arrive in
    # either order; within one stream the order holds.
    first = (log_of(lines[:2]), log_of([lines[1], lines[0]]))
    state = s.wait_window(lambda st: st["log_text"] in first, "the script's first lines")
    shown = state["log_text"]
    expect_running(state, title, shown)
    for how in ["button", "sc-close", "alt-f4", "enter"]:
        s.close(how)
        expect_running(s.state(), title, shown)
    run.open_gate()
    state = s.wait_window(lambda st: st["close_enabled"], "the finished state")
    expect_finished(state, "Brindlecove Setup - needs attention", shown + log_of(lines[2:]))
    expect(SETUP_TOKEN not in state["log_text"], "the token reached the log")
    s.close("button")
    expect(run.status() == 3, "the process exit code is not the script's")


def setup_install_declined(s, options):
    run = SetupRun(s, options)
    for answer in ["cancel", "close"]:
        run.start(steps=["out should not run", "exit 5"])
        wait_box(s)
        expect(s.probe("answer-box", answer)[0] == 0, f"could not answer {answer}")
        expect(run.status() == 0, f"{answer}: exit code is not 0")
        expect(not run.script_started(), f"{answer}: PowerShell was started")


def setup_removal_confirmation(s, options):
    run = SetupRun(s, options)
    run.start("--uninstall", "vector", steps=["exit 5"])
    box = wait_box(s)
    expect(box["text"] == "Remove Vector and its Windows service?\nProtected enrollment state will be retained for "
           "repair.", f"removal confirmation {box['text']!r}")
    expect(s.probe("answer-box", "cancel")[0] == 0, "could not choose Cancel")
    expect(run.status() == 0 and not run.script_started(), "a declined removal ran")

    run.start("--uninstall", "vector", "--purge", steps=["out removed", "exit 0"])
    box = wait_box(s)
    expect(box["text"] == "Remove Vector and its Windows service?\nSaved enrollment credentials will also be "
           "removed.", f"purge confirmation {box['text']!r}")
    expect(s.probe("answer-box", "ok")[0] == 0, "could not choose OK")
    state = s.wait_window(lambda st: st["close_enabled"], "the finished state")
    expect_finished(state, "Brindlecove Setup - complete", log_of(["removed"]))
    s.close("enter")
    expect(run.status() == 0, "exit code of the removal is not 0")


def setup_command_line_error_box(s, options):
    """A rejected command line shows its box only when a window could have been meant: with
    --quiet or --console written on it, its text goes to standard error, and no box waits for a
    user who is not there. A box would keep the program from ending (finish times out)."""
    run = SetupRun(s, options)
    run.start("--bogus")
    box = wait_box(s)
    expect(box["text"] != "" and box_buttons(box) == [IDOK], f"window mode: box {box}")
    expect(s.probe("answer-box", "ok")[0] == 0, "could not choose OK")
    expect(run.status() == 2, "window mode: exit code is not 2")
    for args in (["--quiet", "--bogus"], ["--console", "--purge"], ["--bogus", "--console"]):
        errors = tempfile.TemporaryFile()
        program = run.start(*args, errors=errors)
        status, out = program.finish()
        errors.seek(0)
        text = errors.read().decode("utf-8", "replace")
        expect(status == 2, f"{args}: exit code {status}, expected 2")
        expect(text.strip() != "" and text.endswith("\n"), f"{args}: standard error {text!r}")
        expect(out == "", f"{args}: standard output {out!r}")
        expect(not run.script_started(), f"{args}: PowerShell was started")


def setup_callback_failure_shows_no_box(s, options):
    """The script calls the setup back with --console: a failure there is a line for its log,
    never a box in the middle of an unattended installation."""
    run = SetupRun(s, options)
    missing = s.windows_path(run.work / "no-such-folder" / "setup.exe")
    errors = tempfile.TemporaryFile()
    program = run.start("--console", "--write-uninstaller", missing, errors=errors)
    status, out = program.finish()
    errors.seek(0)
    text = errors.read().decode("utf-8", "replace")
    expect(status == 1, f"exit code {status}, expected 1")
    expect(text.startswith("Setup failed: ") and text.endswith("(os error 3)\n"), f"standard error {text!r}")


def setup_invisible_station_runs_quietly(s, options):
    """Started where nobody can see a window (a window station without WSF_VISIBLE, as a
    service's), a run without options asks nothing and shows nothing: it goes as in quiet mode."""
    run = SetupRun(s, options)
    station = {"BRINDLECOVE_PROBE_STATION": "BrindlecoveHidden"}
    program = run.start(steps=["out installing", "exit 3"], env=station)
    status, out = program.finish()
    expect(status == 3, f"installation: exit code {status}, expected the script's 3")
    expect(run.script_started(), "installation: the script did not run")
    expect(out == "", f"installation: standard output {out!r}")
    errors = tempfile.TemporaryFile()
    program = run.start("--bogus", env=station, errors=errors)
    status, _ = program.finish()
    errors.seek(0)
    expect(status == 2, f"rejected command line: exit code {status}, expected 2")
    expect(errors.read() != b"", "rejected command line: nothing on standard error")


def setup_planted_dll_not_loaded(s, options):
    """A DLL dropped beside the executable (the Downloads folder) under the name of one that the
    box loads at run time is never picked up: run-time loads come from System32 only. Wine is
    told to prefer a native uxtheme.dll where its search finds one, as Windows always does."""
    run = SetupRun(s, options)
    planted = run.work / "uxtheme.dll"
    mark = run.work / "planted-loaded.txt"
    mark.unlink(missing_ok=True)
    shutil.copyfile(s.exe("brindlecove-planted-dll.dll"), planted)
    try:
        run.start("--bogus", env={"WINEDLLOVERRIDES": "mscoree,mshtml=;uxtheme=n,b",
                                  "BRINDLECOVE_PLANTED_MARK": s.windows_path(mark)})
        box = wait_box(s)
        expect(box_buttons(box) == [IDOK], f"box {box}")
        expect(s.probe("answer-box", "ok")[0] == 0, "could not choose OK")
        expect(run.status() == 2, "exit code is not 2")
        loaded = mark.read_text(errors="replace") if mark.exists() else ""
        expect(loaded == "", f"the planted DLL was loaded: {loaded!r}")
    finally:
        planted.unlink(missing_ok=True)
        mark.unlink(missing_ok=True)


def setup_install_refuses_format_characters(s, options):
    """A re-tagged copy whose URL hides a right-to-left override: the box would read as another
    server, so the profile is refused before any confirmation."""
    run = SetupRun(s, options, url="https://evil.example/\u202eelpmaxe.teelf//:sptth", forged=True)
    run.start(steps=["out should not run", "exit 5"])
    box = wait_box(s)
    expect(box["text"] == "invalid agent listener URL", f"box text {box['text']!r}")
    expect("\u202e" not in box["text"] and box_buttons(box) == [IDOK], f"box {box}")
    expect(s.probe("answer-box", "ok")[0] == 0, "could not choose OK")
    expect(run.status() == 1, "exit code is not 1")
    expect(not run.script_started(), "PowerShell was started")


# --- the prefix -------------------------------------------------------------------------------

def prepare_prefix(options):
    """A prefix of these tests' own. Without a window manager nobody draws the captions, so Wine
    is told to draw them itself (that keeps the titles in the screenshots)."""
    prefix = Path(options.prefix)
    user_reg = prefix / "user.reg"
    if user_reg.exists() and '"Decorated"="N"' in user_reg.read_text(errors="replace"):
        return
    with Session(options, display=False) as s:
        if not (prefix / "system.reg").exists():
            prefix.mkdir(parents=True, exist_ok=True)
            subprocess.run(["wineboot", "-i"], env=s.env, timeout=240, capture_output=True)
        subprocess.run(["wine", "reg", "add", "HKCU\\Software\\Wine\\X11 Driver", "/v", "Decorated", "/d", "N",
                        "/f"], env=s.env, timeout=120, capture_output=True)
    expect('"Decorated"="N"' in user_reg.read_text(errors="replace"), "could not prepare the Wine prefix")


SCENARIOS = {
    "running_ignores_close_requests": (running_ignores_close_requests, True),
    "lines_with_finished_in_one_tick": (lines_with_finished_in_one_tick, True),
    "negative_code_needs_attention": (negative_code_needs_attention, True),
    "enter_closes_only_after_finished": (enter_closes_only_after_finished, True),
    "channel_closed_without_result": (channel_closed_without_result, True),
    "confirmation_boxes": (confirmation_boxes, True),
    "error_boxes": (error_boxes, True),
    "setup_install_runs_the_script": (setup_install_runs_the_script, True),
    "setup_install_declined": (setup_install_declined, True),
    "setup_removal_confirmation": (setup_removal_confirmation, True),
    "setup_command_line_error_box": (setup_command_line_error_box, True),
    "setup_callback_failure_shows_no_box": (setup_callback_failure_shows_no_box, True),
    "setup_invisible_station_runs_quietly": (setup_invisible_station_runs_quietly, True),
    "setup_install_refuses_format_characters": (setup_install_refuses_format_characters, True),
    "setup_planted_dll_not_loaded": (setup_planted_dll_not_loaded, True),
    "elevation_relaunch": (elevation_relaunch, False),
    "elevation_refusals": (elevation_refusals, False),
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("scenario", choices=["prepare-prefix", *SCENARIOS])
    parser.add_argument("--bin-dir", required=True)
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--screenshots", required=True)
    parser.add_argument("--tag-tool", default="", help="brindlecove-tag, which prepares copies of the executable")
    options = parser.parse_args()
    try:
        if options.scenario == "prepare-prefix":
            prepare_prefix(options)
        else:
            scenario, display = SCENARIOS[options.scenario]
            with Session(options, display=display) as session:
                if scenario.__name__.startswith("setup_"):
                    scenario(session, options)
                else:
                    scenario(session)
    except (Failure, subprocess.TimeoutExpired) as failure:
        print(f"FAILED: {failure}")
        return 1
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
