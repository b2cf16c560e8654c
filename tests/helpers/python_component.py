#!/usr/bin/env python3
"""A component for the tests, on the Python SDK (lpccomponent).

  python_component.py <server> <id> [mode [mode args...]]

Modes:
  echo (default)   answers every request with its body and extra headers;
                   exits 0 on componentUninit
  uninit-handler   echo, and on componentUninit notifies "0" with "bye",
                   then closes itself
  no-handler       sets no request handler (the SDK answers with error 3001)
  raising          a request handler that raises (the SDK answers with 3002)
  last-words <count> <bytes>
                   notifies "0" count times, with bodies "<i>." padded with
                   '.' to bytes, then closes and returns at once
  cleanup <file> <delay_ms>
                   runs until componentUninit (which closes the connection)
                   or a notification "close" from "0" (closes it), then
                   after delay_ms writes 1000 lines "cleaned up <n>" to file

Commands, carried by a request with the extra header x-cmd:
  x-cmd:request x-to:<id> [x-timeout-ms:<ms>]
      requests <id> with the same body and replies with the response's body
      and x-result:<result> (ok, timeout, error-response, ...), and
      x-error-code for an error response
  x-cmd:notify x-to:<id>
      notifies <id> with the same body; answers "ok"
  x-cmd:burst x-to:<id> x-threads:<n> x-count:<m>
      n threads at once each notify <id> m times, with bodies
      "<thread>.<i>:" followed by the request's body; answers "ok" when all
      are out, or "failed"
Exit codes: 0 componentUninit or closed, 2 bad command line, 3 connect
failed, 4 connection lost.
"""

import sys
import threading
import time

import lpccomponent
from lpccomponent import Result


def main():
    args = lpccomponent.parse_command_line(sys.argv)
    if args is None:
        return 2
    mode = args.arguments[0] if args.arguments else "echo"
    component = lpccomponent.Component(handler_threads=2)
    if mode == "last-words":
        return last_words(component, args, int(args.arguments[1]), int(args.arguments[2]))
    if mode == "cleanup":
        return cleanup(component, args, args.arguments[1], int(args.arguments[2]))

    def on_request(request):
        headers = dict(request.extra_headers)
        command = headers.pop("x-cmd", "")
        to = headers.pop("x-to", "")
        if command == "request":
            timeout = int(headers.pop("x-timeout-ms", "5000")) / 1000
            result, response = component.request_result(to, request.body, timeout=timeout)
            answer = {"x-result": result.value}
            if result == Result.ERROR_RESPONSE:
                answer["x-error-code"] = lpccomponent.parse_error_response(response.body)[0]
            component.reply(request, response.body if response else b"", answer)
        elif command == "notify":
            component.notify(to, request.body)
            component.reply(request, "ok")
        elif command == "burst":
            threads, count = int(headers["x-threads"]), int(headers["x-count"])
            results = []

            def send(thread):
                for i in range(count):
                    try:
                        component.notify(to, f"{thread}.{i}:".encode() + request.body)
                        results.append(True)
                    except lpccomponent.LpcError:
                        results.append(False)

            workers = [threading.Thread(target=send, args=(t,)) for t in range(threads)]
            for worker in workers:
                worker.start()
            for worker in workers:
                worker.join()
            ok = len(results) == threads * count and all(results)
            component.reply(request, "ok" if ok else "failed")
        else:
            component.reply(request, request.body, request.extra_headers)

    if mode == "raising":
        def on_request(request):  # noqa: F811 - this mode's handler
            raise RuntimeError(f"refusing {request.body!r}")
    if mode != "no-handler":
        component.on_request(on_request)
    if mode == "uninit-handler":
        def on_uninit(_packet):
            component.notify(lpccomponent.SERVER_ID, "bye")
            component.close()
        component.on_uninit(on_uninit)
    try:
        component.connect(args.server_name, args.component_id, timeout=10)
    except lpccomponent.ConnectError as error:
        print(f"{args.component_id}: {error}", file=sys.stderr)
        return 3
    reason = component.run_until_closed()
    return 4 if reason == lpccomponent.CloseReason.CONNECTION_LOST else 0


def connect(component, args):
    try:
        component.connect(args.server_name, args.component_id, timeout=10)
        return True
    except lpccomponent.ConnectError as error:
        print(f"{args.component_id}: {error}", file=sys.stderr)
        return False


def last_words(component, args, count, size):
    if not connect(component, args):
        return 3
    for i in range(count):
        body = f"{i}.".encode().ljust(size, b".")
        try:
            component.notify(lpccomponent.SERVER_ID, body)
        except lpccomponent.LpcError:
            return 4
    component.close()
    return 0


def cleanup(component, args, path, delay_ms):
    def on_notification(packet):
        if packet.source_id == lpccomponent.SERVER_ID and packet.body == b"close":
            component.close()
    component.on_notification(on_notification)
    if not connect(component, args):
        return 3
    component.run_until_closed()
    time.sleep(delay_ms / 1000)
    with open(path, "w") as out:
        for i in range(1000):
            out.write(f"cleaned up {i}\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
