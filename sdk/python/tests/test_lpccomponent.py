#!/usr/bin/env python3
"""lpccomponent against a scripted host: a plain Unix socket this test
listens on, which writes and reads raw packets. The real server is in
tests/integration/tst_PythonSdk.cpp; here are the cases a real server
can't be made to produce on demand (lost connections, bad data, races with
close)."""

import asyncio
import json
import logging
import os
import signal
import socket
import sys
import tempfile
import threading
import tracemalloc
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import lpccomponent  # noqa: E402
from lpccomponent import CloseReason, Packet, Result  # noqa: E402

SOURCE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")

WAIT = 10 * float(os.environ.get("LPC_TEST_TIMEOUT_SCALE", "1"))

# Where the sockets go: a local socket's path holds at most 107 bytes, so a
# TMPDIR deeper than this leaves them in /tmp.
SOCKET_BASE = os.environ.get("TMPDIR") or "/tmp"
if len(os.fsencode(SOCKET_BASE)) > 40:
    SOCKET_BASE = "/tmp"


def wait_until(condition):
    """Polls condition for up to WAIT seconds; its last value."""
    pause = threading.Event()
    for _ in range(int(WAIT * 100)):
        if condition():
            return True
        pause.wait(0.01)
    return condition()


def restore_tmpdir(saved):
    if saved is None:
        os.environ.pop("TMPDIR", None)
    else:
        os.environ["TMPDIR"] = saved


def packet_bytes(source, destination, message_id, need_response, is_response, body,
                 extra=()):
    lines = [b"version:1", b"source-id:" + source, b"destination-id:" + destination,
             b"message-id:%d" % message_id, b"need-response:%d" % need_response,
             b"is-response:%d" % is_response, b"body-size:%d" % len(body)]
    lines += [k + b":" + v for k, v in extra]
    return b"\r\n".join(lines) + b"\r\n\r\n" + body


class FakeHost:
    """Listens under a fresh name; accept() gives the component's socket."""

    def __init__(self):
        self.dir = tempfile.TemporaryDirectory(dir=SOCKET_BASE)
        self.path = os.path.join(self.dir.name, "bus")
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(self.path)
        self.listener.listen(4)
        self.listener.settimeout(WAIT)
        self.peer = None
        self.buffer = b""

    def accept(self):
        self.peer, _ = self.listener.accept()
        self.peer.settimeout(WAIT)

    def read_packet(self):
        while b"\r\n\r\n" not in self.buffer:
            self.receive()
        end = self.buffer.index(b"\r\n\r\n") + 4
        fields = dict(line.split(b":", 1) for line in self.buffer[:end - 4].split(b"\r\n"))
        size = int(fields[b"body-size"])
        while len(self.buffer) < end + size:
            self.receive()
        raw, self.buffer = self.buffer[:end + size], self.buffer[end + size:]
        return fields, raw[end:], raw

    def receive(self):
        data = self.peer.recv(65536)
        if not data:
            raise EOFError("the component ended the connection")
        self.buffer += data

    def close(self):
        if self.peer:
            self.peer.close()
        self.listener.close()
        self.dir.cleanup()


class ConnectedTest(unittest.TestCase):
    def setUp(self):
        self.host = FakeHost()
        self.component = lpccomponent.Component()
        # Last in, first out: the host's end comes first, so the close
        # doesn't wait for it. A subclass may replace self.component.
        self.addCleanup(lambda: self.component.close(True))
        self.addCleanup(self.host.close)

    def connect(self):
        self.component.connect(self.host.path, "comp", timeout=WAIT)
        self.host.accept()

    def request_in_thread(self, destination="0", timeout=WAIT):
        outcome = {}

        def run():
            outcome["value"] = self.component.request_result(destination, b"q",
                                                             timeout=timeout)
        thread = threading.Thread(target=run)
        thread.start()
        fields, _, _ = self.host.read_packet()
        return thread, outcome, int(fields[b"message-id"])


