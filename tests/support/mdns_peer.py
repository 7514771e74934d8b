#!/usr/bin/python3
"""An independent mDNS peer for the interoperability tests, built on python3-zeroconf.

    mdns_peer.py resolve <interface address> <node id>
        Browses _velorin._tcp.local. until the instance <node id> is found and resolved,
        prints it as one JSON line and exits 0; exits 1 after 15 s without it.

    mdns_peer.py register <interface address> <node id> <port> <name> <avatar> <version>
        Registers the instance as a node would advertise itself, prints "ready" and keeps
        it until standard input closes; then unregisters it (a goodbye) and exits 0.
"""

import json
import socket
import sys
import threading
import time

from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, Zeroconf

SERVICE = "_velorin._tcp.local."


def resolve(address, node_id):
    zc = Zeroconf(interfaces=[address], ip_version=IPVersion.V4Only)
    wanted = f"{node_id}.{SERVICE}"
    found = threading.Event()

    class Listener:
        def add_service(self, zc, type_, name):
            if name.lower() == wanted:
                found.set()

        def update_service(self, zc, type_, name):
            self.add_service(zc, type_, name)

        def remove_service(self, zc, type_, name):
            pass

    browser = ServiceBrowser(zc, SERVICE, Listener())
    try:
        if not found.wait(15):
            print(json.dumps({"error": "not found"}), flush=True)
            return 1
        info = zc.get_service_info(SERVICE, wanted, timeout=5000)
        if info is None:
            print(json.dumps({"error": "not resolved"}), flush=True)
            return 1
        print(json.dumps({
            "name": info.name,
            "server": info.server,
            "port": info.port,
            "addresses": [socket.inet_ntoa(a) for a in info.addresses],
            "properties": {k.decode(): (v.decode() if v is not None else None)
                           for k, v in info.properties.items()},
        }, ensure_ascii=False), flush=True)
        return 0
    finally:
        browser.cancel()
        zc.close()


def register(address, node_id, port, name, avatar, version):
    zc = Zeroconf(interfaces=[address], ip_version=IPVersion.V4Only)
    properties = {"n": name, "ver": version}
    if avatar:
        properties["av"] = avatar
    info = ServiceInfo(
        SERVICE,
        f"{node_id}.{SERVICE}",
        addresses=[socket.inet_aton(address)],
        port=int(port),
        properties=properties,
        server=f"{node_id}.local.",
    )
    zc.register_service(info)
    print("ready", flush=True)
    try:
        sys.stdin.read()
    finally:
        zc.unregister_service(info)
        time.sleep(0.2)
        zc.close()
    return 0


def main(argv):
    if len(argv) >= 3 and argv[0] == "resolve":
        return resolve(argv[1], argv[2])
    if len(argv) == 7 and argv[0] == "register":
        return register(*argv[1:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
