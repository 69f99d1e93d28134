#!/usr/bin/python3
"""Stands in for rtkit (org.freedesktop.RealtimeKit1) on a bus of the test's own, the way a
desktop offers it: it answers the same properties and requests, checks them as rtkit does, and,
being run as root like rtkit, really applies what it grants to the asking thread.

  rtkit_standin.py --address ADDRESS --log FILE [--max-realtime 20] [--min-nice -15]
                   [--rttime-max 200000] [--refuse-realtime]

Prints "ready" once it owns its name. Every request is appended to FILE as one JSON line:
{"method": ..., "pid": ..., "tid": ..., "priority": ..., "granted": true|false, "why": ...}
"""
import argparse
import json
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.RealtimeKit1"
PATH = "/org/freedesktop/RealtimeKit1"


class Refused(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.AccessDenied"


def rttime_limit(pid):
    """The process's hard RLIMIT_RTTIME in microseconds, or None when unlimited."""
    with open("/proc/%d/limits" % pid) as f:
        for line in f:
            if line.startswith("Max realtime timeout"):
                hard = line.split()[4]
                return None if hard == "unlimited" else int(hard)
    return None


class Rtkit(dbus.service.Object):
    def __init__(self, bus, opts):
        super().__init__(bus, PATH)
        self.opts = opts

    def record(self, method, pid, tid, priority, why):
        with open(self.opts.log, "a") as f:
            f.write(json.dumps({"method": method, "pid": int(pid), "tid": int(tid),
                                "priority": int(priority), "granted": why is None,
                                "why": why or ""}) + "\n")
        if why is not None:
            raise Refused(why)

    def check_thread(self, pid, tid):
        if not os.path.exists("/proc/%d/task/%d" % (pid, tid)):
            return "thread %d is not a thread of process %d" % (tid, pid)
        return None

    @dbus.service.method(NAME, in_signature="ttu")
    def MakeThreadRealtimeWithPID(self, pid, tid, priority):
        why = self.check_thread(pid, tid)
        if why is None and self.opts.refuse_realtime:
            why = "real time is not granted"
        if why is None and not 0 < priority <= self.opts.max_realtime:
            why = "priority %d is beyond %d" % (priority, self.opts.max_realtime)
        if why is None:
            limit = rttime_limit(pid)
            if limit is None or limit > self.opts.rttime_max:
                why = "RLIMIT_RTTIME is not bounded by %d us" % self.opts.rttime_max
        if why is None:
            os.sched_setscheduler(tid, os.SCHED_RR | os.SCHED_RESET_ON_FORK,
                                  os.sched_param(priority))
        self.record("MakeThreadRealtimeWithPID", pid, tid, priority, why)

    @dbus.service.method(NAME, in_signature="tti")
    def MakeThreadHighPriorityWithPID(self, pid, tid, priority):
        why = self.check_thread(pid, tid)
        if why is None and priority < self.opts.min_nice:
            why = "nice level %d is below %d" % (priority, self.opts.min_nice)
        if why is None:
            os.sched_setscheduler(tid, os.SCHED_OTHER | os.SCHED_RESET_ON_FORK,
                                  os.sched_param(0))
            os.setpriority(os.PRIO_PROCESS, tid, priority)
        self.record("MakeThreadHighPriorityWithPID", pid, tid, priority, why)

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {"MaxRealtimePriority": dbus.Int32(self.opts.max_realtime),
                "MinNiceLevel": dbus.Int32(self.opts.min_nice),
                "RTTimeUSecMax": dbus.Int64(self.opts.rttime_max)}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--address", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--max-realtime", type=int, default=20)
    p.add_argument("--min-nice", type=int, default=-15)
    p.add_argument("--rttime-max", type=int, default=200000)
    p.add_argument("--refuse-realtime", action="store_true")
    opts = p.parse_args()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(opts.address)
    name = dbus.service.BusName(NAME, bus)
    Rtkit(bus, opts)
    print("ready", flush=True)
    loop = GLib.MainLoop()
    bus.call_on_disconnection(lambda _: loop.quit())
    loop.run()
    del name


if __name__ == "__main__":
    sys.exit(main())