class TestRequests(ConnectedTest):
    def test_written_as_the_protocol_says(self):
        self.connect()
        message_id = self.component.notify("peer", "hé", {"b": "2", "B": "1"})
        _, _, raw = self.host.read_packet()
        self.assertEqual(raw, packet_bytes(b"comp", b"peer", message_id, 0, 0, "hé".encode(),
                                           [(b"B", b"1"), (b"b", b"2")]))

    def test_notify_ready_tells_the_server(self):
        self.connect()
        self.assertIsNone(self.component.notify_ready())
        fields, body, _ = self.host.read_packet()
        self.assertEqual((fields[b"source-id"], fields[b"destination-id"]), (b"comp", b"0"))
        self.assertEqual(fields[b"need-response"], b"0")
        self.assertEqual(body, b'{"method":"componentReady"}')

    def test_answer_error_response_timeout_lost_and_closed(self):
        self.connect()
        # An answer from the destination.
        thread, outcome, message_id = self.request_in_thread("peer")
        self.host.peer.sendall(packet_bytes(b"peer", b"comp", message_id, 0, 1, b"a"))
        thread.join()
        self.assertEqual(outcome["value"][0], Result.OK)
        self.assertEqual(outcome["value"][1].body, b"a")
        # The host answers for an unreachable destination.
        thread, outcome, message_id = self.request_in_thread("peer")
        error = b'{"errorCode":"1007","errorModule":"0"}'
        self.host.peer.sendall(packet_bytes(b"0", b"comp", message_id, 0, 1, error))
        thread.join()
        self.assertEqual(outcome["value"][0], Result.ERROR_RESPONSE)
        self.assertEqual(lpccomponent.parse_error_response(outcome["value"][1].body),
                         ("1007", "0"))
        # No answer in time; the late one goes to on_response.
        late = []
        got_late = threading.Event()
        self.component.on_response(lambda p: (late.append(p), got_late.set()))
        thread, outcome, message_id = self.request_in_thread("peer", timeout=0.05)
        thread.join()
        self.assertEqual(outcome["value"], (Result.TIMEOUT, None))
        self.host.peer.sendall(packet_bytes(b"peer", b"comp", message_id, 0, 1, b"late"))
        self.assertTrue(got_late.wait(WAIT))
        self.assertEqual(late[0].body, b"late")
        # close() from another thread ends a waiting request.
        thread, outcome, _ = self.request_in_thread("peer")
        self.component.close()
        thread.join()
        self.assertEqual(outcome["value"], (Result.CLOSED, None))
        self.assertEqual(self.component.request_result("peer", b"x")[0], Result.CLOSED)
        with self.assertRaises(lpccomponent.Closed):
            self.component.request("peer", b"x")

    def test_close_ends_only_the_writing_half(self):
        # What was written before close() reaches the host, then the end of
        # stream; the host may still write meanwhile (its write isn't
        # refused: a refused write makes a host stop reading), and once the
        # host ends its half the reader is gone.
        self.connect()
        for i in range(100):  # what the socket buffers hold while the host doesn't read
            self.assertIsInstance(self.component.notify("0", b"n%d" % i), int)
        self.component.close()
        for _ in range(64):  # more than the socket buffers hold
            self.host.peer.sendall(packet_bytes(b"0", b"comp", 1, 0, 0, b"h" * 32768))
        for i in range(100):
            self.assertEqual(self.host.read_packet()[1], b"n%d" % i)
        self.assertEqual(self.host.buffer + self.host.peer.recv(65536), b"")
        self.host.peer.shutdown(socket.SHUT_WR)
        self.component._reader_thread.join(WAIT)
        self.assertFalse(self.component._reader_thread.is_alive())

    def test_a_lost_connection_ends_waiting_requests(self):
        lost = []
        reported = threading.Event()
        self.component.on_connection_lost(lambda why: (lost.append(why), reported.set()))
        self.connect()
        thread, outcome, _ = self.request_in_thread("peer")
        self.host.peer.close()
        thread.join()
        self.assertEqual(outcome["value"], (Result.DISCONNECTED, None))
        self.assertEqual(self.component.wait_until_closed(WAIT), CloseReason.CONNECTION_LOST)
        self.assertTrue(reported.wait(WAIT))
        self.assertEqual(lost, ["the host closed the connection"])
        with self.assertRaises(lpccomponent.Disconnected):
            self.component.notify("peer", b"x")

    def test_only_the_destination_or_the_host_completes_a_request(self):
        self.connect()
        others = []
        handled = threading.Event()
        self.component.on_response(lambda p: (others.append(p), handled.set()))
        thread, outcome, message_id = self.request_in_thread("peer")
        self.host.peer.sendall(packet_bytes(b"intruder", b"comp", message_id, 0, 1, b"no"))
        self.host.peer.sendall(packet_bytes(b"peer", b"comp", message_id, 0, 1, b"yes"))
        thread.join()
        self.assertEqual(outcome["value"][1].body, b"yes")
        self.assertTrue(handled.wait(WAIT))
        self.assertEqual([p.body for p in others], [b"no"])

    def test_unsendable_packets_are_refused(self):
        self.connect()
        cases = [
            ("empty destination", lambda c: c.notify("", b"x"), "destination id"),
            ("colon in destination", lambda c: c.notify("a:b", b"x"), "destination id"),
            ("fixed key as extra header", lambda c: c.notify("p", b"x", {"body-size": "1"}),
             "extra header"),
            ("CR in a header value", lambda c: c.notify("p", b"x", {"k": "a\rb"}),
             "extra header"),
            ("empty header value", lambda c: c.notify("p", b"x", {"k": ""}), "extra header"),
            ("reply without message id", lambda c: c.reply(Packet(source_id="p"), b"x"),
             "message id"),
            ("request with a bad body", lambda c: c.request("p", 5), "body"),
        ]
        for name, call, reason in cases:
            with self.subTest(name):
                with self.assertRaisesRegex(lpccomponent.InvalidArgument, reason) as caught:
                    call(self.component)
                self.assertEqual(caught.exception.result, Result.INVALID_ARGUMENT)
                self.assertIsInstance(caught.exception, ValueError)
        # Nothing went out: the next packet is the first the host reads.
        self.component.notify("p", b"after")
        self.assertEqual(self.host.read_packet()[1], b"after")

    def test_handlers_see_requests_notifications_and_uninit(self):
        seen = []
        done = threading.Event()
        self.component.on_request(lambda p: self.component.reply(p, b"re:" + p.body))
        self.component.on_notification(lambda p: seen.append(p.body))
        self.connect()
        self.host.peer.sendall(packet_bytes(b"0", b"comp", 3, 1, 0, b"ask", [(b"k", b"v")]))
        fields, body, _ = self.host.read_packet()
        self.assertEqual((fields[b"message-id"], fields[b"is-response"], body),
                         (b"3", b"1", b"re:ask"))
        # componentUninit from anyone but "0" is a plain notification.
        self.host.peer.sendall(packet_bytes(b"other", b"comp", 4, 0, 0,
                                            b'{"method":"componentUninit"}'))
        self.host.peer.sendall(packet_bytes(b"0", b"comp", 5, 0, 0,
                                            b'{"method":"componentUninit"}'))
        self.assertEqual(self.component.wait_until_closed(WAIT), CloseReason.UNINIT)
        # What came before it is still handled.
        self.assertTrue(wait_until(lambda: seen == [b'{"method":"componentUninit"}']), seen)
        done.set()

    def test_packets_arrive_whole_however_they_are_cut(self):
        bodies = []
        got_all = threading.Event()

        def on_notification(packet):
            bodies.append(packet.body)
            if len(bodies) == 3:
                got_all.set()
        self.component.on_notification(on_notification)
        self.connect()
        big = bytes(range(256)) * 20000  # 5 MB
        # The first packet byte by byte, then the rest in pieces that don't
        # follow packet bounds.
        for byte in packet_bytes(b"0", b"comp", 1, 0, 0, b""):
            self.host.peer.sendall(bytes([byte]))
        stream = (packet_bytes(b"0", b"comp", 2, 0, 0, big) +
                  packet_bytes(b"0", b"comp", 3, 0, 0, b"tail"))
        for start in range(0, len(stream), 99991):
            self.host.peer.sendall(stream[start:start + 99991])
        self.assertTrue(got_all.wait(WAIT))
        self.assertEqual(bodies, [b"", big, b"tail"])

    def test_bad_data_from_the_host_ends_the_connection(self):
        for name, data, reason in [
            ("body-size not a number", b"source-id:0\r\nbody-size:x\r\n\r\n",
             "body-size is not a number"),
            ("header without end", b"k:" + b"v" * (1 << 20) + b"\r\n", "header longer"),
        ]:
            with self.subTest(name):
                host = FakeHost()
                component = lpccomponent.Component()
                lost = []
                reported = threading.Event()
                component.on_connection_lost(lambda why: (lost.append(why), reported.set()))
                component.connect(host.path, "comp", timeout=WAIT)
                host.accept()
                host.peer.sendall(data)
                self.assertEqual(component.wait_until_closed(WAIT), CloseReason.CONNECTION_LOST)
                self.assertTrue(reported.wait(WAIT))
                self.assertIn(reason, lost[0])
                component.close(join=True)
                host.close()


