#!/usr/bin/python3
"""A minimal StatusNotifier host for the tray tests: it owns org.kde.StatusNotifierWatcher on the
session bus given in DBUS_SESSION_BUS_ADDRESS, so that Qt shows its tray icon there, and it
answers one JSON line per command read from standard input:

    items              the live registered items ({"items": [[service, path], ...]})
    tooltip            the newest item's tooltip title
    icon               its icon pixmaps (sizes, and whether every visible pixel is black)
    layout             its menu entries, flattened
    click ID           a "clicked" event on menu entry ID (as a user choosing it)
    activate           a left click on the icon (Activate)
    popups             how many times the item asked the host to show its menu

It prints {"ready": true} once it owns the watcher's name.
"""
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"


INTROSPECTION = """<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <method name="GetAll"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect"><arg type="s" direction="out"/></method>
  </interface>
</node>
"""


def say(**fields):
    sys.stdout.write(json.dumps(fields) + "\n")
    sys.stdout.flush()


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.conn = bus
        self.items = []
        self.popups = 0

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        if service.startswith("/"):
            service, path = sender, service
        else:
            path = "/StatusNotifierItem"
        self.items.append((str(service), str(path)))
        self.conn.add_signal_receiver(self.on_popup, "ItemActivationRequested", MENU, service)
        self.StatusNotifierItemRegistered(service + path)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, name):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "RegisteredStatusNotifierItems": dbus.Array([s + p for s, p in self.items], signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }

    # Qt reads IsStatusNotifierHostRegistered through an introspected interface, so the
    # properties must be listed (dbus-python lists only methods and signals by itself).
    @dbus.service.method(dbus.INTROSPECTABLE_IFACE, in_signature="", out_signature="s")
    def Introspect(self):
        return INTROSPECTION

    def on_popup(self, *args):
        self.popups += 1


def flatten(node, out):
    ident, props, children = node
    entry = {"id": int(ident)}
    for key, value in props.items():
        if isinstance(value, dbus.Boolean):
            entry[str(key)] = bool(value)
        elif isinstance(value, (dbus.Int32, dbus.UInt32, dbus.Int64)):
            entry[str(key)] = int(value)
        elif isinstance(value, dbus.String):
            entry[str(key)] = str(value)
    if ident != 0:
        out.append(entry)
    for child in children:
        flatten(child, out)


def command(watcher, bus, line):
    words = line.split()
    if not words:
        return
    # Items whose program has gone leave with it.
    watcher.items = [(s, p) for s, p in watcher.items if bus.name_has_owner(s)]
    if words[0] == "items":
        return say(items=watcher.items)
    if not watcher.items:
        return say(error="no item")
    service, path = watcher.items[-1]
    item = bus.get_object(service, path)
    props = dbus.Interface(item, dbus.PROPERTIES_IFACE)
    if words[0] == "tooltip":
        tip = props.Get(ITEM, "ToolTip")
        return say(title=str(tip[2]))
    if words[0] == "icon":
        pixmaps = props.Get(ITEM, "IconPixmap")
        sizes, black = [], True
        for width, height, data in pixmaps:
            sizes.append([int(width), int(height)])
            raw = bytes(data)
            for i in range(0, len(raw), 4):  # ARGB, network byte order
                if raw[i] and (raw[i + 1] or raw[i + 2] or raw[i + 3]):
                    black = False
        return say(sizes=sizes, black=black)
    if words[0] == "activate":
        dbus.Interface(item, ITEM).Activate(0, 0)
        return say(ok=True)
    if words[0] == "popups":
        return say(popups=watcher.popups)
    menu_path = props.Get(ITEM, "Menu")
    menu = dbus.Interface(bus.get_object(service, menu_path), MENU)
    if words[0] == "layout":
        _, root = menu.GetLayout(0, -1, dbus.Array([], signature="s"))
        entries = []
        flatten(root, entries)
        return say(entries=entries)
    if words[0] == "click":
        menu.Event(int(words[1]), "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0))
        return say(ok=True)
    say(error="unknown command " + words[0])


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus)
    name = dbus.service.BusName(WATCHER, bus, do_not_queue=True)  # kept while the loop runs
    loop = GLib.MainLoop()

    def on_input(source, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        try:
            command(watcher, bus, line)
        except dbus.DBusException as e:
            say(error=str(e))
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_input)
    say(ready=True)
    loop.run()


if __name__ == "__main__":
    main()
