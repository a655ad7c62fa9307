"""Reads orvel-service's window over AT-SPI, as a screen reader sees it, and
checks the application's name, the frame and each control's role and name,
the values of the size, clock and port-state fields with the event a change
of one sends, the keys that press Read and TAT Mode (none for Write), and
the panel's actions with the keys of Open, Save and the line log."""
import sys
import time

import pyatspi
from gi.repository import GLib

EXPECTED = [  # role, name: every control of the panel
    ("push button", "Write Section"),
    ("push button", "Read Section"),
    ("push button", "TAT Mode"),
    ("text", "Section number"),
    ("label", "Section size"),
    ("combo box", "COM1"),
    ("text", "Section data (hex)"),
    ("label", "Ready"),
    ("label", "Elapsed time"),
    ("label", "Port state"),
    ("image", "Receive activity"),
    ("image", "Send activity"),
]


def find_application(name, limit_s=10.0):
    end = time.time() + limit_s
    while time.time() < end:
        for app in pyatspi.Registry.getDesktop(0):
            if app is not None and app.name == name:
                return app
        time.sleep(0.2)
    return None


def main():
    app = find_application("orvel-service")
    if app is None:
        seen = [a.name for a in pyatspi.Registry.getDesktop(0) if a is not None]
        print(f"FAILED: no application named orvel-service on the bus; seen {seen}")
        return 1
    failures = []
    frames = [app.getChildAtIndex(i) for i in range(app.childCount)]
    if [(f.getRoleName(), f.name) for f in frames] != [("frame", "SW-ID : VANTERIS")]:
        failures.append(f"the application's windows: {[(f.getRoleName(), f.name) for f in frames]}")
        print("\n".join("FAILED: " + f for f in failures))
        return 1
    panes = [frames[0].getChildAtIndex(i) for i in range(frames[0].childCount)]
    if [p.getRoleName() for p in panes] != ["panel"]:
        failures.append(f"the frame holds {[p.getRoleName() for p in panes]}, not the panel")
    controls = [panes[0].getChildAtIndex(i) for i in range(panes[0].childCount)] if panes else []
    seen = [(c.getRoleName(), c.name) for c in controls if c.getRoleName() != "separator"]
    for control in EXPECTED:
        if control not in seen:
            failures.append(f"no {control[0]} named {control[1]!r}")
    for role, name in seen:
        if not name:
            failures.append(f"a {role} without a name")
    for c in controls:
        if c.getRoleName() != "separator" and not c.description:
            failures.append(f"{c.name!r} has no description")
    by_name = {c.name: c for c in controls}
    failures += check_values(by_name)
    failures += check_keys(by_name)
    if panes:
        failures += check_panel_keys(panes[0])
    if not failures:
        failures += check_change_event(by_name)
    for failure in failures:
        print("FAILED: " + failure)
    if not failures:
        print(f"over AT-SPI: orvel-service, its frame and {len(seen)} named controls")
    return 1 if failures else 0


def text_of(control):
    text = control.queryText()
    return text.getText(0, text.characterCount)


def check_values(by_name):
    failures = []
    for name, value in (("Section size", ""), ("Elapsed time", ""), ("Port state", "CLOSED")):
        try:
            if text_of(by_name[name]) != value:
                failures.append(f"{name!r} reads {text_of(by_name[name])!r} as text, not {value!r}")
        except (KeyError, NotImplementedError) as error:
            failures.append(f"{name!r} has no text to read: {error!r}")
    return failures


def press_keys(control):
    action = control.queryAction()
    for i in range(action.nActions):
        if action.getName(i) == "Press":
            return action.getKeyBinding(i)
    return None


def check_keys(by_name):
    failures = []
    for name, keys in (("Read Section", "Ctrl+R"), ("TAT Mode", "Ctrl+T"), ("Write Section", "")):
        try:
            seen = press_keys(by_name[name])
        except (KeyError, NotImplementedError) as error:
            failures.append(f"{name!r} has no actions: {error!r}")
            continue
        if seen is None or keys not in seen or (not keys and seen):
            failures.append(f"{name!r} presses with keys {seen!r}, not {keys!r}")
    return failures


def check_panel_keys(panel):
    try:
        action = panel.queryAction()
    except NotImplementedError as error:
        return [f"the panel has no actions: {error!r}"]
    keys = {action.getName(i): action.getKeyBinding(i) for i in range(action.nActions)}
    failures = []
    for name, expected in (("Open Section File", "Ctrl+O"), ("Save Section File", "Ctrl+S"), ("Line Log", "Ctrl+L")):
        if expected not in (keys.get(name) or ""):
            failures.append(f"the panel's action {name!r} has keys {keys.get(name)!r}, not {expected!r}")
    return failures


def check_change_event(by_name):
    """Presses Read (its port leads nowhere): the clock turns to 00:00 at once,
    and a listener hears the new text."""
    heard = []

    def on_text(event):
        if event.source is not None and event.source.name == "Elapsed time":
            heard.append(event.type)
            if "insert" in str(event.type):
                pyatspi.Registry.stop()

    def press():
        action = by_name["Read Section"].queryAction()
        for i in range(action.nActions):
            if action.getName(i) == "Press":
                action.doAction(i)
                break
        return False

    def give_up():
        pyatspi.Registry.stop()
        return False

    pyatspi.Registry.registerEventListener(on_text, "object:text-changed")
    GLib.timeout_add(500, press)  # once the application knows of the listener
    GLib.timeout_add(10000, give_up)
    pyatspi.Registry.start()
    if not any("insert" in str(t) for t in heard):
        return [f"no text-changed event for the clock after pressing Read; heard {heard}"]
    if text_of(by_name["Elapsed time"]) != "00:00":
        return [f"the clock reads {text_of(by_name['Elapsed time'])!r} after the press, not '00:00'"]
    return []


if __name__ == "__main__":
    sys.exit(main())