class TestErrorResponses(ConnectedTest):
    """A request that no handler answers gets the SDK's error response at
    once; a requester reads one as ErrorResponse."""

    def test_unanswered_requests_get_an_error_response(self):
        def on_request(packet):
            if packet.body == b"reply-then-raise":
                self.component.reply(packet, b"answered")
            raise KeyError("no such thing")
        for name, handler, body, code in [
            ("no handler", None, b"q", b"3001"),
            ("handler raised", on_request, b"q", b"3002"),
        ]:
            with self.subTest(name):
                self.component.on_request(handler)
                if not self.component.is_connected:
                    self.connect()
                with self.assertLogs("lpccomponent", logging.INFO):
                    self.host.peer.sendall(packet_bytes(b"0", b"comp", 9, 1, 0, body,
                                                        [(b"x-mine", b"1")]))
                    _, _, raw = self.host.read_packet()
                self.assertEqual(raw, packet_bytes(
                    b"comp", b"0", 9, 0, 1,
                    b'{"errorCode":"' + code + b'","errorModule":"comp"}',
                    [(b"lpc-error", code)]))
        # A handler that replied before it raised sent its answer, and no
        # other; a request without a message id gets none.
        with self.assertLogs("lpccomponent", logging.ERROR):
            self.host.peer.sendall(
                packet_bytes(b"0", b"comp", 10, 1, 0, b"reply-then-raise") +
                packet_bytes(b"0", b"comp", lpccomponent.NO_MESSAGE_ID, 1, 0, b"q") +
                packet_bytes(b"0", b"comp", 11, 1, 0, b"q"))
            answers = [self.host.read_packet() for _ in range(2)]
        self.assertEqual([(f[b"message-id"], f.get(b"lpc-error"), body)
                          for f, body, _ in answers],
                         [(b"10", None, b"answered"), (b"11", b"3002",
                                                       b'{"errorCode":"3002","errorModule":"comp"}')])

    def test_a_requester_reads_an_sdk_error_response(self):
        self.connect()
        caught = []

        def run():
            try:
                self.component.request("peer", b"q", timeout=WAIT)
            except lpccomponent.ErrorResponse as error:
                caught.append(error)
        thread = threading.Thread(target=run)
        thread.start()
        fields, _, _ = self.host.read_packet()
        self.host.peer.sendall(packet_bytes(b"peer", b"comp", int(fields[b"message-id"]), 0, 1,
                                            b'{"errorCode":"3001","errorModule":"peer"}',
                                            [(b"lpc-error", b"3001")]))
        thread.join()
        self.assertEqual((caught[0].code, caught[0].module, caught[0].result),
                         ("3001", "peer", Result.ERROR_RESPONSE))
        self.assertEqual(caught[0].response.source_id, "peer")


