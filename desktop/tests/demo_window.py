#!/usr/bin/python3
"""Walks the demo's window the way a user does, reading and pressing it through the
accessibility bus (AT-SPI): Link to Quillforge, the approval (a request to the fake service,
as the browser's Link button sends it), the OctoPrint's Allow (a request to the fake printer, as
its page sends it), until the linked window lists both printers as ready with no error line and
the first network scan has ended.

    demo_window.py --service URL --octoprint URL [--opened FILE] [--timeout SECONDS]
    demo_window.py --dump     the window's lines as they are now

--opened names the file where the session's browser writes each address it is asked to open;
the approval is then sent only once the program has opened the fake's approval page.
Exits 0 when the window got there, 1 (with the window's lines) when it didn't in time.
"""

import argparse
import sys
import time
import urllib.parse
import urllib.request

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

PROGRAM = "quillforge-vesk"
# What the linked screen says when something is wrong, on a printer's line or in a note.
TROUBLE = ("Can't reach", "Trying again", "Needs attention", "didn't answer", "refused", "said no",
           "reported an error", "Couldn't", "Checking")


def window():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_name() == PROGRAM:
            return app
    return None


def nodes(acc):
    """(role, name, text, accessible) of every node under acc, in document order. The page may
    change while it is read: a node that went away raises GLib.Error."""
    role = acc.get_role_name()
    name = acc.get_name() or ""
    text = ""
    if "Text" in acc.get_interfaces():
        count = Atspi.Text.get_character_count(acc)
        text = Atspi.Text.get_text(acc, 0, count) if count > 0 else ""
    yield role, name, text.replace("\ufffc", "").strip(), acc
    for i in range(acc.get_child_count()):
        child = acc.get_child_at_index(i)
        if child is not None:
            yield from nodes(child)


def lines():
    """(role, text) of what the window shows; empty while it can't be read."""
    out = []
    try:
        app = window()
        if app is None:
            return []
        for role, name, text, _ in nodes(app):
            if role in ("paragraph", "heading", "push button", "section", "list item", "static", "label"):
                shown = text or name
                if shown and (not out or out[-1] != (role, shown)):
                    out.append((role, shown))
    except GLib.Error:
        return []
    return out


def press(button_name):
    try:
        app = window()
        if app is None:
            return False
        for role, name, _, acc in nodes(app):
            if role == "push button" and name == button_name:
                return Atspi.Action.do_action(acc, 0)
    except GLib.Error:
        pass
    return False


def post_form(url, fields):
    data = urllib.parse.urlencode(fields).encode()
    with urllib.request.urlopen(urllib.request.Request(url, data=data), timeout=10) as answer:
        return answer.read().decode()


def get(url):
    with urllib.request.urlopen(url, timeout=10) as answer:
        return answer.read().decode()


def texts():
    return [shown for _, shown in lines()]


def printers():
    return printer_lines(lines())


def printer_lines(shown):
    """{printer name: its status line} from the linked screen's "Your printers" list, whose
    items read as the name, a line break and the status line."""
    out = {}
    listed = False
    for role, text in shown:
        if role == "heading":
            listed = text == "Your printers"
        elif listed and role == "list item" and "\n" in text:
            name, line = text.split("\n", 1)
            out[name] = line
    return out


class Steps:
    def __init__(self, deadline):
        self.deadline = deadline

    def until(self, what, check):
        while time.monotonic() < self.deadline:
            got = check()
            if got:
                print(f"demo window: {what}", flush=True)
                return got
            time.sleep(0.5)
        print(f"demo window: gave up waiting for: {what}", file=sys.stderr)
        for role, shown in lines():
            print(f"  {role}: {shown}", file=sys.stderr)
        sys.exit(1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--service")
    parser.add_argument("--octoprint")
    parser.add_argument("--opened")
    parser.add_argument("--timeout", type=float, default=120)
    parser.add_argument("--dump", action="store_true")
    args = parser.parse_args()
    if args.dump:
        for role, shown in lines():
            print(f"{role}: {shown}")
        return
    if not args.service or not args.octoprint:
        parser.error("--service and --octoprint are needed")

    steps = Steps(time.monotonic() + args.timeout)
    steps.until("the welcome screen shows", lambda: "Link to Quillforge" in texts())
    steps.until("Link to Quillforge pressed", lambda: press("Link to Quillforge"))
    steps.until("the pairing screen asks to press Link", lambda: any("press" in t and "Link" in t for t in texts()))
    approval = args.service + "/pair/approve"
    if args.opened:
        steps.until("the program opened the approval page",
                    lambda: any(a.startswith(approval) for a in open(args.opened).read().split()))
    page = get(approval)
    if "<button>Link</button>" not in page:
        print("demo window: the approval page has no Link button:\n" + page, file=sys.stderr)
        sys.exit(1)
    post_form(approval, {"decision": "approve"})
    print("demo window: Link pressed on the approval page", flush=True)

    want_allow = f"Press Allow in OctoPrint ({args.octoprint})"
    steps.until("linked, Printer 2 waits for Allow",
                lambda: "Linked" in texts() and printers().get("Printer 2") == want_allow)
    page = get(args.octoprint + "/")
    if "<button>Allow</button>" not in page:
        print("demo window: the OctoPrint page has no Allow button:\n" + page, file=sys.stderr)
        sys.exit(1)
    post_form(args.octoprint + "/plugin/appkeys/decision/app-token-1", {"decision": "true"})
    print("demo window: Allow pressed on the OctoPrint page", flush=True)

    def all_ready():
        trouble = [t for t in texts() if any(word in t for word in TROUBLE)]
        return not trouble and printers() == {"Printer 1": "Ready", "Printer 2": "Ready"}

    steps.until("both printers ready, no error line", all_ready)
    # The first scan of the network ends (it finds nothing in here), so the window is at rest.
    steps.until("the network scan ended", lambda: "No other printers found." in texts() and all_ready())


if __name__ == "__main__":
    main()
