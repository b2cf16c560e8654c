"""AsyncComponent: the Component on an asyncio event loop.

    component = lpccomponent.AsyncComponent()

    @component.on_request
    async def answer(request):
        await component.reply(request, b"hi")

    await component.connect(server_name, component_id)
    await component.wait_closed()

The reader is a thread of its own, as in Component; every handler runs on
the loop that called connect(): plain functions are called there, and
coroutine functions become tasks, so async handlers may await requests and
run side by side.
"""

from __future__ import annotations

import asyncio
import inspect
import time
from typing import Any, Optional

from . import (Body, CloseReason, Component, DEFAULT_MAX_HEADER_BYTES, Handler, Packet,
               TimedOut, _JOIN_LIMIT, logger)

__all__ = ["AsyncComponent"]


class AsyncComponent:
    """One connection to the host, for asyncio programs. ``async with``
    closes it on exit and waits for its reader."""

    def __init__(self, max_header_bytes: int = DEFAULT_MAX_HEADER_BYTES):
        self._component = Component(max_header_bytes=max_header_bytes)
        self._component._deliver = self._from_reader
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._tasks: set[asyncio.Task] = set()
        # Packets (by id) whose handler task runs, and those it replied to.
        self._handling: set[int] = set()
        self._replied: set[int] = set()
        self._closed: Optional[asyncio.Future] = None

    async def __aenter__(self) -> "AsyncComponent":
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        self.close()
        await asyncio.to_thread(self._component.join)

    # --- handlers: as on Component; each may be a coroutine function ---------

    def on_request(self, handler: Handler) -> Handler:
        return self._component.on_request(handler)

    def on_notification(self, handler: Handler) -> Handler:
        return self._component.on_notification(handler)

    def on_response(self, handler: Handler) -> Handler:
        return self._component.on_response(handler)

    def on_uninit(self, handler: Handler) -> Handler:
        return self._component.on_uninit(handler)

    def on_connection_lost(self, handler: Handler) -> Handler:
        return self._component.on_connection_lost(handler)

    # --- connection ---------------------------------------------------------

    async def connect(self, server_name: str, component_id: str,
                      timeout: float = 10.0) -> None:
        """As Component.connect; handlers then run on this loop."""
        self._loop = asyncio.get_running_loop()
        self._closed = self._loop.create_future()
        loop, closed = self._loop, self._closed

        def closed_with(reason: CloseReason) -> None:
            loop.call_soon_threadsafe(lambda: closed.done() or closed.set_result(reason))
        with self._component._state_lock:
            self._component._close_callbacks.append(closed_with)
        await asyncio.to_thread(self._component.connect, server_name, component_id, timeout)

    def close(self) -> None:
        """Ends the connection at once; waiting requests raise Closed."""
        self._component.close()

    async def wait_closed(self) -> CloseReason:
        """Until close(), an unhandled uninit, or a lost connection."""
        if self._closed is None:
            raise RuntimeError("connect() first")
        return await asyncio.shield(self._closed)

    @property
    def is_connected(self) -> bool:
        return self._component.is_connected

    @property
    def close_reason(self) -> Optional[CloseReason]:
        return self._component.close_reason

    @property
    def component_id(self) -> str:
        return self._component.component_id

    @property
    def server_name(self) -> str:
        return self._component.server_name

    # --- sending: as on Component, raising the same errors --------------------

    async def request(self, destination_id: str, body: Body, timeout: Optional[float] = 10.0,
                      headers: Optional[dict[str, str]] = None) -> Packet:
        loop = asyncio.get_running_loop()
        answered = loop.create_future()

        def done() -> None:  # any thread
            loop.call_soon_threadsafe(lambda: answered.done() or answered.set_result(None))
        deadline = None if timeout is None else time.monotonic() + timeout
        message_id, waiter = await self._write(body, self._component._start_request,
                                               destination_id, body, headers, done, deadline)
        try:
            await asyncio.wait_for(answered, None if deadline is None
                                   else max(0.0, deadline - time.monotonic()))
        except asyncio.TimeoutError:
            self._component._abandon(message_id)
            raise TimedOut(f"no response from {destination_id} within {timeout} s") from None
        except asyncio.CancelledError:
            self._component._abandon(message_id)
            raise
        return self._component._outcome(waiter)

    async def notify(self, destination_id: str, body: Body,
                     headers: Optional[dict[str, str]] = None) -> int:
        return await self._write(body, self._component.notify, destination_id, body, headers)

    async def notify_ready(self) -> None:
        """As Component.notify_ready."""
        self._component.notify_ready()

    async def reply(self, request: Packet, body: Body,
                    headers: Optional[dict[str, str]] = None) -> None:
        await self._write(body, self._component.reply, request, body, headers)
        if id(request) in self._handling:
            self._replied.add(id(request))

    async def send_packet(self, packet: Packet) -> None:
        await self._write(packet.body, self._component.send_packet, packet)

    async def _write(self, body: Body, call: Any, *args: Any) -> Any:
        # A large body is written off the loop, which would otherwise stand
        # still while the socket drains.
        if not isinstance(body, (bytes, bytearray, memoryview, str)) or len(body) < _JOIN_LIMIT:
            return call(*args)
        return await asyncio.to_thread(call, *args)

    # --- internals ------------------------------------------------------------

    def _from_reader(self, kind: str, payload: Any) -> None:  # the reader thread
        loop = self._loop
        if loop is None or loop.is_closed():
            return
        try:
            loop.call_soon_threadsafe(self._run, kind, payload)
        except RuntimeError:  # the loop closed meanwhile
            logger.debug("dropped a %s: the event loop is closed", kind)

    def _run(self, kind: str, payload: Any) -> None:  # the loop
        component = self._component
        handler = component._handler(kind)
        if handler is None:
            component._unhandled(kind, payload)
            return
        try:
            outcome = handler(payload)
        except BaseException as error:  # noqa: B036 - contained
            component._handler_failed(kind, payload, error)
            return
        if inspect.isawaitable(outcome):
            task = asyncio.ensure_future(self._guarded(kind, payload, outcome))
            self._tasks.add(task)
            task.add_done_callback(self._tasks.discard)

    async def _guarded(self, kind: str, payload: Any, outcome: Any) -> None:
        # Caught here, SystemExit and KeyboardInterrupt don't end the loop.
        self._handling.add(id(payload))
        try:
            await outcome
        except asyncio.CancelledError:
            raise
        except BaseException as error:  # noqa: B036 - contained
            self._component._handler_failed(kind, payload, error,
                                            replied=id(payload) in self._replied)
        finally:
            self._handling.discard(id(payload))
            self._replied.discard(id(payload))