class Interrupted(Exception):
    """What the test's signal handler raises in the middle of a send."""


class TestFaults(ConnectedTest):
    def test_an_exception_in_a_send_ends_the_connection(self):
        # A signal handler raises while notify() is writing a body the host
        # reads only in part: the rest of the packet can never follow, so
        # the connection ends and the exception comes through.
        self.connect()
        body = b"x" * (8 << 20)
        previous = signal.signal(signal.SIGUSR1, lambda *_: (_ for _ in ()).throw(Interrupted()))
        self.addCleanup(signal.signal, signal.SIGUSR1, previous)
        main = threading.get_ident()
        got = []

        def host():
            got.append(self.host.peer.recv(100000))
            signal.pthread_kill(main, signal.SIGUSR1)
        reader = threading.Thread(target=host)
        reader.start()
        with self.assertRaises(Interrupted):
            self.component.notify("peer", body)
        reader.join()

        def drain():  # the cut packet, then the end; nothing after it
            try:
                while data := self.host.peer.recv(1 << 20):
                    got.append(data)
            except OSError:
                pass
        reader = threading.Thread(target=drain)
        reader.start()
        with self.assertRaises(lpccomponent.Disconnected):
            self.component.notify("peer", b"after")
        self.assertEqual(self.component.wait_until_closed(WAIT), CloseReason.CONNECTION_LOST)
        reader.join()
        received = b"".join(got)
        self.assertLess(len(received), len(body))
        self.assertNotIn(b"after", received)

    def test_a_request_time_out_covers_its_write(self):
        # The host doesn't read: the request's time-out ends the call all the
        # same, and the packet is still written whole once the host reads.
        self.connect()
        outcome = []

        def run():
            try:
                self.component.request("peer", b"r" * (8 << 20), timeout=0.2)
            except lpccomponent.LpcError as error:
                outcome.append(error)
        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        thread.join(WAIT)
        self.assertFalse(thread.is_alive(), "request() is still writing")
        self.assertIsInstance(outcome[0], lpccomponent.TimedOut)
        fields, body, _ = self.host.read_packet()
        self.assertEqual((fields[b"need-response"], len(body)), (b"1", 8 << 20))
        self.component.notify("peer", b"next")
        self.assertEqual(self.host.read_packet()[1], b"next")

    def test_the_default_socket_timeout_is_not_inherited(self):
        previous = socket.getdefaulttimeout()
        socket.setdefaulttimeout(0.05)
        self.addCleanup(socket.setdefaulttimeout, previous)
        self.connect()
        socket.setdefaulttimeout(previous)
        thread, outcome, message_id = self.request_in_thread("0")
        # Idle for longer than the default time-out, then the answer.
        threading.Event().wait(0.3)
        self.host.peer.sendall(packet_bytes(b"0", b"comp", message_id, 0, 1, b"late but fine"))
        thread.join()
        self.assertEqual(outcome["value"][0], Result.OK)
        self.assertEqual(outcome["value"][1].body, b"late but fine")

    def test_a_failing_handler_stops_nothing(self):
        # Whatever a handler raises, exits included, is logged, and the next
        # packet is handled.
        answered = []
        for raised in (ValueError("bad"), SystemExit(0), KeyboardInterrupt()):
            with self.subTest(type(raised).__name__):
                def on_notification(packet, raised=raised):
                    raise raised
                self.component.on_notification(on_notification)
                self.component.on_request(
                    lambda p: (answered.append(p.body), self.component.reply(p, b"ok")))
                if not self.component.is_connected:
                    self.connect()
                with self.assertLogs("lpccomponent", logging.ERROR) as logs:
                    self.host.peer.sendall(packet_bytes(b"0", b"comp", 1, 0, 0, b"n"))
                    self.host.peer.sendall(packet_bytes(b"0", b"comp", 2, 1, 0, b"ask"))
                    fields, body, _ = self.host.read_packet()
                self.assertEqual((fields[b"message-id"], body), (b"2", b"ok"))
                self.assertIn(type(raised).__name__, logs.output[0])
        self.assertEqual(answered, [b"ask"] * 3)

    def test_an_uninit_handler_that_exits_stops_nothing(self):
        def on_uninit(_packet):
            sys.exit(0)
        self.component.on_uninit(on_uninit)
        self.component.on_request(lambda p: self.component.reply(p, b"still here"))
        self.connect()
        with self.assertLogs("lpccomponent", logging.ERROR):
            self.host.peer.sendall(packet_bytes(b"0", b"comp", 1, 0, 0,
                                                b'{"method":"componentUninit"}'))
            self.host.peer.sendall(packet_bytes(b"0", b"comp", 2, 1, 0, b"ask"))
            self.assertEqual(self.host.read_packet()[1], b"still here")
        self.assertTrue(self.component.is_connected)

    def test_a_failing_run_on_reader_stops_nothing(self):
        # The chooser raises: the packet goes to a handler thread, and the
        # reader reads on.
        def choose(packet):
            raise {b"key": KeyError, b"value": ValueError}[packet.body]("chooser")
        self.component = lpccomponent.Component(run_on_reader=choose)
        threads = []
        self.component.on_request(lambda p: (threads.append(threading.current_thread().name),
                                             self.component.reply(p, p.body)))
        self.connect()
        with self.assertLogs("lpccomponent", logging.ERROR):
            for message_id, body in enumerate([b"key", b"value", b"key"]):
                self.host.peer.sendall(packet_bytes(b"0", b"comp", message_id, 1, 0, body))
                self.assertEqual(self.host.read_packet()[1], body)
        self.assertTrue(self.component.is_connected)
        self.assertEqual(threads, ["lpc-handler-0"] * 3)

    def test_the_end_does_not_wait_behind_a_busy_handler(self):
        # An uninit without a handler, and a lost connection, are seen by the
        # reader itself while the only handler thread is still busy.
        for end in ("uninit", "lost"):
            with self.subTest(end):
                host = FakeHost()
                self.addCleanup(host.close)
                component = lpccomponent.Component()
                busy = threading.Event()
                release = threading.Event()
                self.addCleanup(release.set)
                component.on_notification(lambda p: (busy.set(), release.wait(2 * WAIT)))
                component.connect(host.path, "comp", timeout=WAIT)
                host.accept()
                host.peer.sendall(packet_bytes(b"0", b"comp", 1, 0, 0, b"slow"))
                self.assertTrue(busy.wait(WAIT))
                if end == "uninit":
                    host.peer.sendall(packet_bytes(b"0", b"comp", 2, 0, 0,
                                                   b'{"method":"componentUninit"}'))
                else:
                    host.peer.close()
                    host.peer = None
                expected = CloseReason.UNINIT if end == "uninit" else CloseReason.CONNECTION_LOST
                self.assertEqual(component.wait_until_closed(WAIT), expected)
                self.assertFalse(release.is_set())
                release.set()
                host.close()  # the host's end first: the close doesn't wait for it
                component.close(join=True)

    def test_a_forked_child_leaves_the_connection_alone(self):
        self.connect()
        for join in (False, True):
            with self.subTest(join=join):
                pid = os.fork()
                if pid == 0:
                    try:
                        self.component.close(join=join)
                    finally:
                        os._exit(0)
                _, status = os.waitpid(pid, 0)
                self.assertEqual(os.waitstatus_to_exitcode(status), 0)
                message_id = self.component.notify("peer", b"after the fork")
                fields, body, _ = self.host.read_packet()
                self.assertEqual((int(fields[b"message-id"]), body),
                                 (message_id, b"after the fork"))
        self.assertTrue(self.component.is_connected)

    def test_a_large_body_is_in_memory_once(self):
        size = 32 << 20
        stream = packet_bytes(b"0", b"comp", 1, 0, 0, b"\x01" * size)
        sizes = []
        got = threading.Event()
        self.component.on_notification(lambda p: (sizes.append(len(p.body)), got.set()))
        self.connect()
        tracemalloc.start()
        self.addCleanup(tracemalloc.stop)
        sender = threading.Thread(target=self.host.peer.sendall, args=(stream,))
        sender.start()
        self.assertTrue(got.wait(WAIT))
        sender.join()
        peak = tracemalloc.get_traced_memory()[1]
        self.assertEqual(sizes, [size])
        self.assertLess(peak / size, 1.25)


