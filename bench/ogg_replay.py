#!/usr/bin/env python3
"""Stands in for ffmpeg in the publishing benchmarks: whatever the arguments, it writes a recorded
Ogg/Opus stream to standard output at real-time pace, one page per write, and logs the wall-clock
time (ns) at which each audio page was complete on the pipe.

Environment: BELVANE_REPLAY_FILE (the recording), BELVANE_REPLAY_LOG (where the times go: one
line per audio page, "<index> <granule> <time_ns>").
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
    log = open(os.environ["BELVANE_REPLAY_LOG"], "a", buffering=1)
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
            os.write(out.fileno(), page)
            if audio:
                log.write("%d %d %d\n" % (index, granule, time.time_ns()))
                index += 1
    except BrokenPipeError:
        pass


main()
