"""lpccomponent: the component side of an lpcserver bus, in Python.

Python 3.11, standard library only. The same model as the C++ SDK:

    import sys
    import lpccomponent

    args = lpccomponent.parse_command_line(sys.argv)
    component = lpccomponent.Component()
    component.on_request(lambda request: component.reply(request, b"hi"))
    component.connect(args.server_name, args.component_id)
    component.run_until_closed()

Command line: the host starts a component as
``<program> <server_name> <component_id> <extra args...>``. A Python
component is an executable script with a ``#!`` line, named itself as the
program: the host admits only the very process it started.

Threads: one reader thread and ``handler_threads`` handler threads (1 by
default). The reader completes waiting ``request`` calls and queues
everything else; handlers run on the handler threads, in arrival order with
one thread, except the short ones that ``run_on_reader`` lets the reader
run itself. A handler may call ``request``, ``notify``, ``reply`` and
``close``. Every method may be called from any thread; each packet is
written whole under one lock.

Bodies are bytes. Where a body is given, ``str`` is sent as UTF-8 and a
``dict`` or ``list`` as compact JSON; ``Packet.text()`` and
``Packet.json()`` read a received one.
"""

from __future__ import annotations

import atexit
import collections
import enum
import itertools
import json
import os
import socket
import threading
import time
import traceback
import weakref
from dataclasses import dataclass, field
from typing import Any, Callable, NamedTuple, Optional

__all__ = [
    "SERVER_ID", "NO_MESSAGE_ID", "MAX_BODY_BYTES", "DEFAULT_MAX_HEADER_BYTES",
    "Packet", "Result", "CloseReason", "CommandLine", "ConnectError", "Component",
    "parse_command_line", "resolve_socket_path", "parse_error_response",
]

#: The host's own id, as source or destination.
SERVER_ID = "0"
#: "No message id" in Packet.message_id and on the wire.
NO_MESSAGE_ID = 0xFFFFFFFFFFFFFFFF
#: Largest body the host accepts; larger ones are refused before anything is written.
MAX_BODY_BYTES = 0x60000000
#: Default bound on one incoming header, terminator included.
DEFAULT_MAX_HEADER_BYTES = 1 << 20

_FIXED_KEYS = ("version", "source-id", "destination-id", "message-id", "need-response",
               "is-response", "body-size")
_TERMINATOR = b"\r\n\r\n"
#: How long a closed Component waits for the host's end of stream.
_CLOSE_DRAIN_SECONDS = 2.0

# Components whose reader still waits for the host's end after close().
_draining: "weakref.WeakSet[Component]" = weakref.WeakSet()


def _finish_draining() -> None:
    # A script that closes and returns at once still ends the stream in
    # order; each wait is bounded by its Component's drain timer.
    for component in list(_draining):
        component._reader_thread.join(_CLOSE_DRAIN_SECONDS + 1.0)


atexit.register(_finish_draining)


class _Closing(Exception):
    """Raised in the reader once close() has begun."""


@dataclass
class Packet:
    """One packet as received (or, for send_packet, as sent)."""
    source_id: str = ""
    destination_id: str = ""
    message_id: int = NO_MESSAGE_ID
    need_response: bool = False  # a request: answer it with reply()
    is_response: bool = False
    extra_headers: dict[str, str] = field(default_factory=dict)
    body: bytes = b""

    def text(self, errors: str = "replace") -> str:
        return self.body.decode("utf-8", errors)

    def json(self) -> Any:
        """The body as JSON; raises ValueError when it isn't."""
        return json.loads(self.body)


class Result(enum.Enum):
    OK = "ok"
    TIMEOUT = "timeout"  # no response within the time-out
    ERROR_RESPONSE = "error-response"  # the host answered for an unreachable destination
    DISCONNECTED = "disconnected"  # the connection was lost, before or while waiting
    CLOSED = "closed"  # close() was called, before or while waiting
    NOT_CONNECTED = "not-connected"  # connect() has not succeeded on this Component
    INVALID_ARGUMENT = "invalid-argument"  # unsendable id, header or message id; body too large


class CloseReason(enum.Enum):
    CLOSED = "closed"  # close() was called
    UNINIT = "uninit"  # the host sent "componentUninit" and no on_uninit handler was set
    CONNECTION_LOST = "connection-lost"  # the host closed the connection, or it failed


class CommandLine(NamedTuple):
    server_name: str
    component_id: str
    arguments: list[str]