class TestRunOnReader(ConnectedTest):
    """run_on_reader: chosen packets run on the reader only while no handler
    runs and none is queued, so with one handler thread they still run one
    at a time and in arrival order."""

    def setUp(self):
        super().setUp()
        self.component = lpccomponent.Component(
            run_on_reader=lambda packet: packet.body.startswith(b"r"))

    def test_order_and_one_at_a_time(self):
        seen = []  # (body, ran on the reader)
        running = [0]
        overlapped = []
        blocked = threading.Event()
        release = threading.Event()
        all_seen = threading.Event()

        def on_notification(packet):
            running[0] += 1
            if running[0] > 1:
                overlapped.append(packet.body)
            seen.append((packet.body, threading.current_thread().name == "lpc-reader"))
            if packet.body == b"w-block":
                blocked.set()
                release.wait(WAIT)
            running[0] -= 1
            if len(seen) == 5:
                all_seen.set()
        self.component.on_notification(on_notification)
        self.connect()
        send = self.host.peer.sendall
        send(packet_bytes(b"0", b"comp", 1, 0, 0, b"r1"))
        send(packet_bytes(b"0", b"comp", 2, 0, 0, b"w-block"))
        self.assertTrue(blocked.wait(WAIT))
        # Chosen, but a handler is running: it waits its turn, and so does
        # the next one, queued behind it. The answer to a request behind
        # them, which the reader hands over itself, says they were read.
        call, outcome, message_id = self.request_in_thread()
        send(packet_bytes(b"0", b"comp", 3, 0, 0, b"r2") +
             packet_bytes(b"0", b"comp", 4, 0, 0, b"w2") +
             packet_bytes(b"0", b"comp", message_id, 0, 1, b"a"))
        call.join(WAIT)
        self.assertEqual(outcome["value"][0], Result.OK)
        release.set()
        # Everything has run and nothing waits any more: the reader again.
        deadline_hit = not wait_until(lambda: len(seen) == 4)
        self.assertFalse(deadline_hit, seen)
        send(packet_bytes(b"0", b"comp", 5, 0, 0, b"r3"))
        self.assertTrue(all_seen.wait(WAIT), seen)
        self.assertEqual(seen, [(b"r1", True), (b"w-block", False), (b"r2", False),
                                (b"w2", False), (b"r3", True)])
        self.assertEqual(overlapped, [])

    def test_request_from_the_reader_is_refused_at_once(self):
        outcomes = []

        def on_request(packet):
            outcomes.append(self.component.request_result("0", b"inner", timeout=None)[0])
            self.component.reply(packet, b"done")
        self.component.on_request(on_request)
        self.connect()
        self.host.peer.sendall(packet_bytes(b"0", b"comp", 7, 1, 0, b"r-ask"))
        fields, body, _ = self.host.read_packet()
        # The refused request wrote nothing: the reply is the first packet.
        self.assertEqual((fields[b"message-id"], fields[b"is-response"], body),
                         (b"7", b"1", b"done"))
        self.assertEqual(outcomes, [Result.INVALID_ARGUMENT])


