#!/usr/bin/env python3
"""Stands in for ffmpeg in the publishing benchmarks: whatever the arguments, it writes a recorded
Ogg/Opus stream to standard output at real-time pace, one page per write, and logs the wall-clock
time (ns) at which each audio page was put on the pipe (taken just before the write).

Environment: BELVANE_REPLAY_FILE (the recording), BELVANE_REPLAY_LOG (where the times go: one
line per audio page, "<index> <granule> <time_ns>"; when it names a directory, each run writes
its own file there, named after its process id).
"""
import os
import struct
import sys
import time


def pages(data):
    pos = 0
    while pos + 27 <= len(data):
        if data[pos:pos + 4] != b"OggS":
            raise SystemExit("not an Ogg stream")
        nseg = data[pos + 26]
        table = data[pos + 27:pos + 27 + nseg]
        size = 27 + nseg + sum(table)
        granule = struct.unpack_from("<q", data, pos + 6)[0]
        yield data[pos:pos + size], granule, data[pos + 27 + nseg:pos + 8 + 27 + nseg]
        pos += size


def main():
    with open(os.environ["BELVANE_REPLAY_FILE"], "rb") as f:
        data = f.read()
    where = os.environ["BELVANE_REPLAY_LOG"]
    if os.path.isdir(where):
        where = os.path.join(where, "%d.log" % os.getpid())
    log = open(where, "a", buffering=1)
    out = sys.stdout.buffer
    start = time.monotonic()
    index = 0
    try:
        for page, granule, head in pages(data):
            audio = not (head.startswith(b"OpusHead") or head.startswith(b"OpusTags"))
            if audio:
                due = start + index * 0.020
                delay = due - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
            # Stamped just before the write: the measured delay includes the write itself, and
            # no packet can appear to leave before its page.
            at = time.time_ns()
            os.write(out.fileno(), page)
            if audio:
                log.write("%d %d %d\n" % (index, granule, at))
                index += 1
    except BrokenPipeError:
        pass


main()