class ConnectError(OSError):
    """connect() could not reach the host."""


def parse_command_line(argv: list[str]) -> Optional[CommandLine]:
    """Reads <program> <server_name> <component_id> <extra args...>; None
    when either name is missing or empty."""
    if len(argv) < 3 or not argv[1] or not argv[2]:
        return None
    return CommandLine(argv[1], argv[2], list(argv[3:]))


def resolve_socket_path(server_name: str) -> str:
    """The socket path for a server name, from this process's environment."""
    if server_name.startswith("/"):
        return server_name
    return os.path.join(os.environ.get("TMPDIR") or "/tmp", server_name)


def parse_error_response(body: bytes | str) -> Optional[tuple[str, str]]:
    """(errorCode, errorModule) when body is the host's error answer for a
    packet it could not deliver, e.g. {"errorCode":"1007","errorModule":"0"}:
    1007 the destination has no connection, 1008 its connection is closed,
    1009 it is not writable. None otherwise."""
    try:
        message = json.loads(body)
    except (ValueError, UnicodeDecodeError):
        return None
    if not isinstance(message, dict) or not isinstance(message.get("errorCode"), str):
        return None
    module = message.get("errorModule")
    return message["errorCode"], module if isinstance(module, str) else ""


def _is_uninit(packet: Packet) -> bool:
    if packet.source_id != SERVER_ID or packet.is_response or len(packet.body) > 4096:
        return False
    try:
        message = json.loads(packet.body)
    except (ValueError, UnicodeDecodeError):
        return False
    return isinstance(message, dict) and message.get("method") == "componentUninit"