class TestAsync(unittest.TestCase):
    """AsyncComponent: requests awaited, handlers on the loop, async ones as
    tasks."""

    def setUp(self):
        self.host = FakeHost()
        self.addCleanup(self.host.close)

    def run_async(self, script):
        asyncio.run(asyncio.wait_for(script(), WAIT))

    def test_requests_replies_and_handlers(self):
        host = self.host
        on_loop = []

        async def script():
            loop = asyncio.get_running_loop()
            async with lpccomponent.AsyncComponent() as component:
                @component.on_request
                async def on_request(packet):
                    on_loop.append(asyncio.get_running_loop() is loop)
                    if packet.body == b"fail":
                        raise SystemExit(3)
                    inner = await component.request("0", b"inner:" + packet.body)
                    await component.reply(packet, b"got " + inner.body)

                @component.on_notification
                def on_notification(packet):
                    on_loop.append(asyncio.get_running_loop() is loop)
                    raise KeyboardInterrupt  # contained like the rest

                await component.connect(host.path, "comp", timeout=WAIT)
                await asyncio.to_thread(host.accept)
                # An async handler that awaits a request of its own.
                host.peer.sendall(packet_bytes(b"0", b"comp", 5, 1, 0, b"ask"))
                fields, body, _ = await asyncio.to_thread(host.read_packet)
                self.assertEqual((fields[b"need-response"], body), (b"1", b"inner:ask"))
                host.peer.sendall(packet_bytes(b"0", b"comp", int(fields[b"message-id"]),
                                               0, 1, b"answer"))
                fields, body, _ = await asyncio.to_thread(host.read_packet)
                self.assertEqual((fields[b"message-id"], body), (b"5", b"got answer"))
                # A handler that raises gets its request an error response;
                # the loop goes on.
                with self.assertLogs("lpccomponent", logging.ERROR):
                    host.peer.sendall(packet_bytes(b"0", b"comp", 1, 0, 0, b"n") +
                                      packet_bytes(b"0", b"comp", 6, 1, 0, b"fail"))
                    fields, body, _ = await asyncio.to_thread(host.read_packet)
                self.assertEqual((fields[b"message-id"], fields[b"lpc-error"]), (b"6", b"3002"))
                # Time-out, error response, notify.
                with self.assertRaises(lpccomponent.TimedOut):
                    await component.request("0", b"never", timeout=0.05)
                await asyncio.to_thread(host.read_packet)
                asked = asyncio.ensure_future(component.request("peer", b"q"))
                fields, _, _ = await asyncio.to_thread(host.read_packet)
                host.peer.sendall(packet_bytes(b"0", b"comp", int(fields[b"message-id"]), 0, 1,
                                               b'{"errorCode":"1007","errorModule":"0"}'))
                with self.assertRaises(lpccomponent.ErrorResponse) as caught:
                    await asked
                self.assertEqual(caught.exception.code, "1007")
                await component.notify_ready()
                self.assertEqual((await asyncio.to_thread(host.read_packet))[1],
                                 b'{"method":"componentReady"}')
                message_id = await component.notify("peer", b"x" * 100000)
                fields, body, _ = await asyncio.to_thread(host.read_packet)
                self.assertEqual((int(fields[b"message-id"]), len(body)), (message_id, 100000))
                host.peer.close()  # the host's end: the close doesn't wait for it
                host.peer = None
                self.assertEqual(await component.wait_closed(), CloseReason.CONNECTION_LOST)
            with self.assertRaises(lpccomponent.Disconnected):
                await component.notify("peer", b"late")
        self.run_async(script)
        self.assertEqual(on_loop, [True, True, True])

    def test_uninit_and_close(self):
        host = self.host

        async def script():
            component = lpccomponent.AsyncComponent()
            await component.connect(host.path, "comp", timeout=WAIT)
            await asyncio.to_thread(host.accept)
            waiting = asyncio.ensure_future(component.request("0", b"q"))
            await asyncio.to_thread(host.read_packet)
            host.peer.sendall(packet_bytes(b"0", b"comp", 1, 0, 0, b'{"method":"componentUninit"}'))
            self.assertEqual(await component.wait_closed(), CloseReason.UNINIT)
            with self.assertRaises(lpccomponent.Closed):
                await waiting
            host.peer.close()
            host.peer = None
            await asyncio.to_thread(component._component.join)
        self.run_async(script)


