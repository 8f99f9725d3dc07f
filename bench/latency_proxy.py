#!/usr/bin/env python3
"""A network with distance, in user space: a TCP proxy that holds every chunk
for a one-way delay in each direction, and a DNS responder that answers
after a round trip. This kernel has no netem; the start-up benchmark's
latency mode (bench/startup.py --rtt-ms) runs one per delay inside the
workspace sandbox, between the program measured and the demo workspace
server.

  TCP   LISTEN -> TARGET. The kernel completes the client's connect() at once,
        so the proxy charges the handshake's round trip to the data instead:
        a byte sent towards the server arrives one-way delay after it was
        sent, and never before accept + 3 x one-way delay (SYN, SYN-ACK,
        then the byte itself). Whatever the server then sees, and whatever
        the client then waits for, is timed as over a real path.
  DNS   UDP on LISTEN's address, port 53: A queries for the --name hosts
        are answered with LISTEN's address after a round trip, other
        queries (AAAA included) with no address after the same round trip.
  rate  --kbit K also caps each direction of each connection at K kbit/s.

Every DNS query and each moment of a connection is one JSON line in --log,
written as it happens, on the CLOCK_MONOTONIC clock (time.monotonic(), as the
server's request log):

  {"dns": NAME, "type": N, "time": T}   query received (the client's send time)
  {"conn": N, "event": E, "time": T}    E is one of
      accepted       connect() reached the proxy
      client_hello   first bytes from the client
      server_hello   first bytes from the server reach the client
      client_second  first bytes from the client after those (TLS: its
                     Finished, so the handshake is done)
      closed         both directions ended ("up" and "down": bytes)
Times at the proxy are the client's side of the path: what the client sends
is seen there as it leaves.
"""

import argparse
import asyncio
import json
import socket
import struct
import sys
import time

CHUNK = 65536


class Log:
    def __init__(self, path):
        self.file = open(path, "a", buffering=1, encoding="utf-8")

    def write(self, entry):
        self.file.write(json.dumps(entry) + "\n")


class Path:
    """One direction of one connection: chunks leave after the delay (and
    at the capped rate), in order."""

    def __init__(self, delay, bytes_per_second, not_before):
        self.delay = delay
        self.rate = bytes_per_second
        self.not_before = not_before
        self.line_free = 0.0
        self.queue = asyncio.Queue()

    def put(self, data):
        due = max(time.monotonic(), self.not_before) + self.delay
        if self.rate:
            due = self.line_free = max(due, self.line_free) + len(data) / self.rate
        self.queue.put_nowait((due, data))

    async def deliver(self, writer):
        while True:
            due, data = await self.queue.get()
            wait = due - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            if data is None:
                break
            writer.write(data)
            await writer.drain()
        try:
            writer.write_eof()
        except OSError:
            pass


async def pump(reader, path, record, side, note):
    """Reads one side until it closes, noting the handshake's moments."""
    try:
        while data := await reader.read(CHUNK):
            now = time.monotonic()
            record[side] += len(data)
            if side == "down":
                # The server's first bytes reach the client one delay from now.
                note("server_hello", now + path.delay)
            elif "client_hello" not in record:
                note("client_hello", now)
            elif now >= record.get("server_hello", now + 1):
                note("client_second", now)
            path.put(data)
    except OSError:
        pass
    path.queue.put_nowait((max(time.monotonic(), path.not_before) + path.delay, None))


async def serve_connection(client_reader, client_writer, args, log, counter):
    accepted = time.monotonic()
    counter[0] += 1
    number = counter[0]
    record = {"up": 0, "down": 0}

    def note(event, moment, **extra):
        if event not in record:
            record[event] = moment
            log.write({"conn": number, "event": event, "time": moment, **extra})

    note("accepted", accepted)
    try:
        server_reader, server_writer = await asyncio.open_connection(*args.target)
    except OSError:
        client_writer.close()
        note("closed", time.monotonic(), up=0, down=0)
        return
    delay = args.rtt_ms / 2000
    rate = args.kbit * 125 if args.kbit else 0
    up = Path(delay, rate, accepted + 2 * delay)
    down = Path(delay, rate, 0.0)
    await asyncio.gather(pump(client_reader, up, record, "up", note), up.deliver(server_writer),
                         pump(server_reader, down, record, "down", note), down.deliver(client_writer),
                         return_exceptions=True)
    for writer in (client_writer, server_writer):
        writer.close()
    note("closed", time.monotonic(), up=record["up"], down=record["down"])


def dns_answer(query, names, address):
    """The answer to one DNS query: address for an A query of one of names,
    no address (but no error) for anything else; None if it is not a query."""
    if len(query) < 12:
        return None
    ident, flags, questions = struct.unpack("!HHH", query[:6])
    if flags & 0x8000 or questions != 1:
        return None
    at, labels = 12, []
    while at < len(query) and query[at] != 0:
        length = query[at]
        if length > 63 or at + 1 + length > len(query):
            return None
        labels.append(query[at + 1:at + 1 + length].decode("ascii", "replace").lower())
        at += 1 + length
    if at + 5 > len(query):
        return None
    qtype, qclass = struct.unpack("!HH", query[at + 1:at + 5])
    question = query[12:at + 5]
    name = ".".join(labels)
    answers = b""
    if qtype == 1 and qclass == 1 and name in names:
        answers = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + socket.inet_aton(address)
    header = struct.pack("!HHHHHH", ident, 0x8180 | (flags & 0x0100), 1, 1 if answers else 0, 0, 0)
    return header + question + answers, name, qtype


class Resolver(asyncio.DatagramProtocol):
    def __init__(self, args, log):
        self.args, self.log = args, log

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, peer):
        answer = dns_answer(data, self.args.name, self.args.listen[0])
        if answer is None:
            return
        reply, name, qtype = answer
        self.log.write({"dns": name, "type": qtype, "time": time.monotonic()})
        asyncio.get_running_loop().call_later(self.args.rtt_ms / 1000, self.transport.sendto, reply, peer)


def address(text):
    host, _, port = text.rpartition(":")
    return host, int(port)


async def run(args):
    log = Log(args.log)
    counter = [0]
    # asyncio drops its reference to a connection's task once the client side
    # closes; the task may still be passing the server's last bytes on, and
    # would be collected half done without one of ours.
    running = set()

    def connected(reader, writer):
        task = asyncio.ensure_future(serve_connection(reader, writer, args, log, counter))
        running.add(task)
        task.add_done_callback(running.discard)

    server = await asyncio.start_server(connected, *args.listen, reuse_address=True)
    if args.name:
        await asyncio.get_running_loop().create_datagram_endpoint(lambda: Resolver(args, log),
                                                                  local_addr=(args.listen[0], 53))
    if args.ready_file:
        open(args.ready_file, "w").close()
    async with server:
        await server.serve_forever()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--listen", type=address, required=True, help="ADDRESS:PORT to accept on")
    parser.add_argument("--target", type=address, required=True, help="ADDRESS:PORT of the real server")
    parser.add_argument("--rtt-ms", type=float, required=True, help="round-trip time; half of it each way")
    parser.add_argument("--kbit", type=float, default=0, help="rate cap per direction and connection (kbit/s)")
    parser.add_argument("--name", action="append", default=[], help="host name the DNS responder answers")
    parser.add_argument("--log", required=True, help="JSON lines, one per connection and DNS query")
    parser.add_argument("--ready-file", help="created once both listeners are open")
    args = parser.parse_args()
    args.name = {name.lower() for name in args.name}
    try:
        asyncio.run(run(args))
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
