#!/usr/bin/python3
"""Small stand-ins of desktop services on a private session bus, for the tests.

Every role owns its well-known name, then appends one JSON line per event to the log
file: {"ready": true} once the name is owned, then what it was sent.

  notifications --log F [--capabilities a,b] [--silent] [--click]
  portal        --log F --answer uri:URI | cancel | fail | silent-call | silent-response
  watcher       --log F [--click LABEL]
  secrets       --log F  (never answers: a Secret Service that hangs)
"""
import argparse
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib


def plain(value):
    if isinstance(value, (dbus.Array, list)):
        return [plain(v) for v in value]
    if isinstance(value, (dbus.Struct, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath, dbus.Signature)):
        return str(value)
    if isinstance(value, (dbus.Byte, dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32, dbus.UInt64)):
        return int(value)
    if isinstance(value, dbus.Double):
        return float(value)
    return value


class Log:
    def __init__(self, path):
        self.file = open(path, "a", buffering=1)

    def write(self, **entry):
        self.file.write(json.dumps(entry, ensure_ascii=False) + "\n")


class Notifications(dbus.service.Object):
    IFACE = "org.freedesktop.Notifications"

    def __init__(self, bus, log, args):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.log, self.args, self.next_id = log, args, 7

    @dbus.service.method(IFACE, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return [c for c in self.args.capabilities.split(",") if c]

    @dbus.service.method(IFACE, in_signature="susssasa{sv}i", out_signature="u",
                         async_callbacks=("reply", "error"))
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout, reply, error):
        self.log.write(method="Notify", app=plain(app), replaces=int(replaces), icon=plain(icon),
                       summary=plain(summary), body=plain(body), actions=plain(actions), hints=plain(hints),
                       timeout=int(timeout))
        if self.args.silent:
            return  # never answers
        nid = self.next_id
        self.next_id += 1
        reply(dbus.UInt32(nid))
        if self.args.click:
            GLib.timeout_add(50, lambda: (self.ActionInvoked(dbus.UInt32(nid), "default"), False)[1])

    @dbus.service.method(IFACE, in_signature="u", out_signature="")
    def CloseNotification(self, nid):
        pass

    @dbus.service.method(IFACE, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("fake", "tests", "1", "1.2")

    @dbus.service.signal(IFACE, signature="us")
    def ActionInvoked(self, nid, key):
        pass

    @dbus.service.signal(IFACE, signature="uu")
    def NotificationClosed(self, nid, reason):
        pass


class Request(dbus.service.Object):
    def __init__(self, bus, path, log):
        super().__init__(bus, path)
        self.log = log

    @dbus.service.method("org.freedesktop.portal.Request", in_signature="", out_signature="")
    def Close(self):
        self.log.write(method="Close", path=str(self.__dbus_object_path__))

    @dbus.service.signal("org.freedesktop.portal.Request", signature="ua{sv}")
    def Response(self, code, results):
        pass


class FileChooser(dbus.service.Object):
    IFACE = "org.freedesktop.portal.FileChooser"

    def __init__(self, bus, log, args):
        super().__init__(bus, "/org/freedesktop/portal/desktop")
        self.bus, self.log, self.args, self.requests = bus, log, args, []

    @dbus.service.method(IFACE, in_signature="ssa{sv}", out_signature="o", sender_keyword="sender",
                         async_callbacks=("reply", "error"))
    def SaveFile(self, parent, title, options, sender, reply, error):
        self.log.write(method="SaveFile", parent=plain(parent), title=plain(title), options=plain(options))
        answer = self.args.answer
        if answer == "silent-call":
            return
        token = str(options.get("handle_token", "t"))
        path = "/org/freedesktop/portal/desktop/request/%s/%s" % (sender[1:].replace(".", "_"), token)
        request = Request(self.bus, path, self.log)
        self.requests.append(request)
        reply(dbus.ObjectPath(path))
        if answer == "silent-response":
            return
        if answer.startswith("uri:"):
            code, results = 0, {"uris": dbus.Array([answer[4:]], signature="s")}
        elif answer == "cancel":
            code, results = 1, {}
        else:
            code, results = 2, {}
        GLib.timeout_add(30, lambda: (request.Response(dbus.UInt32(code), dbus.Dictionary(results, signature="sv")),
                                      False)[1])


class Watcher(dbus.service.Object):
    IFACE = "org.kde.StatusNotifierWatcher"

    def __init__(self, bus, log, args):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.bus, self.log, self.args, self.clicked = bus, log, args, False

    @dbus.service.method(IFACE, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender):
        self.log.write(method="RegisterStatusNotifierItem", service=plain(service), sender=plain(sender))
        GLib.idle_add(lambda: (self.inspect(str(service)), False)[1])

    @dbus.service.method(IFACE, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {"IsStatusNotifierHostRegistered": True, "ProtocolVersion": dbus.Int32(0),
                "RegisteredStatusNotifierItems": dbus.Array([], signature="s")}

    def inspect(self, service):
        item = self.bus.get_object(service, "/StatusNotifierItem")
        props = item.GetAll("org.kde.StatusNotifierItem", dbus_interface=dbus.PROPERTIES_IFACE)
        self.log.write(item=plain(props))
        menu = self.bus.get_object(service, str(props["Menu"]))
        self.menu = menu
        menu.connect_to_signal("LayoutUpdated", lambda rev, parent: self.dump_layout(),
                               dbus_interface="com.canonical.dbusmenu")
        self.dump_layout()

    def dump_layout(self):
        revision, (root, _props, children) = self.menu.GetLayout(0, -1, dbus.Array([], signature="s"),
                                                                 dbus_interface="com.canonical.dbusmenu")
        items = []
        for child in children:
            cid, cprops, _ = child
            items.append({"id": int(cid), **plain(cprops)})
        self.log.write(layout=items, revision=int(revision))
        if self.args.click and not self.clicked:
            for entry in items:
                if entry.get("label") == self.args.click:
                    self.clicked = True
                    self.menu.Event(dbus.Int32(entry["id"]), "clicked", dbus.String("", variant_level=1),
                                    dbus.UInt32(0), dbus_interface="com.canonical.dbusmenu")
                    self.log.write(clicked=entry["id"])


class HungSecrets(dbus.service.Object):
    IFACE = "org.freedesktop.Secret.Service"

    def __init__(self, bus, log, args):
        super().__init__(bus, "/org/freedesktop/secrets")
        self.log = log

    @dbus.service.method(IFACE, in_signature="sv", out_signature="vo", async_callbacks=("reply", "error"))
    def OpenSession(self, algorithm, value, reply, error):
        self.log.write(method="OpenSession", algorithm=plain(algorithm))

    @dbus.service.method(IFACE, in_signature="a{ss}", out_signature="aoao", async_callbacks=("reply", "error"))
    def SearchItems(self, attributes, reply, error):
        self.log.write(method="SearchItems", attributes=plain(attributes))


ROLES = {
    "notifications": ("org.freedesktop.Notifications", Notifications),
    "portal": ("org.freedesktop.portal.Desktop", FileChooser),
    "watcher": ("org.kde.StatusNotifierWatcher", Watcher),
    "secrets": ("org.freedesktop.secrets", HungSecrets),
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("role", choices=sorted(ROLES))
    parser.add_argument("--log", required=True)
    parser.add_argument("--capabilities", default="actions,body")
    parser.add_argument("--silent", action="store_true")
    parser.add_argument("--click", nargs="?", const="default", default=None)
    parser.add_argument("--answer", default="cancel")
    args = parser.parse_args()
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name, role = ROLES[args.role]
    log = Log(args.log)
    service = role(bus, log, args)
    owned = dbus.service.BusName(name, bus, do_not_queue=True)
    log.write(ready=True)
    loop = GLib.MainLoop()
    bus.call_on_disconnection(lambda _conn: loop.quit())
    loop.run()
    del service, owned


if __name__ == "__main__":
    sys.exit(main())
