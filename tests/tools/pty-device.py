#!/usr/bin/env python3
"""A serial device of the tests on a pseudo-terminal: the till opens the slave side (its path is
written to DIR/NAME.path once the line is raw); what the till writes goes to DIR/NAME.out, and
whatever the test writes into the FIFO DIR/NAME.in goes to the till. With --scale it also streams
a scale's reading every 20 ms.

usage: pty-device.py DIR NAME [--scale]"""
import os, select, sys, time, tty

folder, name = sys.argv[1], sys.argv[2]
scale = "--scale" in sys.argv[3:]
master, slave = os.openpty()
tty.setraw(slave)
fifo = os.path.join(folder, name + ".in")
os.mkfifo(fifo)
feed = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)  # read-write: never an end of file
out = open(os.path.join(folder, name + ".out"), "wb", buffering=0)
with open(os.path.join(folder, name + ".path.tmp"), "w") as f:
    f.write(os.ttyname(slave))
os.rename(os.path.join(folder, name + ".path.tmp"), os.path.join(folder, name + ".path"))
next_reading = time.monotonic()
while True:
    timeout = max(0.0, next_reading - time.monotonic()) if scale else None
    ready, _, _ = select.select([master, feed], [], [], timeout)
    if master in ready:
        try:
            out.write(os.read(master, 4096))
        except OSError:
            pass
    if feed in ready:
        data = os.read(feed, 4096)
        if data:
            os.write(master, data)
    if scale and time.monotonic() >= next_reading:
        os.write(master, b"ST,GS,  1.250kg\r\n")
        next_reading += 0.02
