#!/usr/bin/env python3
"""A slow link in front of UDP servers on 127.0.0.1: every datagram from a client reaches the
server DELAY ms late; answers come back at once. One free 127.0.0.1 port per server, printed as
"SERVER-PORT PROXY-PORT" lines, then "ready". Runs until SIGTERM or SIGINT. With --start-off
the datagrams pass at once until the first SIGUSR1; each SIGUSR1 turns the delay on or off.

Usage: bench/udp_delay_proxy.py --delay-ms MS [--start-off] SERVER-PORT...
Each client address gets its own upstream socket, so the server tells clients apart as usual.
"""
import argparse
import asyncio
import signal
import sys


class Upstream(asyncio.DatagramProtocol):
    """The socket towards the server for one client: answers go straight back to that client."""

    def __init__(self, downstream, client):
        self.downstream = downstream
        self.client = client
        self.transport = None
        self.pending = []  # datagrams that arrive while the socket is being opened

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        self.downstream.sendto(data, self.client)


class Listener(asyncio.DatagramProtocol):
    def __init__(self, server_port, delay):
        self.server = ("127.0.0.1", server_port)
        self.delay = delay  # a one-element list: the delay now, shared by every listener
        self.transport = None
        self.upstreams = {}

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, client):
        asyncio.get_running_loop().call_later(self.delay[0], self.forward, data, client)

    def forward(self, data, client):
        upstream = self.upstreams.get(client)
        if upstream is None:
            upstream = Upstream(self.transport, client)
            self.upstreams[client] = upstream
            asyncio.ensure_future(self.open_upstream(upstream))
        if upstream.transport is None:
            upstream.pending.append(data)
        else:
            upstream.transport.sendto(data)

    async def open_upstream(self, upstream):
        loop = asyncio.get_running_loop()
        await loop.create_datagram_endpoint(lambda: upstream, remote_addr=self.server)
        for data in upstream.pending:
            upstream.transport.sendto(data)
        upstream.pending.clear()


async def serve(ports, delay, start_off):
    loop = asyncio.get_running_loop()
    stop = loop.create_future()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set_result, None)
    now = [0.0 if start_off else delay]

    def toggle():
        now[0] = delay if now[0] == 0.0 else 0.0

    loop.add_signal_handler(signal.SIGUSR1, toggle)
    for port in ports:
        transport, _ = await loop.create_datagram_endpoint(lambda p=port: Listener(p, now),
                                                           local_addr=("127.0.0.1", 0))
        print(port, transport.get_extra_info("sockname")[1])
    print("ready", flush=True)
    await stop


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--delay-ms", type=float, required=True)
    parser.add_argument("--start-off", action="store_true")
    parser.add_argument("ports", type=int, nargs="+")
    args = parser.parse_args()
    asyncio.run(serve(args.ports, args.delay_ms / 1000.0, args.start_off))
    return 0


if __name__ == "__main__":
    sys.exit(main())
