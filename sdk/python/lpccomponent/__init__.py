"""lpccomponent: the component side of an lpcserver bus, in Python.

Python 3.11, standard library only. The same model as the C++ SDK:

    import sys
    import lpccomponent

    args = lpccomponent.parse_command_line(sys.argv)
    component = lpccomponent.Component()

    @component.on_request
    def answer(request):
        component.reply(request, b"hi")

    component.connect(args.server_name, args.component_id)
    component.run_until_closed()

Command line: the host starts a component as
``<program> <server_name> <component_id> <extra args...>``. A Python
component is an executable script with a ``#!`` line, named itself as the
program: the host admits only the very process it started.

Failures raise: every error is an ``LpcError`` (``TimedOut``,
``ErrorResponse``, ``Disconnected``, ``Closed``, ``NotConnected``,
``InvalidArgument``, ``ConnectError``), each with the matching ``Result`` in
``.result``. ``request_result`` keeps the old ``(Result, Packet)`` form.

Threads: one reader thread and ``handler_threads`` handler threads (1 by
default). The reader completes waiting ``request`` calls, closes the
Component on an unhandled "componentUninit" or a lost connection, and queues
everything else; the user's handlers run on the handler threads, in arrival
order with one thread, except the short ones that ``run_on_reader`` lets the
reader run itself. A handler may call ``request``, ``notify``, ``reply`` and
``close``. Every method may be called from any thread; each packet is
written whole under one lock. ``AsyncComponent`` is the same on asyncio.

What the SDK drops or contains (a handler that raised, a packet with no
handler) goes to the ``logging`` logger "lpccomponent".

Bodies are bytes. Where a body is given, ``str`` is sent as UTF-8 and a
``dict`` or ``list`` as compact JSON; ``Packet.text()`` and
``Packet.json()`` read a received one.
"""

from __future__ import annotations

import atexit
import collections
import enum
import io
import itertools
import json
import logging
import os
import select
import socket
import threading
import time
import weakref
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Callable, NamedTuple, Optional, TypeVar, Union

if TYPE_CHECKING:
    from .aio import AsyncComponent

__version__ = "0.1.0"