class TestConnect(unittest.TestCase):
    def test_retries_until_the_socket_is_there(self):
        directory = tempfile.TemporaryDirectory(dir=SOCKET_BASE)
        self.addCleanup(directory.cleanup)
        path = os.path.join(directory.name, "later")
        with self.assertRaises(lpccomponent.ConnectError):
            lpccomponent.Component().connect(path, "comp", timeout=0)
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        component = lpccomponent.Component()
        self.addCleanup(component.close, True)
        self.addCleanup(listener.close)  # first: the host's end
        ready = threading.Event()

        def listen_later():
            ready.wait()
            listener.bind(path)
            listener.listen(1)
        thread = threading.Thread(target=listen_later)
        thread.start()
        ready.set()
        component.connect(path, "comp", timeout=WAIT)
        thread.join()
        self.assertTrue(component.is_connected)
        with self.assertRaises(lpccomponent.ConnectError):
            component.connect(path, "comp", timeout=0)

    def test_a_full_backlog_keeps_the_deadline(self):
        directory = tempfile.TemporaryDirectory(dir=SOCKET_BASE)
        self.addCleanup(directory.cleanup)
        path = os.path.join(directory.name, "full")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(listener.close)
        listener.bind(path)
        listener.listen(0)
        # Connections never accepted, until the backlog is full.
        while True:
            filler = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.addCleanup(filler.close)
            filler.setblocking(False)
            try:
                filler.connect(path)
            except BlockingIOError:
                break
        outcome = []

        def run():
            try:
                lpccomponent.Component().connect(path, "comp", timeout=0.2)
                outcome.append("connected")
            except lpccomponent.ConnectError as error:
                outcome.append(error)
        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        thread.join(WAIT)
        self.assertFalse(thread.is_alive(), "connect() is still blocked")
        self.assertIsInstance(outcome[0], lpccomponent.ConnectError)

    def test_tmpdir_as_the_host_reads_it(self):
        # ".." after a symbolic link: the host takes the part before it away
        # (the kernel would follow the link first), and so must connect().
        directory = tempfile.TemporaryDirectory(dir=SOCKET_BASE)
        self.addCleanup(directory.cleanup)
        os.makedirs(os.path.join(directory.name, "real", "sub"))
        os.symlink(os.path.join(directory.name, "real", "sub"),
                   os.path.join(directory.name, "link"))
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(os.path.join(directory.name, "bus"))
        listener.listen(1)
        saved = os.environ.get("TMPDIR")
        self.addCleanup(restore_tmpdir, saved)
        os.environ["TMPDIR"] = os.path.join(directory.name, "link", "..")
        component = lpccomponent.Component()
        self.addCleanup(component.close, True)
        self.addCleanup(listener.close)  # first: the host's end
        component.connect("bus", "comp", timeout=0)
        self.assertTrue(component.is_connected)

    def test_sends_before_connect(self):
        with self.assertRaises(lpccomponent.NotConnected):
            lpccomponent.Component().notify("p", b"x")


