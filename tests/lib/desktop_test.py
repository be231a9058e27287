#!/usr/bin/python3
"""The desktop program in a real window: started under Xvfb with its own session bus
(xvfb-run -a dbus-run-session -- desktop_test.py KUV_POS), and read back through the
accessibility bus, the way a screen reader reads the window. Nothing in the program is there for
this test: it sees what a user would see.

1. The window opens with its title, and its page shows the login gate laid out from the core's
   answer to the page's first request, which only the script bridge can have carried there.
2. A second copy started meanwhile says that the program is already open, on stderr and in a
   message box; once the box is closed it exits with a non-zero status, and the first window
   is still there.
"""

import os
import signal
import subprocess
import sys
import tempfile
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

WINDOW_TITLE = "KUV POS · Cockpit Commerce · KUV Factory"
# What the gate of a fresh device shows once the core answered the page's first status request:
# the page holds no such text before that answer.
START_ANSWER = "Connectez-vous avec votre numéro de téléphone et votre mot de passe."
ALREADY_OPEN = "KUV POS est déjà ouvert. Fermez l’autre fenêtre."
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:")
# Generous: a sanitized build under Xvfb starts slowly, and nothing here waits longer than it
# must, since every wait ends as soon as what it waits for is there.
PATIENCE_SECONDS = 120


class Failure(Exception):
    pass


def nodes(root):
    """Every accessible object under root; objects that vanish while read are skipped."""
    stack = [root]
    while stack:
        node = stack.pop()
        yield node
        try:
            count = node.get_child_count()
        except GLib.Error:
            continue
        for index in range(count):
            try:
                child = node.get_child_at_index(index)
            except GLib.Error:
                continue
            if child is not None:
                stack.append(child)


def text_of(node):
    try:
        if "Text" not in node.get_interfaces():
            return ""
        return Atspi.Text.get_text(node, 0, -1) or ""
    except (GLib.Error, TypeError):
        return ""


def name_of(node):
    try:
        return node.get_name() or ""
    except GLib.Error:
        return ""


def role_of(node):
    try:
        return node.get_role()
    except GLib.Error:
        return None


def application_of(pid):
    desktop = Atspi.get_desktop(0)
    for index in range(desktop.get_child_count()):
        application = desktop.get_child_at_index(index)
        try:
            if application is not None and application.get_process_id() == pid:
                return application
        except GLib.Error:
            continue
    return None


def wait_for(what, probe, watched):
    """probe() until it answers something; fails when a watched process ends first."""
    deadline = time.monotonic() + PATIENCE_SECONDS
    while time.monotonic() < deadline:
        found = probe()
        if found:
            return found
        for process in watched:
            if process.poll() is not None:
                raise Failure(f"{what}: kuv-pos ended early with status {process.returncode}")
        time.sleep(0.2)
    raise Failure(f"{what}: not seen within {PATIENCE_SECONDS} s")


def window_showing(pid, text):
    """The window of the process, when its page shows the text."""
    application = application_of(pid)
    if application is None:
        return None
    for frame in nodes(application):
        if role_of(frame) == Atspi.Role.FRAME and name_of(frame) == WINDOW_TITLE:
            if any(text in text_of(node) for node in nodes(frame)):
                return frame
    return None


def message_box_button(pid, text):
    """The button of the process's message box, when the box shows the text."""
    application = application_of(pid)
    if application is None:
        return None
    everything = list(nodes(application))
    if not any(text_of(node) == text for node in everything):
        return None
    for node in everything:
        if role_of(node) == Atspi.Role.PUSH_BUTTON:
            return node
    return None


def read(path):
    with open(path, encoding="utf-8", errors="replace") as stream:
        return stream.read()


def stop(process):
    """Asks a process still running to end, as closing the session would, then makes sure."""
    if process.poll() is not None:
        return
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=PATIENCE_SECONDS)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def sanitizer_report(text):
    return next((mark for mark in SANITIZER_MARKS if mark in text), None)


def program_environment(home):
    """The environment of a program whose home and data folders are under home."""
    env = dict(os.environ)
    for name in ("NO_AT_BRIDGE", "GTK_A11Y"):
        env.pop(name, None)
    # The libraries under the window keep caches they never free; the program's own leaks
    # are still reported.
    suppressions = os.path.join(os.path.dirname(os.path.abspath(__file__)), "desktop_lsan.supp")
    lsan = env.get("LSAN_OPTIONS", "")
    env["LSAN_OPTIONS"] = (lsan + ":" if lsan else "") + "suppressions=" + suppressions
    env.update(
        HOME=home,
        XDG_DATA_HOME=os.path.join(home, "données"),
        XDG_CONFIG_HOME=os.path.join(home, "config"),
        XDG_CACHE_HOME=os.path.join(home, "cache"),
    )
    return env


def run(program, folder):
    home = os.path.join(folder, "home")
    os.makedirs(home)
    env = program_environment(home)

    def start(name):
        out = open(os.path.join(folder, name + ".out"), "w")
        err = open(os.path.join(folder, name + ".err"), "w")
        return subprocess.Popen([program], env=env, stdout=out, stderr=err)

    first = start("first")
    try:
        wait_for("the first window showing the core's answer",
                 lambda: window_showing(first.pid, START_ANSWER), [first])
        if not os.path.exists(
                os.path.join(env["XDG_DATA_HOME"], "KUVPosSaaS", "boutique-saas",
                             "kuv-profiles.lock")):
            raise Failure("no kuv-profiles.lock in the data root")

        second = start("second")
        try:
            wait_for("the second copy's sentence on stderr",
                     lambda: ALREADY_OPEN in read(os.path.join(folder, "second.err")), [second])
            button = wait_for("the second copy's message box",
                              lambda: message_box_button(second.pid, ALREADY_OPEN), [second])
            Atspi.Action.do_action(button, 0)
            status = second.wait(timeout=PATIENCE_SECONDS)
        finally:
            if second.poll() is None:
                second.kill()
                second.wait()
        if status == 0:
            raise Failure("the second copy exited with status 0")
        report = sanitizer_report(read(os.path.join(folder, "second.err")))
        if report:
            raise Failure("the second copy's stderr has a sanitizer report: " + report)
        if read(os.path.join(folder, "second.out")):
            raise Failure("the second copy wrote to stdout")

        if first.poll() is not None:
            raise Failure(f"the first copy ended with status {first.returncode}")
        if window_showing(first.pid, START_ANSWER) is None:
            raise Failure("the first window is gone")
    finally:
        stop(first)

    report = sanitizer_report(read(os.path.join(folder, "first.err")))
    if report:
        raise Failure("the first copy's stderr has a sanitizer report: " + report)
    if read(os.path.join(folder, "first.out")):
        raise Failure("the first copy wrote to stdout")


def main():
    if len(sys.argv) != 2:
        print("usage: desktop_test.py KUV_POS", file=sys.stderr)
        return 2
    # The web engine's helper processes may still be writing their shader cache for a moment
    # after the window is gone: a folder left behind is no failure of the program.
    with tempfile.TemporaryDirectory(prefix="kuv-desktop-", ignore_cleanup_errors=True) as folder:
        try:
            run(os.path.abspath(sys.argv[1]), folder)
        except Failure as failure:
            print("FAILED:", failure, file=sys.stderr)
            for name in ("first.err", "second.err"):
                path = os.path.join(folder, name)
                if os.path.exists(path):
                    print(f"--- {name}", file=sys.stderr)
                    print(read(path)[-4000:], file=sys.stderr)
            return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
