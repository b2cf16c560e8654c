#!/usr/bin/env python3
"""Example Python component: statistics of a list of numbers.

  {"numbers":[1,2,3,4]}  ->  {"count":4,"sum":10,"mean":2.5}

With a calculator id as its argument, it has the calculator over the bus do
the additions instead ({"op":"add",...} requests), as a component that uses
another one does.

The host starts it as  lpc-example-stats.py <server_name> <component_id> [calculator_id]
"""

import sys

import lpccomponent


def main():
    args = lpccomponent.parse_command_line(sys.argv)
    if args is None:
        print(f"usage: {sys.argv[0]} <server_name> <component_id> [calculator_id]",
              file=sys.stderr)
        return 2
    calculator = args.arguments[0] if args.arguments else None
    component = lpccomponent.Component()

    def add(a, b):
        if calculator is None:
            return a + b
        try:
            response = component.request(calculator, {"op": "add", "a": a, "b": b}, timeout=5)
        except lpccomponent.LpcError as error:
            raise RuntimeError(f"{calculator} did not answer: {error.result.value}") from error
        return response.json()["result"]

    # Handlers first, so that no packet arrives before they are set.
    @component.on_request
    def on_request(request):
        try:
            numbers = request.json()["numbers"]
            if not all(isinstance(n, (int, float)) for n in numbers):
                raise ValueError("numbers must be numbers")
            total = 0
            for number in numbers:
                total = add(total, number)
            answer = {"count": len(numbers), "sum": total,
                      "mean": total / len(numbers) if numbers else None}
        except (ValueError, KeyError, TypeError, RuntimeError) as error:
            answer = {"error": str(error)}
        component.reply(request, answer)

    try:
        component.connect(args.server_name, args.component_id)
    except lpccomponent.ConnectError as error:
        print(f"{args.component_id}: {error}", file=sys.stderr)
        return 1
    # Until the host unloads us ("componentUninit") or goes away.
    component.run_until_closed()
    return 0


if __name__ == "__main__":
    sys.exit(main())
