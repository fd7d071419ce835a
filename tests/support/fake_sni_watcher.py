#!/usr/bin/python3
"""A stand-in StatusNotifierWatcher on the private session bus of a test.

It records the first item that registers (its Id, Title, icon and menu labels) into the JSON
file given as the first argument, then, when asked by a second argument "quit", activates the
menu item labelled "Выйти" the way a tray host does.
"""
import json
import sys

from gi.repository import Gio, GLib

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>
"""

report_path = sys.argv[1]
activate_quit = len(sys.argv) > 2 and sys.argv[2] == "quit"
items = []
loop = GLib.MainLoop()


def call(bus, name, path, interface, method, args, reply_type):
    return bus.call_sync(name, path, interface, method, args,
                         GLib.VariantType(reply_type) if reply_type else None,
                         Gio.DBusCallFlags.NONE, 5000, None)


def labels_of(layout):
    _id, props, children = layout
    out = []
    for child in children:
        cid, cprops, _grand = child
        if "label" in cprops:
            out.append((cid, cprops["label"]))
    return out


def inspect(bus, sender, path):
    props = call(bus, sender, path, "org.freedesktop.DBus.Properties", "GetAll",
                 GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), "(a{sv})").unpack()[0]
    menu_path = props.get("Menu", "/")
    layout = call(bus, sender, menu_path, "com.canonical.dbusmenu", "GetLayout",
                  GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))").unpack()[1]
    labels = labels_of(layout)
    with open(report_path, "w", encoding="utf-8") as out:
        json.dump({"id": props.get("Id"), "title": props.get("Title"),
                   "iconName": props.get("IconName"), "iconThemePath": props.get("IconThemePath"),
                   "labels": [label for _cid, label in labels]}, out, ensure_ascii=False)
    if activate_quit:
        for cid, label in labels:
            if label == "Выйти":
                call(bus, sender, menu_path, "com.canonical.dbusmenu", "Event",
                     GLib.Variant("(isvu)", (cid, "clicked", GLib.Variant("s", ""), 0)), None)
    return False


def on_call(bus, sender, path, interface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        service = params.unpack()[0]
        item_path = service if service.startswith("/") else "/StatusNotifierItem"
        owner = sender if service.startswith("/") else service
        items.append(owner + item_path)
        invocation.return_value(None)
        bus.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                        "StatusNotifierItemRegistered", GLib.Variant("(s)", (owner + item_path,)))
        GLib.timeout_add(300, inspect, bus, owner, item_path)
    else:
        invocation.return_value(None)


def on_get(bus, sender, path, interface, prop):
    if prop == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", items)
    if prop == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    return GLib.Variant("i", 0)


def on_bus(bus, name):
    node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
    bus.register_object("/StatusNotifierWatcher", node.interfaces[0], on_call, on_get, None)


def on_name(bus, name):
    with open(report_path + ".ready", "w", encoding="utf-8") as out:
        out.write("ready")


Gio.bus_own_name(Gio.BusType.SESSION, "org.kde.StatusNotifierWatcher",
                 Gio.BusNameOwnerFlags.NONE, on_bus, on_name, lambda *a: loop.quit())
GLib.timeout_add_seconds(60, loop.quit)
loop.run()