class TestHelpers(unittest.TestCase):
    def test_command_line(self):
        self.assertEqual(lpccomponent.parse_command_line(["p", "bus", "id", "-v"]),
                         ("bus", "id", ["-v"]))
        for argv in (["p"], ["p", "bus"], ["p", "", "id"], ["p", "bus", ""]):
            with self.subTest(argv):
                self.assertIsNone(lpccomponent.parse_command_line(argv))

    def test_socket_path_table(self):
        # The table the host's and the C++ SDK's tests read as well.
        with open(os.path.join(SOURCE_DIR, "sdk", "tests", "data", "socket_paths.json"),
                  encoding="utf-8") as f:
            cases = json.load(f)["cases"]
        self.assertGreater(len(cases), 10)
        for case in cases:
            with self.subTest(case["case"]):
                self.assertEqual(lpccomponent._socket_path_for(case["server_name"],
                                                               case["tmpdir"]), case["path"])

    def test_socket_path(self):
        saved = os.environ.get("TMPDIR")
        self.addCleanup(restore_tmpdir, saved)
        for tmpdir, name, path in [("/t", "bus", "/t/bus"), ("", "bus", "/tmp/bus"),
                                   (None, "bus", "/tmp/bus"), ("/t", "/abs/bus", "/abs/bus")]:
            with self.subTest(tmpdir=tmpdir, name=name):
                if tmpdir is None:
                    os.environ.pop("TMPDIR", None)
                else:
                    os.environ["TMPDIR"] = tmpdir
                self.assertEqual(lpccomponent.resolve_socket_path(name), path)

    def test_error_response(self):
        for body, expected in [(b'{"errorCode":"1007","errorModule":"0"}', ("1007", "0")),
                               (b'{"errorCode":"1009"}', ("1009", "")),
                               (b'{"errorCode":1007}', None), (b"not json", None),
                               (b"\xff", None), (b"[]", None)]:
            with self.subTest(body):
                self.assertEqual(lpccomponent.parse_error_response(body), expected)

    def test_bodies(self):
        packet = Packet(body=b'{"a":1}')
        self.assertEqual(packet.json(), {"a": 1})
        self.assertEqual(lpccomponent._as_body({"a": [1, "é"]}), '{"a":[1,"é"]}'.encode())
        self.assertEqual(lpccomponent._as_body("é"), "é".encode())


if __name__ == "__main__":
    unittest.main()
