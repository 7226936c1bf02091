#!/usr/bin/env python3
"""An outside XML-RPC client of the reservation service, using only Python's
standard library. Usage: outside_client.py PORT [role]. Exits 0 when every
answer was the expected one."""
import os
import subprocess
import sys
import time
import urllib.request
import xmlrpc.client

port = int(sys.argv[1])
role = sys.argv[2] if len(sys.argv) > 2 else "main"
url = "http://127.0.0.1:%d" % port  # the client's default path, /RPC2
service = xmlrpc.client.ServerProxy(url)
me = os.getpid()
failures = []


def check(what, got, expected):
    status = "ok" if got == expected else "FAILED"
    print("%s: %s: got %r, expected %r" % (role, what, got, expected), flush=True)
    if got != expected:
        failures.append(what)


def child(name):
    return subprocess.run([sys.executable, __file__, str(port), name], timeout=60).returncode


if role == "conflict":
    # A second process: refused where the first holds exclusively.
    check("overlapping exclusive lock", service.IO.Lock(me, 1, 0xCFA, 0xCFA), 3)
    check("shared lock next to it", service.IO.Lock(me, 0, 0xD00, 0xD00), 0)
    check("its own unlock", service.IO.Unlock(me, 0, 0xD00, 0xD00), 0)
elif role == "hold":
    # Locks and ends without unlocking.
    check("lock then end", service.IO.Lock(me, 1, 0x400, 0x40F), 0)
    check("batch then end", service.ResourceList.Lock(me, 5, [[1, 100, 109]], 6, [[1, "held"]]), 0)
else:
    check("CV.Init", service.CV.Init(), 0)
    check("lock", service.IO.Lock(me, 1, 0xCF8, 0xCFF), 0)
    check("lock again", service.IO.Lock(me, 1, 0xCF8, 0xCFF), 4)
    check("conflicting process", child("conflict"), 0)
    check("unlock", service.IO.Unlock(me, 1, 0xCF8, 0xCFF), 0)
    check("unlock again", service.IO.Unlock(me, 1, 0xCF8, 0xCFF), 6)
    check("wrong parameter count", service.IO.Lock(me, 1, 0xCF8), 2)

    batch = [me, 4, [[1, 0xCF8, 0xCFB], [1, 0xCFC, 0xCFF]], 5, [[1, 0, 15]],
             1, [[1, 0, 0x18, 3, 0x40, 0x4F]], 6, [[0, "SMBus"]], 0, [[1, 0x10, 0]]]
    check("batch lock", service.ResourceList.Lock(*batch), 0)
    check("batch lock again", service.ResourceList.Lock(*batch), 4)
    check("single lock inside the batch's", service.ZEP.Lock(me, 1, 3, 3), 4)
    check("batch unlock", service.ResourceList.Unlock(*batch), 0)
    check("batch unlock again", service.ResourceList.Unlock(*batch), 7)
    check("free after the batch", service.ZEP.Lock(me, 1, 0, 15), 0)
    check("and released", service.ZEP.Unlock(me, 1, 0, 15), 0)

    # The owner must be the process holding the connection.
    check("claim for another process", service.IO.Lock(os.getppid(), 1, 0x60, 0x64), 7)
    check("nothing was locked for it", service.IO.Lock(me, 1, 0x60, 0x64), 0)
    check("unlock own", service.IO.Unlock(me, 1, 0x60, 0x64), 0)

    # A post a web page could send (not text/xml) is not served.
    body = xmlrpc.client.dumps((me, 1, 0x70, 0x70), "IO.Lock").encode()
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    request = urllib.request.Request(url + "/RPC2", data=body, headers={"Content-Type": "text/plain"})
    answer = opener.open(request, timeout=30).read()
    check("text/plain refused", b"<fault>" in answer, True)
    check("so the range is free", service.IO.Lock(me, 1, 0x70, 0x70), 0)
    check("unlock it", service.IO.Unlock(me, 1, 0x70, 0x70), 0)

    # A process that ends loses its locks at the next scan.
    check("holding process", child("hold"), 0)
    deadline = time.monotonic() + 30
    answer = service.IO.Lock(me, 1, 0x400, 0x40F)
    while answer != 0 and time.monotonic() < deadline:
        time.sleep(0.2)
        answer = service.IO.Lock(me, 1, 0x400, 0x40F)
    check("ended process's range free again", answer, 0)
    check("its batch released too", service.ResourceList.Lock(me, 5, [[1, 100, 109]], 6, [[1, "held"]]), 0)

sys.exit(1 if failures else 0)