__all__ = [
    "SERVER_ID", "NO_MESSAGE_ID", "MAX_BODY_BYTES", "DEFAULT_MAX_HEADER_BYTES",
    "ERROR_HEADER_KEY", "ERROR_NO_REQUEST_HANDLER", "ERROR_REQUEST_HANDLER_FAILED",
    "Packet", "Result", "CloseReason", "CommandLine", "Body",
    "LpcError", "TimedOut", "ErrorResponse", "Disconnected", "Closed", "NotConnected",
    "InvalidArgument", "ConnectError",
    "Component", "AsyncComponent", "logger",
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

#: The extra header that marks an SDK's error response; its value is the code.
ERROR_HEADER_KEY = "lpc-error"
#: The "errorCode" of an SDK's answer to a request that no handler takes.
ERROR_NO_REQUEST_HANDLER = "3001"
#: The "errorCode" of an SDK's answer to a request whose handler raised.
ERROR_REQUEST_HANDLER_FAILED = "3002"

#: Where the SDK reports what it drops or contains.
logger = logging.getLogger("lpccomponent")

_FIXED_KEYS = ("version", "source-id", "destination-id", "message-id", "need-response",
               "is-response", "body-size")
_TERMINATOR = b"\r\n\r\n"
# Bodies from this size on are written by a call of their own, not joined to
# their header.
_JOIN_LIMIT = 65536
#: How long a closed Component waits for the host's end of stream.
_CLOSE_DRAIN_SECONDS = 2.0

Body = Union[bytes, bytearray, memoryview, str, dict, list]
Handler = TypeVar("Handler", bound=Optional[Callable[..., Any]])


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
    """A call's outcome, for request_result() and LpcError.result."""
    OK = "ok"
    TIMEOUT = "timeout"  # no response within the time-out
    ERROR_RESPONSE = "error-response"  # an error answer instead of the destination's own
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


# --- errors -------------------------------------------------------------------

class LpcError(Exception):
    """Every failure of this SDK; .result says which, as a Result."""
    result: Result = Result.INVALID_ARGUMENT


class TimedOut(LpcError, TimeoutError):
    """No response within the request's time-out."""
    result = Result.TIMEOUT


class ErrorResponse(LpcError):
    """An error answer came instead of the destination's own: the host's
    for an unreachable destination ("errorCode" 1007..1009, module "0"), or
    the destination's SDK's for a request no handler took (3001) or whose
    handler raised (3002; module: the destination's id). .response is the
    packet; .code and .module its "errorCode" and "errorModule" ("" when
    the body has none)."""
    result = Result.ERROR_RESPONSE

    def __init__(self, response: Packet):
        parsed = parse_error_response(response.body)
        self.response = response
        self.code, self.module = parsed if parsed is not None else ("", "")
        super().__init__(f"error response from {response.source_id}: "
                         f"{response.body[:200].decode('utf-8', 'replace')}")


class Disconnected(LpcError, ConnectionError):
    """The connection was lost, before or during the call."""
    result = Result.DISCONNECTED


class Closed(LpcError):
    """close() was called, before or during the call."""
    result = Result.CLOSED


class NotConnected(LpcError):
    """connect() has not succeeded on this Component."""
    result = Result.NOT_CONNECTED


class InvalidArgument(LpcError, ValueError):
    """Nothing was sent: the message says what was wrong."""
    result = Result.INVALID_ARGUMENT


class ConnectError(LpcError, OSError):
    """connect() could not reach the host."""
    result = Result.NOT_CONNECTED


# --- helpers ------------------------------------------------------------------

def parse_command_line(argv: list[str]) -> Optional[CommandLine]:
    """Reads <program> <server_name> <component_id> <extra args...>; None
    when either name is missing or empty."""
    if len(argv) < 3 or not argv[1] or not argv[2]:
        return None
    return CommandLine(argv[1], argv[2], list(argv[3:]))


def _clean_path(path: str) -> str:
    """Lexical clean-up, as the host's QLocalServer does it to TMPDIR: "//"
    and "." collapse, ".." takes the part before it away (no symbolic link
    is followed), no trailing "/"."""
    absolute = path.startswith("/")
    parts: list[str] = []
    for part in path.split("/"):
        if part in ("", "."):
            continue
        if part == "..":
            if parts and parts[-1] != "..":
                parts.pop()
            elif not absolute:
                parts.append(part)
            continue
        parts.append(part)
    out = ("/" if absolute else "") + "/".join(parts)
    return out or "."


def _socket_path_for(server_name: str, tmpdir: Optional[str]) -> str:
    if server_name.startswith("/"):
        return server_name
    folder = _clean_path(tmpdir or "/tmp")
    return "/" + server_name if folder == "/" else f"{folder}/{server_name}"


def resolve_socket_path(server_name: str) -> str:
    """The socket path for a server name, from this process's TMPDIR, as
    the host finds it: an absolute name is the path; any other is a file in
    TMPDIR (cleaned up lexically) or /tmp when TMPDIR is unset or empty."""
    return _socket_path_for(server_name, os.environ.get("TMPDIR"))


def parse_error_response(body: bytes | bytearray | str) -> Optional[tuple[str, str]]:
    """(errorCode, errorModule) when body is an error answer, e.g. the
    host's {"errorCode":"1007","errorModule":"0"} for a packet it could not
    deliver: 1007 the destination has no connection, 1008 its connection is
    closed, 1009 it is not writable. None otherwise."""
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


def _as_body(body: Body) -> bytes:
    if isinstance(body, bytes):
        return body
    if isinstance(body, (bytearray, memoryview)):
        return bytes(body)
    if isinstance(body, str):
        return body.encode("utf-8")
    if isinstance(body, (dict, list)):
        return json.dumps(body, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
    raise InvalidArgument(f"a body is bytes, str, dict or list, not {type(body).__name__}")


def _unsendable(text: str) -> bool:
    return not text or any(c in text for c in ":\r\n\0")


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


def _receive_body(sock: socket.socket, buffer: bytearray, size: int) -> bytes:
    """A body of which buffer holds the first part, received straight into
    the bytes object that becomes Packet.body: a large body is in memory
    once."""
    have = len(buffer)
    store = io.BytesIO()
    store.seek(size - 1)
    store.write(b"\0")  # sizes the buffer once
    with store.getbuffer() as view:
        view[:have] = buffer
        buffer.clear()
        while have < size:
            got = sock.recv_into(view[have:], size - have)
            if not got:
                raise EOFError
            have += got
    # The buffer is handed over as it is, not copied.
    return store.getvalue()


class _Waiter:
    __slots__ = ("destination_id", "done", "result", "response", "callback")

    def __init__(self, destination_id: str, callback: Optional[Callable[[], None]] = None):
        self.destination_id = destination_id
        self.done = False
        self.result = Result.OK
        self.response: Optional[Packet] = None
        self.callback = callback

    def finish(self, result: Result, response: Optional[Packet] = None) -> None:
        self.result = result
        self.response = response
        self.done = True
        if self.callback is not None:
            self.callback()


# Components whose reader still waits for the host's end after close().
_draining: "weakref.WeakSet[Component]" = weakref.WeakSet()


def _finish_draining() -> None:
    # A script that closes and returns at once still ends the stream in
    # order; each wait is bounded by its Component's drain timer.
    for component in list(_draining):
        if component._reader_thread is not None:
            component._reader_thread.join(_CLOSE_DRAIN_SECONDS + 1.0)


atexit.register(_finish_draining)


class _Closing(Exception):
    """Raised in the reader once close() has begun."""


# Components of this process, so that a forked child can give each fresh locks.
_components: "weakref.WeakSet[Component]" = weakref.WeakSet()


def _after_fork_in_child() -> None:
    for component in list(_components):
        component._after_fork()


os.register_at_fork(after_in_child=_after_fork_in_child)


class Component:
    """One connection to the host. close() (or leaving a ``with`` block,
    which also joins the SDK's threads) ends it."""

    def __init__(self, handler_threads: int = 1,
                 max_header_bytes: int = DEFAULT_MAX_HEADER_BYTES,
                 run_on_reader: Optional[Callable[[Packet], bool]] = None):
        """run_on_reader: a request or notification for which it returns
        true is handled on the reader thread itself when no handler is
        running and none is queued, one thread hand-off less per packet.
        Nothing is read while such a handler runs, and a request() made from
        it raises InvalidArgument at once (its response could never be
        read). Called on the reader thread; when it raises, the packet goes
        to a handler thread. None: every handler runs on the handler
        threads."""
        self._handler_threads = max(1, handler_threads)
        self._max_header_bytes = max_header_bytes
        self._run_on_reader = run_on_reader
        # Set by AsyncComponent: hands each packet to its event loop in place
        # of the handler threads.
        self._deliver: Optional[Callable[[str, Any], None]] = None
        self._close_callbacks: list[Callable[[CloseReason], None]] = []
        self._state = "idle"  # idle, connecting, connected, lost, closed, forked
        self._close_reason: Optional[CloseReason] = None
        self._lost_reason = ""
        self._pending: dict[int, _Waiter] = {}
        self._sock: Optional[socket.socket] = None
        self._pid = os.getpid()
        self._server_name = ""
        self._component_id = ""
        self._handlers: dict[str, Optional[Callable]] = dict.fromkeys(
            ("request", "notification", "response", "uninit", "connection_lost"))
        self._queue: collections.deque = collections.deque()
        self._queue_stopped = False
        # Handlers running on the handler threads; guarded by _queue_changed
        # and kept only with run_on_reader.
        self._busy_workers = 0
        self._threads: list[threading.Thread] = []
        self._reader_thread: Optional[threading.Thread] = None
        # Set by close(): the reader then only drops what comes, to the end.
        self._closing = False
        self._drain_timer: Optional[threading.Timer] = None
        self._make_locks()
        _components.add(self)

    def _make_locks(self) -> None:
        self._state_lock = threading.Lock()
        self._state_changed = threading.Condition(self._state_lock)
        self._write_lock = threading.Lock()
        self._write_broken = False  # a write was cut: the stream can't frame any more
        self._handlers_lock = threading.Lock()
        self._queue_changed = threading.Condition(threading.Lock())
        self._on_sdk_thread = threading.local()  # .reader: running a handler on the reader

    def __enter__(self) -> "Component":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close(join=threading.current_thread() not in self._threads)

    # --- handlers ---------------------------------------------------------
    # May be set, replaced or cleared (None) at any time, and used as
    # decorators: each returns the handler. A request with no handler, or
    # whose handler raises, gets an error response; notifications and
    # responses with none are dropped (logged at DEBUG).

    def on_request(self, handler: Handler) -> Handler:
        return self._set_handler("request", handler)

    def on_notification(self, handler: Handler) -> Handler:
        return self._set_handler("notification", handler)

    def on_response(self, handler: Handler) -> Handler:
        """Responses no request waits for: late ones, and the host's error
        answers to notifications."""
        return self._set_handler("response", handler)

    def on_uninit(self, handler: Handler) -> Handler:
        """The host's {"method":"componentUninit"}: it wants this process to
        end soon and kills it after a while. Without a handler the reader
        closes the Component at once and run_until_closed returns
        CloseReason.UNINIT."""
        return self._set_handler("uninit", handler)

    def on_connection_lost(self, handler: Handler) -> Handler:
        """The connection ended without close() (gets the reason as text);
        waiting requests have already raised Disconnected and
        run_until_closed has returned."""
        return self._set_handler("connection_lost", handler)

    def _set_handler(self, name: str, handler: Handler) -> Handler:
        with self._handlers_lock:
            self._handlers[name] = handler
        return handler

    def _handler(self, name: str) -> Optional[Callable]:
        with self._handlers_lock:
            return self._handlers[name]

    # --- connection ---------------------------------------------------------

    def connect(self, server_name: str, component_id: str, timeout: float = 10.0) -> None:
        """Connects and starts the reader and handler threads. While the
        socket does not exist yet, refuses, or its backlog is full, retries
        for up to timeout seconds (0: one attempt). Raises ConnectError;
        connect may then be tried again. Set the handlers first to see
        every packet."""
        if _unsendable(component_id) or not server_name:
            raise ConnectError("invalid server name or component id")
        with self._state_lock:
            if self._state != "idle":
                raise ConnectError("this Component has connected before")
            self._state = "connecting"
        path = resolve_socket_path(server_name)
        try:
            sock = self._connect_socket(path, time.monotonic() + max(0.0, timeout))
        except BaseException:
            with self._state_lock:
                if self._state == "connecting":
                    self._state = "idle"
            raise
        with self._state_lock:
            if self._state != "connecting":  # closed meanwhile
                sock.close()
                raise ConnectError("closed while connecting")
            self._sock = sock
            self._pid = os.getpid()
            self._server_name = server_name
            self._component_id = component_id
            self._state = "connected"
        self._reader_thread = threading.Thread(target=self._reader_loop, name="lpc-reader",
                                               daemon=True)
        self._threads = [self._reader_thread]
        if self._deliver is None:
            self._threads += [threading.Thread(target=self._worker_loop,
                                               name=f"lpc-handler-{i}", daemon=True)
                              for i in range(self._handler_threads)]
        for thread in self._threads:
            thread.start()

    @staticmethod
    def _connect_socket(path: str, deadline: float) -> socket.socket:
        delay = 0.005
        while True:
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                # Non-blocking, so that a full backlog fails at once (and is
                # retried) instead of blocking past the deadline.
                sock.setblocking(False)
                sock.connect(path)
                # Blocking for good: socket.setdefaulttimeout() must not
                # end an idle connection.
                sock.setblocking(True)
                return sock
            except (FileNotFoundError, ConnectionRefusedError, BlockingIOError,
                    InterruptedError) as error:
                sock.close()
                if time.monotonic() + delay > deadline:
                    raise ConnectError(f"cannot connect to {path}: {error}") from error
                time.sleep(delay)
                delay = min(delay * 2, 0.1)
            except OSError as error:
                sock.close()
                raise ConnectError(f"cannot connect to {path}: {error}") from error
            except BaseException:
                sock.close()
                raise

    def close(self, join: bool = False) -> None:
        """Ends the connection. Returns at once, from any thread, handlers
        included: queued packets are dropped, waiting requests raise
        Closed, handlers already running finish. Only the writing half ends
        at once: the host reads everything sent before it and then ends its
        own half; until then (2 s at most) the reader drops what still
        comes. The interpreter's exit waits for that, so a script may close
        and return at once. join=True also waits for the SDK's threads (not
        from a handler). In a process forked from the one that connected,
        only closes this process's descriptor."""
        if os.getpid() != self._pid:
            self._close_in_child()
            return
        self._close_with(CloseReason.CLOSED)
        if join:
            self.join()

    def join(self, timeout: Optional[float] = None) -> None:
        """Waits for the SDK's threads to end (after close()); not from a
        handler."""
        for thread in self._threads:
            if thread is not threading.current_thread():
                thread.join(timeout)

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
    def close_reason(self) -> Optional[CloseReason]:
        """Why the Component closed; None while it hasn't."""
        with self._state_lock:
            return self._close_reason

    @property
    def component_id(self) -> str:
        return self._component_id

    @property
    def server_name(self) -> str:
        return self._server_name

    # --- sending ------------------------------------------------------------

    def request(self, destination_id: str, body: Body, timeout: Optional[float] = 10.0,
                headers: Optional[dict[str, str]] = None) -> Packet:
        """Sends a request and waits for its response, and returns it. timeout
        (seconds; None: no limit) bounds the whole call, the write included:
        a host that doesn't read can't hold it longer (a request cut by its
        time-out is written to the end all the same, after the call).
        Raises TimedOut, ErrorResponse (the host's answer for an
        unreachable destination, or the destination's SDK's for a request
        it could not handle), Disconnected, Closed, NotConnected or
        InvalidArgument. A response that comes after the time-out goes to
        on_response."""
        deadline = None if timeout is None else time.monotonic() + timeout
        message_id, waiter = self._start_request(destination_id, body, headers, None, deadline)
        remaining = None if deadline is None else max(0.0, deadline - time.monotonic())
        with self._state_lock:
            if not self._state_changed.wait_for(lambda: waiter.done, remaining):
                self._pending.pop(message_id, None)
                raise TimedOut(f"no response from {destination_id} within {timeout} s")
        return self._outcome(waiter)

    def request_result(self, destination_id: str, body: Body,
                       timeout: Optional[float] = 10.0,
                       headers: Optional[dict[str, str]] = None
                       ) -> tuple[Result, Optional[Packet]]:
        """request() that returns (Result, response) instead of raising; the
        response is there for OK and ERROR_RESPONSE."""
        try:
            return Result.OK, self.request(destination_id, body, timeout, headers)
        except ErrorResponse as error:
            return error.result, error.response
        except LpcError as error:
            return error.result, None

    def notify(self, destination_id: str, body: Body,
               headers: Optional[dict[str, str]] = None) -> int:
        """One-way message; returns its message id: should the destination
        be unreachable, the host's error answer arrives with that id at
        on_response."""
        fields = Packet(destination_id=destination_id, message_id=_next_message_id(),
                        extra_headers=dict(headers or {}))
        self._send(fields, _as_body(body), keep_source=False)
        return fields.message_id

    def notify_ready(self) -> None:
        """Tells the host's library that this component is ready for work:
        a load entry with "waitFor":"ready" counts as loaded only from then
        on. Call it once, after connect, when set-up is done. Raises as
        notify() does."""
        self.notify(SERVER_ID, b'{"method":"componentReady"}')

    def reply(self, request: Packet, body: Body,
              headers: Optional[dict[str, str]] = None) -> None:
        """Answers a received request: to its source, with its message id."""
        fields = Packet(destination_id=request.source_id, message_id=request.message_id,
                        is_response=True, extra_headers=dict(headers or {}))
        self._send(fields, _as_body(body), keep_source=False)
        replying = getattr(self._on_sdk_thread, "handling", None)
        if replying is not None and replying[0] is request:
            replying[1] = True

    def send_packet(self, packet: Packet) -> None:
        """Writes packet exactly as given (source id, message id and flags
        included), for tools and tests. The destination may be empty here."""
        self._send(packet, _as_body(packet.body), keep_source=True)

    # --- internals ------------------------------------------------------------

    def _state_error(self) -> LpcError:  # _state_lock held
        if self._state in ("idle", "connecting"):
            return NotConnected("connect() has not succeeded on this Component")
        if self._state == "lost":
            return Disconnected(self._lost_reason or "the connection was lost")
        if self._state == "forked":
            return Closed("this Component belongs to the process that connected it")
        return Closed("the Component was closed")

    def _start_request(self, destination_id: str, body: Body,
                       headers: Optional[dict[str, str]],
                       callback: Optional[Callable[[], None]],
                       deadline: Optional[float] = None) -> tuple[int, _Waiter]:
        """Registers a waiter and writes the request; raises like request()."""
        if getattr(self._on_sdk_thread, "reader", False):
            raise InvalidArgument("request() from a handler on the reader thread: "
                                  "its response could never be read")
        fields = Packet(destination_id=destination_id, message_id=_next_message_id(),
                        need_response=True, extra_headers=dict(headers or {}))
        data = _as_body(body)
        waiter = _Waiter(destination_id, callback)
        with self._state_lock:
            if self._state != "connected":
                raise self._state_error()
            # Before the write: the response may come back before send returns.
            self._pending[fields.message_id] = waiter
        try:
            self._send(fields, data, keep_source=False, deadline=deadline)
        except BaseException:
            with self._state_lock:
                self._pending.pop(fields.message_id, None)
            raise
        return fields.message_id, waiter

    def _abandon(self, message_id: int) -> None:
        with self._state_lock:
            self._pending.pop(message_id, None)

    def _outcome(self, waiter: _Waiter) -> Packet:
        if waiter.result == Result.OK:
            return waiter.response  # type: ignore[return-value]
        if waiter.result == Result.ERROR_RESPONSE:
            raise ErrorResponse(waiter.response)  # type: ignore[arg-type]
        if waiter.result == Result.DISCONNECTED:
            with self._state_lock:
                raise Disconnected(self._lost_reason or "the connection was lost")
        raise Closed("the Component was closed")

    def _check_sendable(self, packet: Packet, body: bytes, keep_source: bool) -> None:
        if len(body) > MAX_BODY_BYTES:
            raise InvalidArgument(f"body of {len(body)} bytes; at most {MAX_BODY_BYTES}")
        if not isinstance(packet.message_id, int) or not 0 <= packet.message_id <= NO_MESSAGE_ID:
            raise InvalidArgument(f"message id {packet.message_id!r} out of range")
        if _unsendable(packet.source_id):
            raise InvalidArgument(f"source id {packet.source_id!r}: ids are non-empty, "
                                  "without ':', CR, LF or NUL")
        if _unsendable(packet.destination_id) and not (keep_source and
                                                        packet.destination_id == ""):
            raise InvalidArgument(f"destination id {packet.destination_id!r}: ids are "
                                  "non-empty, without ':', CR, LF or NUL")
        if (packet.is_response or packet.need_response) and packet.message_id == NO_MESSAGE_ID:
            raise InvalidArgument("a request or response needs a message id")
        for key, value in packet.extra_headers.items():
            if _unsendable(key) or _unsendable(value) or key in _FIXED_KEYS:
                raise InvalidArgument(f"extra header {key!r}:{value!r}: keys and values are "
                                      "non-empty, without ':', CR, LF or NUL, and not one "
                                      "of the seven fixed keys")

    def _send(self, fields: Packet, body: bytes, keep_source: bool,
              deadline: Optional[float] = None) -> None:
        """Writes one packet whole. With a deadline (time.monotonic()), raises
        TimedOut when it can't be written by then: at once when nothing of
        it went out; else the rest is written by a thread of its own, so the
        stream stays framed, and the call returns all the same."""
        with self._state_lock:
            if self._state != "connected":
                raise self._state_error()
            if not keep_source:
                fields.source_id = self._component_id
            sock = self._sock
        self._check_sendable(fields, body, keep_source)
        header = _serialize(fields, len(body))
        if len(header) > self._max_header_bytes:
            raise InvalidArgument(f"header of {len(header)} bytes; at most "
                                  f"{self._max_header_bytes}")
        assert sock is not None
        if deadline is None:
            self._write_lock.acquire()
        elif not self._write_lock.acquire(timeout=max(0.0, deadline - time.monotonic())):
            raise TimedOut("the time-out passed while other packets were being written")
        handed_over = False
        try:
            if self._write_broken:
                with self._state_lock:
                    raise self._state_error()
            pieces = [header + body] if len(body) < _JOIN_LIMIT else [header, body]
            try:
                if deadline is None:
                    for piece in pieces:
                        sock.sendall(piece)
                    return
                rest, started = self._write_until(sock, pieces, deadline)
                if rest is None:
                    return
                if started:
                    threading.Thread(target=self._finish_write, args=(sock, rest),
                                     name="lpc-writer", daemon=True).start()
                    handed_over = True
                raise TimedOut("the time-out passed while the request was being written; "
                               + ("the rest follows" if started else "nothing was sent"))
            except TimedOut:
                raise
            except BaseException as error:
                self._write_failed(error)
                raise  # not reached: _write_failed raises
        finally:
            if not handed_over:
                self._write_lock.release()

    def _write_failed(self, error: BaseException) -> None:  # _write_lock held
        # Part of the packet may be out: the stream can't carry another, so
        # it ends here, whatever stopped the write (a failed socket, or an
        # exception from a signal handler).
        self._write_broken = True
        if not isinstance(error, OSError):
            self._lose(f"a send was cut by {type(error).__name__}")
            raise error
        with self._state_lock:
            closed = self._state in ("closed", "forked")
        if closed:
            raise Closed("the Component was closed") from error
        self._lose(f"send failed: {error}")
        raise Disconnected(f"send failed: {error}") from error

    @staticmethod
    def _write_until(sock: socket.socket, pieces: list[bytes], deadline: float
                     ) -> tuple[Optional[list[memoryview]], bool]:
        """Writes pieces without blocking past deadline: (None, True) when
        all went out, else (what is left, whether any of it went out)."""
        views = [memoryview(piece) for piece in pieces]
        poller = None  # only once the socket is full
        started = False
        while views:
            try:
                sent = sock.send(views[0], socket.MSG_DONTWAIT)
            except BlockingIOError:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    return views, started
                if poller is None:
                    poller = select.poll()
                    poller.register(sock.fileno(), select.POLLOUT)
                poller.poll(max(1, int(remaining * 1000) + 1))
                continue
            started = started or sent > 0
            views[0] = views[0][sent:]
            if not views[0]:
                views.pop(0)
        return None, True

    def _finish_write(self, sock: socket.socket, views: list[memoryview]) -> None:
        """The rest of a request whose time-out came during its write; the
        write lock, taken by the request, is let go here."""
        try:
            for view in views:
                sock.sendall(view)
        except BaseException as error:  # noqa: B036 - this thread only writes
            try:
                self._write_failed(error)
            except BaseException:  # noqa: B036 - reported as the connection's end
                pass
        finally:
            self._write_lock.release()

    def _shutdown(self, how: int = socket.SHUT_RDWR) -> None:
        try:
            if self._sock is not None:
                self._sock.shutdown(how)
        except OSError:
            pass

    def _set_close_reason(self, reason: CloseReason) -> None:  # _state_lock held
        if self._close_reason is None:
            self._close_reason = reason
            for callback in self._close_callbacks:
                callback(reason)
        self._state_changed.notify_all()

    def _close_with(self, reason: CloseReason, drop_queued: bool = True) -> None:
        with self._state_lock:
            self._set_close_reason(reason)
            connected = self._state == "connected"
            if self._state in ("idle", "connecting", "connected"):
                self._state = "closed"
            self._fail_pending(Result.CLOSED)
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
            if drop_queued:
                self._queue.clear()
            self._queue_changed.notify_all()

    def _lose(self, why: str) -> None:
        """The connection ended without close(): recorded at once, by
        whichever thread saw it; the user's on_connection_lost runs later,
        on a handler thread."""
        with self._state_lock:
            if self._state != "connected":
                return
            self._state = "lost"
            self._lost_reason = why
            self._set_close_reason(CloseReason.CONNECTION_LOST)
            self._fail_pending(Result.DISCONNECTED)
        logger.info("connection to %s lost: %s", self._server_name, why)
        self._shutdown()
        if self._handler("connection_lost") is not None:
            self._push("connection_lost", why)

    def _close_in_child(self) -> None:
        """close() in a forked child: the parent's connection must live on,
        so no shutdown, no joins (the SDK's threads aren't in this
        process); only this process's descriptor goes."""
        self._state = "closed"
        self._close_reason = self._close_reason or CloseReason.CLOSED
        sock, self._sock = self._sock, None
        if sock is not None:
            sock.close()

    def _after_fork(self) -> None:
        # The parent's threads are gone; a lock one of them held stays held.
        self._make_locks()
        self._threads = []
        self._queue.clear()
        self._pending.clear()
        if self._state in ("connecting", "connected", "lost"):
            self._state = "forked"

    def _fail_pending(self, result: Result) -> None:  # _state_lock held
        for waiter in self._pending.values():
            waiter.finish(result)
        self._pending.clear()
        self._state_changed.notify_all()

    def _push(self, kind: str, payload: Any) -> None:
        if self._deliver is not None:
            self._deliver(kind, payload)
            return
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
                    del self._pending[packet.message_id]
                    failed = ((from_host and waiter.destination_id != SERVER_ID) or
                              ERROR_HEADER_KEY in packet.extra_headers)
                    waiter.finish(Result.ERROR_RESPONSE if failed else Result.OK, packet)
                    self._state_changed.notify_all()
                    return
            self._push("response", packet)
            return
        if _is_uninit(packet):
            if self._handler("uninit") is None:
                # Here, not behind a busy handler: the host kills the
                # process at its time-out.
                # Packets read before it are still handled.
                self._close_with(CloseReason.UNINIT, drop_queued=False)
            else:
                self._push("uninit", packet)
            return
        kind = "request" if packet.need_response else "notification"
        if not self._run_here(kind, packet):
            self._push(kind, packet)

    def _run_here(self, kind: str, packet: Packet) -> bool:
        """Reader thread: handles packet here when run_on_reader chooses it
        and no handler runs or waits, so order and one handler at a time
        still hold with one handler thread."""
        if self._run_on_reader is None:
            return False
        try:
            chosen = self._run_on_reader(packet)
        except BaseException:  # noqa: B036 - nothing may stop the reader
            logger.exception("run_on_reader raised; the packet goes to a handler thread")
            return False
        if not chosen:
            return False
        with self._queue_changed:
            # Only this thread adds to the queue, so it stays empty until
            # the handler has returned.
            if self._queue_stopped or self._busy_workers or self._queue:
                return False
        self._on_sdk_thread.reader = True
        try:
            self._call_handler(kind, packet)
        finally:
            self._on_sdk_thread.reader = False
        return True

    def _reader_loop(self) -> None:
        sock = self._sock
        assert sock is not None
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
                    packet.body = bytes(memoryview(buffer)[:size])
                    del buffer[:size]
                else:
                    packet.body = _receive_body(sock, buffer, size)
                self._route(packet)
        except _Closing:
            self._discard_until_end(sock)
        except EOFError:
            pass
        except ValueError as error:
            why = f"bad data from the host: {error}"
        except OSError as error:
            why = f"receive failed: {error}"
        except BaseException as error:  # noqa: B036 - e.g. MemoryError
            logger.exception("the reader failed")
            why = f"the reader failed: {error!r}"
        self._lose(why)
        # Under the write lock no send is under way; later ones fail cleanly.
        with self._write_lock:
            self._write_broken = True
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
                if not self._queue:  # stopped, and nothing left
                    return
                kind, payload = self._queue.popleft()
                if self._run_on_reader is not None:
                    self._busy_workers += 1
            try:
                self._call_handler(kind, payload)
            finally:
                if self._run_on_reader is not None:
                    with self._queue_changed:
                        self._busy_workers -= 1

    def _call_handler(self, kind: str, payload: Any) -> None:
        """Runs the user's handler for one packet. Whatever it raises,
        SystemExit and KeyboardInterrupt included, is logged and stops
        nothing else."""
        handler = self._handler(kind)
        if handler is None:
            self._unhandled(kind, payload)
            return
        handling = [payload, False]
        self._on_sdk_thread.handling = handling
        try:
            handler(payload)
        except BaseException as error:  # noqa: B036 - contained, see above
            self._handler_failed(kind, payload, error, replied=handling[1])
        finally:
            self._on_sdk_thread.handling = None

    def _unhandled(self, kind: str, payload: Any) -> None:
        if kind == "request":
            self._answer_failed(payload, ERROR_NO_REQUEST_HANDLER, "no request handler")
        elif isinstance(payload, Packet):
            logger.debug("dropped a %s from %s (message id %d): no handler", kind,
                         payload.source_id, payload.message_id)

    def _handler_failed(self, kind: str, payload: Any, error: BaseException,
                        replied: bool = False) -> None:
        logger.error("the %s handler raised %s", kind, type(error).__name__,
                     exc_info=(type(error), error, error.__traceback__))
        if kind == "request" and not replied:
            self._answer_failed(payload, ERROR_REQUEST_HANDLER_FAILED,
                                f"the request handler raised {type(error).__name__}")

    def _answer_failed(self, request: Packet, code: str, why: str) -> None:
        """Answers a request that no handler answers with an error response
        at once, so that the requester doesn't wait out its time-out."""
        if request.message_id == NO_MESSAGE_ID:
            logger.info("request from %s without a message id not answered: %s",
                        request.source_id, why)
            return
        answer = Packet(destination_id=request.source_id, message_id=request.message_id,
                        is_response=True, extra_headers={ERROR_HEADER_KEY: code})
        body = json.dumps({"errorCode": code, "errorModule": self._component_id},
                          separators=(",", ":"), ensure_ascii=False).encode("utf-8")
        logger.info("answering a request from %s (message id %d) with error %s: %s",
                    request.source_id, request.message_id, code, why)
        try:
            self._send(answer, body, keep_source=False)
        except LpcError as error:
            logger.info("could not answer a request from %s (message id %d) with error %s: "
                        "%s", request.source_id, request.message_id, code, error)


def __getattr__(name: str) -> Any:
    # asyncio is imported only by programs that use it.
    if name == "AsyncComponent":
        from .aio import AsyncComponent
        return AsyncComponent
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
