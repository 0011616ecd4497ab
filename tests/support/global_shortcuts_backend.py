#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""A desktop's GlobalShortcuts portal backend for the Wayland tests.

It implements org.freedesktop.impl.portal.GlobalShortcuts on the session bus, for the real
xdg-desktop-portal frontend to call: sessions (with their org.freedesktop.impl.portal.Session
objects), BindShortcuts, which binds every shortcut asked for at its preferred trigger, and
ListShortcuts. Where a desktop would see a key press, the test calls Press(shortcut id) on this
program's own interface (org.corvanta.test.Shortcuts); the backend then sends Activated and
Deactivated for every session that bound that shortcut, as a desktop does for a key press and
release. What it is asked is written to standard output, one line per event:

    session <session handle> app=<app id>
    bind <shortcut id> description=<text> preferred_trigger=<trigger>
    closed <session handle>
"""

import sys
import time

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

BUS_NAME = "org.freedesktop.impl.portal.desktop.corvantatest"
PATH = "/org/freedesktop/portal/desktop"
SHORTCUTS = "org.freedesktop.impl.portal.GlobalShortcuts"
SESSION = "org.freedesktop.impl.portal.Session"
CONTROL = "org.corvanta.test.Shortcuts"


def say(line):
    print(line, flush=True)


class Session(dbus.service.Object):
    def __init__(self, backend, path):
        super().__init__(backend.bus, path)
        self.backend = backend
        self.path = path
        self.shortcuts = {}  # id -> properties as bound

    @dbus.service.method(SESSION, in_signature="", out_signature="")
    def Close(self):
        self.backend.sessions.pop(self.path, None)
        self.remove_from_connection()
        say(f"closed {self.path}")

    @dbus.service.signal(SESSION, signature="")
    def Closed(self):
        pass


class Backend(dbus.service.Object):
    def __init__(self, connection):
        super().__init__(connection, PATH)
        self.bus = connection
        self.sessions = {}

    @dbus.service.method(SHORTCUTS, in_signature="oosa{sv}", out_signature="ua{sv}")
    def CreateSession(self, handle, session_handle, app_id, options):
        path = str(session_handle)
        self.sessions[path] = Session(self, path)
        say(f"session {path} app={app_id}")
        # A new session has no shortcuts bound yet (a desktop lists here what it kept of an
        # earlier session of the same program).
        return dbus.UInt32(0), dbus.Dictionary(
            {"session_handle": dbus.String(path), "shortcuts": dbus.Array([], signature="(sa{sv})")}, signature="sv")

    @dbus.service.method(SHORTCUTS, in_signature="ooa(sa{sv})sa{sv}", out_signature="ua{sv}")
    def BindShortcuts(self, handle, session_handle, shortcuts, parent_window, options):
        session = self.sessions.get(str(session_handle))
        if session is None:
            return dbus.UInt32(2), dbus.Dictionary({}, signature="sv")
        bound = []
        for shortcut_id, properties in shortcuts:
            description = str(properties.get("description", ""))
            trigger = str(properties.get("preferred_trigger", ""))
            say(f"bind {shortcut_id} description={description} preferred_trigger={trigger}")
            session.shortcuts[str(shortcut_id)] = {"description": description, "trigger": trigger}
            bound.append(dbus.Struct((dbus.String(shortcut_id), dbus.Dictionary(
                {"description": dbus.String(description),
                 "trigger_description": dbus.String(trigger or "unassigned")}, signature="sv"))))
        return dbus.UInt32(0), dbus.Dictionary(
            {"shortcuts": dbus.Array(bound, signature="(sa{sv})")}, signature="sv")

    @dbus.service.method(SHORTCUTS, in_signature="oo", out_signature="ua{sv}")
    def ListShortcuts(self, handle, session_handle):
        session = self.sessions.get(str(session_handle))
        listed = []
        for shortcut_id, bound in (session.shortcuts.items() if session else []):
            listed.append(dbus.Struct((dbus.String(shortcut_id), dbus.Dictionary(
                {"description": dbus.String(bound["description"]),
                 "trigger_description": dbus.String(bound["trigger"] or "unassigned")}, signature="sv"))))
        return dbus.UInt32(0), dbus.Dictionary({"shortcuts": dbus.Array(listed, signature="(sa{sv})")},
                                               signature="sv")

    @dbus.service.signal(SHORTCUTS, signature="osta{sv}")
    def Activated(self, session_handle, shortcut_id, timestamp, options):
        pass

    @dbus.service.signal(SHORTCUTS, signature="osta{sv}")
    def Deactivated(self, session_handle, shortcut_id, timestamp, options):
        pass

    @dbus.service.signal(SHORTCUTS, signature="oa(sa{sv})")
    def ShortcutsChanged(self, session_handle, shortcuts):
        pass

    @dbus.service.method(CONTROL, in_signature="s", out_signature="u")
    def Press(self, shortcut_id):
        """A press and release of `shortcut_id`'s trigger: the number of sessions told."""
        told = 0
        for path, session in list(self.sessions.items()):
            if shortcut_id not in session.shortcuts:
                continue
            stamp = dbus.UInt64(int(time.monotonic() * 1000))
            none = dbus.Dictionary({}, signature="sv")
            self.Activated(dbus.ObjectPath(path), shortcut_id, stamp, none)
            self.Deactivated(dbus.ObjectPath(path), shortcut_id, stamp, none)
            told += 1
        return dbus.UInt32(told)


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    connection = dbus.SessionBus()
    backend = Backend(connection)
    name = dbus.service.BusName(BUS_NAME, connection, do_not_queue=True)
    say(f"serving {BUS_NAME}")
    loop = GLib.MainLoop()
    try:
        loop.run()
    finally:
        del name, backend
    return 0


if __name__ == "__main__":
    sys.exit(main())