def _as_body(body: bytes | bytearray | str | dict | list) -> bytes:
    if isinstance(body, (bytes, bytearray, memoryview)):
        return bytes(body)
    if isinstance(body, str):
        return body.encode("utf-8")
    return json.dumps(body, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def _sendable_text(text: str) -> bool:
    return bool(text) and not any(c in text for c in ":\r\n\0")


_message_ids = itertools.count(1)
_message_ids_lock = threading.Lock()


def _next_message_id() -> int:
    # Process-wide, so that two Components of one process never wait on the same id.
    with _message_ids_lock:
        while True:
            value = next(_message_ids) % (1 << 64)
            if value != NO_MESSAGE_ID:
                return value


def _parse_header(text: bytes) -> Optional[tuple[Packet, int]]:
    """The host's header and its body-size; None when body-size isn't a
    number."""
    packet = Packet()
    body_size = "0"
    for line in text.split(b"\r\n"):
        pieces = [p for p in line.split(b":") if p]
        if len(pieces) != 2:
            continue
        key, value = (p.decode("utf-8", "surrogateescape") for p in pieces)
        if key == "source-id":
            packet.source_id = value
        elif key == "destination-id":
            packet.destination_id = value
        elif key == "message-id":
            try:
                packet.message_id = int(value) % (1 << 64)
            except ValueError:
                packet.message_id = 0
        elif key in ("need-response", "is-response"):
            try:
                flag = int(value) != 0
            except ValueError:
                flag = False
            if key == "need-response":
                packet.need_response = flag
            else:
                packet.is_response = flag
        elif key == "body-size":
            body_size = value
        elif key != "version":
            packet.extra_headers[key] = value
    if not body_size.isascii() or not body_size.isdigit():
        return None
    return packet, int(body_size)


def _serialize(packet: Packet, body_size: int) -> bytes:
    lines = [
        "version:1",
        f"source-id:{packet.source_id}",
        f"destination-id:{packet.destination_id}",
        f"message-id:{packet.message_id}",
        f"need-response:{1 if packet.need_response else 0}",
        f"is-response:{1 if packet.is_response else 0}",
        f"body-size:{body_size}",
    ]
    lines += [f"{key}:{packet.extra_headers[key]}"
              for key in sorted(packet.extra_headers, key=lambda k: k.encode("utf-8"))]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("utf-8", "surrogateescape")


class _Waiter:
    __slots__ = ("destination_id", "done", "result", "response")

    def __init__(self, destination_id: str):
        self.destination_id = destination_id
        self.done = False
        self.result = Result.OK
        self.response: Optional[Packet] = None


class Component:
    """One connection to the host. close() (or leaving a ``with`` block)
    ends it; never close and join from a handler of the same Component
    with ``join=True``."""

    def __init__(self, handler_threads: int = 1,
                 max_header_bytes: int = DEFAULT_MAX_HEADER_BYTES,
                 run_on_reader: Optional[Callable[[Packet], bool]] = None):
        """run_on_reader: a request or notification for which it returns
        true is handled on the reader thread itself when no handler is
        running and none is queued, one thread hand-off less per packet.
        Nothing is read while such a handler runs, and a request() made from
        it returns INVALID_ARGUMENT at once (its response could never be
        read). Called on the reader thread. None: every handler runs on the
        handler threads."""
        self._handler_threads = max(1, handler_threads)
        self._max_header_bytes = max_header_bytes
        self._run_on_reader = run_on_reader
        # Set on the reader thread while it runs a handler itself.
        self._on_reader = threading.local()
        self._state_lock = threading.Lock()
        self._state_changed = threading.Condition(self._state_lock)
        self._state = "idle"  # idle, connecting, connected, lost, closed
        self._close_reason: Optional[CloseReason] = None
        self._lost_reason = ""
        self._pending: dict[int, _Waiter] = {}
        self._sock: Optional[socket.socket] = None
        self._server_name = ""
        self._component_id = ""
        self._write_lock = threading.Lock()
        self._handlers_lock = threading.Lock()
        self._handlers: dict[str, Optional[Callable]] = dict.fromkeys(
            ("request", "notification", "response", "uninit", "connection_lost"))
        self._queue: collections.deque = collections.deque()
        self._queue_changed = threading.Condition(threading.Lock())
        self._queue_stopped = False
        # Handlers running on the handler threads; guarded by _queue_changed
        # and kept only with run_on_reader.
        self._busy_workers = 0
        self._threads: list[threading.Thread] = []
        self._reader_thread: Optional[threading.Thread] = None
        # Set by close(): the reader then only drops what comes, to the end.
        self._closing = False
        self._drain_timer: Optional[threading.Timer] = None

    def __enter__(self) -> "Component":
        return self

    def __exit__(self, *exc_info) -> None:
        self.close()

    # --- handlers ---------------------------------------------------------
    # May be set, replaced or cleared (None) at any time. Requests with no
    # handler get no answer; notifications and responses with none are dropped.

    def on_request(self, handler: Optional[Callable[[Packet], None]]) -> None:
        self._set_handler("request", handler)

    def on_notification(self, handler: Optional[Callable[[Packet], None]]) -> None:
        self._set_handler("notification", handler)

    def on_response(self, handler: Optional[Callable[[Packet], None]]) -> None:
        """Responses no request waits for: late ones, and the host's error
        answers to notifications."""
        self._set_handler("response", handler)

    def on_uninit(self, handler: Optional[Callable[[Packet], None]]) -> None:
        """The host's {"method":"componentUninit"}: it wants this process to
        end soon and kills it after a while. Without a handler the Component
        closes itself and run_until_closed returns CloseReason.UNINIT."""
        self._set_handler("uninit", handler)

    def on_connection_lost(self, handler: Optional[Callable[[str], None]]) -> None:
        """The connection ended without close(); waiting requests have
        already returned DISCONNECTED."""
        self._set_handler("connection_lost", handler)

    def _set_handler(self, name: str, handler: Optional[Callable]) -> None:
        with self._handlers_lock:
            self._handlers[name] = handler

    # --- connection ---------------------------------------------------------

    def connect(self, server_name: str, component_id: str, timeout: float = 10.0) -> None:
        """Connects and starts the reader and handler threads. While the
        socket does not exist yet or refuses, retries for up to timeout
        seconds (0: one attempt). Raises ConnectError; connect may then be
        tried again. Set the handlers first to see every packet."""
        if not _sendable_text(component_id) or not server_name:
            raise ConnectError("invalid server name or component id")
        with self._state_lock:
            if self._state != "idle":
                raise ConnectError("this Component has connected before")
            self._state = "connecting"
        path = resolve_socket_path(server_name)
        deadline = time.monotonic() + max(0.0, timeout)
        delay = 0.005
        while True:
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                sock.connect(path)
                break
            except (FileNotFoundError, ConnectionRefusedError, BlockingIOError) as error:
                sock.close()
                if time.monotonic() + delay > deadline:
                    with self._state_lock:
                        self._state = "idle"
                    raise ConnectError(f"cannot connect to {path}: {error}") from error
                time.sleep(delay)
                delay = min(delay * 2, 0.1)
            except OSError as error:
                sock.close()
                with self._state_lock:
                    self._state = "idle"
                raise ConnectError(f"cannot connect to {path}: {error}") from error
        with self._state_lock:
            if self._state != "connecting":  # closed meanwhile
                sock.close()
                raise ConnectError("closed while connecting")
            self._sock = sock
            self._server_name = server_name
            self._component_id = component_id
            self._state = "connected"
        self._reader_thread = threading.Thread(target=self._reader_loop, name="lpc-reader",
                                               daemon=True)
        self._threads = [self._reader_thread]
        self._threads += [threading.Thread(target=self._worker_loop, name=f"lpc-handler-{i}",
                                           daemon=True) for i in range(self._handler_threads)]
        for thread in self._threads:
            thread.start()

    def close(self, join: bool = False) -> None:
        """Ends the connection. Returns at once, from any thread, handlers
        included: queued packets are dropped, waiting requests return
        CLOSED, handlers already running finish. Only the writing half ends
        at once: the host reads everything sent before it and then ends its
        own half; until then (2 s at most) the reader drops what still
        comes. The interpreter's exit waits for that, so a script may close
        and return at once. join=True also waits for the SDK's threads (not
        from a handler)."""
        self._close_with(CloseReason.CLOSED)
        if join:
            for thread in self._threads:
                if thread is not threading.current_thread():
                    thread.join()

    def run_until_closed(self) -> CloseReason:
        """Blocks until close(), an unhandled uninit, or a lost connection."""
        with self._state_lock:
            self._state_changed.wait_for(lambda: self._close_reason is not None)
            return self._close_reason  # type: ignore[return-value]

    def wait_until_closed(self, timeout: float) -> Optional[CloseReason]:
        """The same with a limit in seconds; None when it ran out first."""
        with self._state_lock:
            self._state_changed.wait_for(lambda: self._close_reason is not None, timeout)
            return self._close_reason

    @property
    def is_connected(self) -> bool:
        with self._state_lock:
            return self._state == "connected"

    @property
    def component_id(self) -> str:
        return self._component_id

    @property
    def server_name(self) -> str:
        return self._server_name

    # --- sending ------------------------------------------------------------

    def request(self, destination_id: str, body, timeout: Optional[float] = 10.0,
                headers: Optional[dict[str, str]] = None) -> tuple[Result, Optional[Packet]]:
        """Sends a request and waits for its response, for at most timeout
        seconds after it was written (None: no limit). Returns (result,
        response); the response is there for OK and ERROR_RESPONSE. A
        response that comes after the time-out goes to on_response."""
        if getattr(self._on_reader, "active", False):
            return Result.INVALID_ARGUMENT, None
        fields = Packet(destination_id=destination_id, message_id=_next_message_id(),
                        need_response=True, extra_headers=dict(headers or {}))
        waiter = _Waiter(destination_id)
        with self._state_lock:
            if self._state != "connected":
                return self._state_result(), None
            # Before the write: the response may come back before send returns.
            self._pending[fields.message_id] = waiter
        sent = self._send(fields, _as_body(body), keep_source=False)
        with self._state_lock:
            if sent != Result.OK:
                self._pending.pop(fields.message_id, None)
                return (waiter.result, waiter.response) if waiter.done else (sent, None)
            if not self._state_changed.wait_for(lambda: waiter.done, timeout):
                self._pending.pop(fields.message_id, None)
                return Result.TIMEOUT, None
            if waiter.result in (Result.OK, Result.ERROR_RESPONSE):
                return waiter.result, waiter.response
            return waiter.result, None

    def notify(self, destination_id: str, body,
               headers: Optional[dict[str, str]] = None) -> tuple[Result, int]:
        """One-way message. Returns (result, message id): should the
        destination be unreachable, the host's error answer arrives with
        that id at on_response."""
        fields = Packet(destination_id=destination_id, message_id=_next_message_id(),
                        extra_headers=dict(headers or {}))
        return self._send(fields, _as_body(body), keep_source=False), fields.message_id

    def notify_ready(self) -> Result:
        """Tells the host's library that this component is ready for work:
        a load entry with "waitFor":"ready" counts as loaded only from then
        on. Call it once, after connect, when set-up is done."""
        return self.notify(SERVER_ID, b'{"method":"componentReady"}')[0]

    def reply(self, request: Packet, body, headers: Optional[dict[str, str]] = None) -> Result:
        """Answers a received request: to its source, with its message id."""
        fields = Packet(destination_id=request.source_id, message_id=request.message_id,
                        is_response=True, extra_headers=dict(headers or {}))
        return self._send(fields, _as_body(body), keep_source=False)

    def send_packet(self, packet: Packet) -> Result:
        """Writes packet exactly as given (source id, message id and flags
        included), for tools and tests. The destination may be empty here."""
        return self._send(packet, _as_body(packet.body), keep_source=True)

    # --- internals ------------------------------------------------------------

    def _state_result(self) -> Result:  # _state_lock held
        return {"idle": Result.NOT_CONNECTED, "connecting": Result.NOT_CONNECTED,
                "lost": Result.DISCONNECTED}.get(self._state, Result.CLOSED)

    def _sendable(self, packet: Packet, body: bytes, keep_source: bool) -> bool:
        if len(body) > MAX_BODY_BYTES or not 0 <= packet.message_id <= NO_MESSAGE_ID:
            return False
        if not _sendable_text(packet.source_id):
            return False
        if not (_sendable_text(packet.destination_id) or
                (keep_source and packet.destination_id == "")):
            return False
        if (packet.is_response or packet.need_response) and packet.message_id == NO_MESSAGE_ID:
            return False
        return all(_sendable_text(k) and _sendable_text(v) and k not in _FIXED_KEYS
                   for k, v in packet.extra_headers.items())

    def _send(self, fields: Packet, body: bytes, keep_source: bool) -> Result:
        with self._state_lock:
            if self._state != "connected":
                return self._state_result()
            if not keep_source:
                fields.source_id = self._component_id
            sock = self._sock
        if not self._sendable(fields, body, keep_source):
            return Result.INVALID_ARGUMENT
        header = _serialize(fields, len(body))
        if len(header) > self._max_header_bytes:
            return Result.INVALID_ARGUMENT
        try:
            with self._write_lock:
                sock.sendall(header + body if len(body) < 65536 else header)
                if len(body) >= 65536:
                    sock.sendall(body)
            return Result.OK
        except OSError as error:
            with self._state_lock:
                if self._state == "closed":
                    return Result.CLOSED
                if not self._lost_reason:
                    self._lost_reason = f"send failed: {error}"
            # Part of the packet may be out: the stream can't carry another.
            self._shutdown()
            return Result.DISCONNECTED

    def _shutdown(self, how: int = socket.SHUT_RDWR) -> None:
        try:
            if self._sock is not None:
                self._sock.shutdown(how)
        except OSError:
            pass

    def _close_with(self, reason: CloseReason) -> None:
        with self._state_lock:
            if self._close_reason is None:
                self._close_reason = reason
            connected = self._state == "connected"
            if self._state in ("idle", "connecting", "connected"):
                self._state = "closed"
            self._fail_pending(Result.CLOSED)
            self._state_changed.notify_all()
            if connected:
                self._closing = True
        if connected:
            # Our end goes out after everything written; the reading half
            # stays open, since a host whose write fails on it stops reading
            # what came before our end. The timer bounds the wait for the
            # host's end.
            _draining.add(self)
            self._drain_timer = threading.Timer(_CLOSE_DRAIN_SECONDS, self._shutdown)
            self._drain_timer.daemon = True
            self._drain_timer.start()
            self._shutdown(socket.SHUT_WR)
        with self._queue_changed:
            self._queue_stopped = True
            self._queue.clear()
            self._queue_changed.notify_all()

    def _fail_pending(self, result: Result) -> None:  # _state_lock held
        for waiter in self._pending.values():
            waiter.done = True
            waiter.result = result
        self._pending.clear()
        self._state_changed.notify_all()

    def _push(self, kind: str, payload) -> None:
        with self._queue_changed:
            if self._queue_stopped:
                return
            self._queue.append((kind, payload))
            self._queue_changed.notify()

    def _route(self, packet: Packet) -> None:
        if packet.is_response:
            with self._state_lock:
                waiter = self._pending.get(packet.message_id)
                # Only the destination answers; the host answers instead of
                # one it could not reach.
                from_host = packet.source_id == SERVER_ID
                if waiter is not None and (from_host or
                                           packet.source_id == waiter.destination_id):
                    waiter.result = (Result.ERROR_RESPONSE
                                     if from_host and waiter.destination_id != SERVER_ID
                                     else Result.OK)
                    waiter.response = packet
                    waiter.done = True
                    del self._pending[packet.message_id]
                    self._state_changed.notify_all()
                    return
            self._push("response", packet)
            return
        if _is_uninit(packet):
            self._push("uninit", packet)
            return
        kind = "request" if packet.need_response else "notification"
        if not self._run_here(kind, packet):
            self._push(kind, packet)

    def _run_here(self, kind: str, packet: Packet) -> bool:
        """Reader thread: handles packet here when run_on_reader chooses it
        and no handler runs or waits, so order and one handler at a time
        still hold with one handler thread."""
        if self._run_on_reader is None or not self._run_on_reader(packet):
            return False
        with self._queue_changed:
            # Only this thread adds to the queue, so it stays empty until
            # the handler has returned.
            if self._queue_stopped or self._busy_workers or self._queue:
                return False
        with self._handlers_lock:
            handler = self._handlers[kind]
        self._on_reader.active = True
        try:
            self._dispatch(kind, handler, packet)
        except Exception:  # a failing handler must not stop the reader
            traceback.print_exc()
        finally:
            self._on_reader.active = False
        return True

    def _reader_loop(self) -> None:
        sock = self._sock
        buffer = bytearray()
        why = "the host closed the connection"
        try:
            while True:
                if self._closing:
                    raise _Closing
                end = buffer.find(_TERMINATOR)
                while end < 0:
                    if len(buffer) > self._max_header_bytes:
                        raise ValueError("header longer than the bound")
                    data = sock.recv(262144)
                    if not data:
                        raise EOFError
                    if self._closing:
                        raise _Closing
                    buffer += data
                    end = buffer.find(_TERMINATOR, max(0, len(buffer) - len(data) - 3))
                if end + 4 > self._max_header_bytes:
                    raise ValueError("header longer than the bound")
                parsed = _parse_header(bytes(buffer[:end + 4]))
                if parsed is None:
                    raise ValueError("body-size is not a number")
                packet, size = parsed
                if size > MAX_BODY_BYTES:
                    raise ValueError("body larger than the host ever sends")
                del buffer[:end + 4]
                if len(buffer) >= size:
                    packet.body = bytes(buffer[:size])
                    del buffer[:size]
                else:
                    # The rest of the body is received in place.
                    body = bytearray(size)
                    view = memoryview(body)
                    have = len(buffer)
                    view[:have] = buffer
                    buffer.clear()
                    while have < size:
                        got = sock.recv_into(view[have:], size - have)
                        if not got:
                            raise EOFError
                        have += got
                    view.release()
                    packet.body = bytes(body)
                self._route(packet)
        except _Closing:
            self._discard_until_end(sock)
        except EOFError:
            pass
        except ValueError as error:
            why = f"bad data from the host: {error}"
        except OSError as error:
            why = f"receive failed: {error}"
        with self._state_lock:
            lost = self._state == "connected"
            if lost:
                self._state = "lost"
                if self._lost_reason:
                    why = self._lost_reason
                self._fail_pending(Result.DISCONNECTED)
        if lost:
            self._shutdown()
            self._push("connection_lost", why)
        # Under the write lock no send is under way; later ones fail cleanly.
        with self._write_lock:
            sock.close()
        if self._drain_timer is not None:
            self._drain_timer.cancel()
        _draining.discard(self)

    @staticmethod
    def _discard_until_end(sock: socket.socket) -> None:
        """Reader, after close(): drops what comes until the host's end of
        stream, or until the drain timer shuts the socket."""
        try:
            while sock.recv(65536):
                pass
        except OSError:
            pass

    def _worker_loop(self) -> None:
        while True:
            with self._queue_changed:
                self._queue_changed.wait_for(lambda: self._queue_stopped or self._queue)
                if self._queue_stopped:
                    return
                kind, payload = self._queue.popleft()
                if self._run_on_reader is not None:
                    self._busy_workers += 1
            with self._handlers_lock:
                handler = self._handlers[kind]
            try:
                self._dispatch(kind, handler, payload)
            except Exception:  # a failing handler must not stop the others
                traceback.print_exc()
            finally:
                if self._run_on_reader is not None:
                    with self._queue_changed:
                        self._busy_workers -= 1

    def _dispatch(self, kind: str, handler: Optional[Callable], payload) -> None:
        if kind == "uninit" and handler is None:
            self._close_with(CloseReason.UNINIT)
        elif kind == "connection_lost":
            with self._state_lock:
                if self._close_reason is None:
                    self._close_reason = CloseReason.CONNECTION_LOST
                self._state_changed.notify_all()
            if handler is not None:
                handler(payload)
        elif handler is not None:
            handler(payload)
