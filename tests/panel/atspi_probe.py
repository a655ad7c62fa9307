"""Reads orvel-service's window over AT-SPI, as a screen reader sees it, and
checks the application's name, the frame and each control's role and name."""
import sys
import time

import pyatspi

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
    for failure in failures:
        print("FAILED: " + failure)
    if not failures:
        print(f"over AT-SPI: orvel-service, its frame and {len(seen)} named controls")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
