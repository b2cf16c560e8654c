#!/usr/bin/env python3
"""lpccomponent against a scripted host: a plain Unix socket this test
listens on, which writes and reads raw packets. The real server is in
tests/integration/tst_PythonSdk.cpp; here are the cases a real server
can't be made to produce on demand (lost connections, bad data, races with
close)."""

import os
import socket
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import lpccomponent  # noqa: E402
from lpccomponent import CloseReason, Packet, Result  # noqa: E402

WAIT = 10 * float(os.environ.get("LPC_TEST_TIMEOUT_SCALE", "1"))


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
        self.dir = tempfile.TemporaryDirectory()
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
            self.buffer += self.peer.recv(65536)
        end = self.buffer.index(b"\r\n\r\n") + 4
        fields = dict(line.split(b":", 1) for line in self.buffer[:end - 4].split(b"\r\n"))
        size = int(fields[b"body-size"])
        while len(self.buffer) < end + size:
            self.buffer += self.peer.recv(65536)
        raw, self.buffer = self.buffer[:end + size], self.buffer[end + size:]
        return fields, raw[end:], raw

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
            outcome["value"] = self.component.request(destination, b"q", timeout=timeout)
        thread = threading.Thread(target=run)
        thread.start()
        fields, _, _ = self.host.read_packet()
        return thread, outcome, int(fields[b"message-id"])


class TestRequests(ConnectedTest):
    def test_written_as_the_protocol_says(self):
        self.connect()
        result, message_id = self.component.notify("peer", "hé", {"b": "2", "B": "1"})
        self.assertEqual(result, Result.OK)
        _, _, raw = self.host.read_packet()
        self.assertEqual(raw, packet_bytes(b"comp", b"peer", message_id, 0, 0, "hé".encode(),
                                           [(b"B", b"1"), (b"b", b"2")]))

    def test_notify_ready_tells_the_server(self):
        self.connect()
        self.assertEqual(self.component.notify_ready(), Result.OK)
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
        self.assertEqual(self.component.request("peer", b"x")[0], Result.CLOSED)

    def test_close_ends_only_the_writing_half(self):
        # What was written before close() reaches the host, then the end of
        # stream; the host may still write meanwhile (its write isn't
        # refused: a refused write makes a host stop reading), and once the
        # host ends its half the reader is gone.
        self.connect()
        for i in range(100):  # what the socket buffers hold while the host doesn't read
            self.assertEqual(self.component.notify("0", b"n%d" % i)[0], Result.OK)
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
        self.assertEqual(self.component.notify("peer", b"x")[0], Result.DISCONNECTED)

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
            ("empty destination", lambda c: c.notify("", b"x")[0]),
            ("colon in destination", lambda c: c.notify("a:b", b"x")[0]),
            ("fixed key as extra header", lambda c: c.notify("p", b"x", {"body-size": "1"})[0]),
            ("CR in a header value", lambda c: c.notify("p", b"x", {"k": "a\rb"})[0]),
            ("empty header value", lambda c: c.notify("p", b"x", {"k": ""})[0]),
            ("reply without message id", lambda c: c.reply(Packet(source_id="p"), b"x")),
        ]
        for name, call in cases:
            with self.subTest(name):
                self.assertEqual(call(self.component), Result.INVALID_ARGUMENT)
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
        self.assertEqual(seen, [b'{"method":"componentUninit"}'])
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
        deadline_hit = not self._wait_until(lambda: len(seen) == 4)
        self.assertFalse(deadline_hit, seen)
        send(packet_bytes(b"0", b"comp", 5, 0, 0, b"r3"))
        self.assertTrue(all_seen.wait(WAIT), seen)
        self.assertEqual(seen, [(b"r1", True), (b"w-block", False), (b"r2", False),
                                (b"w2", False), (b"r3", True)])
        self.assertEqual(overlapped, [])

    def test_request_from_the_reader_is_refused_at_once(self):
        outcomes = []

        def on_request(packet):
            outcomes.append(self.component.request("0", b"inner", timeout=None)[0])
            self.component.reply(packet, b"done")
        self.component.on_request(on_request)
        self.connect()
        self.host.peer.sendall(packet_bytes(b"0", b"comp", 7, 1, 0, b"r-ask"))
        fields, body, _ = self.host.read_packet()
        # The refused request wrote nothing: the reply is the first packet.
        self.assertEqual((fields[b"message-id"], fields[b"is-response"], body),
                         (b"7", b"1", b"done"))
        self.assertEqual(outcomes, [Result.INVALID_ARGUMENT])

    @staticmethod
    def _wait_until(condition):
        deadline = threading.Event()
        for _ in range(int(WAIT * 100)):
            if condition():
                return True
            deadline.wait(0.01)
        return condition()


class TestConnect(unittest.TestCase):
    def test_retries_until_the_socket_is_there(self):
        directory = tempfile.TemporaryDirectory()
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

    def test_sends_before_connect(self):
        self.assertEqual(lpccomponent.Component().notify("p", b"x")[0], Result.NOT_CONNECTED)


class TestHelpers(unittest.TestCase):
    def test_command_line(self):
        self.assertEqual(lpccomponent.parse_command_line(["p", "bus", "id", "-v"]),
                         ("bus", "id", ["-v"]))
        for argv in (["p"], ["p", "bus"], ["p", "", "id"], ["p", "bus", ""]):
            with self.subTest(argv):
                self.assertIsNone(lpccomponent.parse_command_line(argv))

    def test_socket_path(self):
        saved = os.environ.get("TMPDIR")
        self.addCleanup(lambda: os.environ.__setitem__("TMPDIR", saved) if saved is not None
                        else os.environ.pop("TMPDIR", None))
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
