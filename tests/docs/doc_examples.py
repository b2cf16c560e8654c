#!/usr/bin/env python3
"""Builds and runs every program shown in the Markdown documentation.

A fenced block whose info string carries `example=NAME/FILE` is written to
NAME/FILE under the work folder; all blocks of one NAME form one project.
A project with a CMakeLists.txt is configured against the installed package
(the build is installed into a scratch prefix first) and built; a .py file
is made executable. Then RUNS[NAME] runs it and checks what it did.

A C++ or Python block without `example=` fails the test, and so does a NAME
without an entry in RUNS: every program in the docs is built and run.

  doc_examples.py --build-dir BUILD --source-dir SOURCE --work-dir WORK
                  [--package lpcserver-qt6 --host-tool lpchost-qt6]

A Qt 6 build installs the package lpcserver-qt6 and the tool lpchost-qt6; the
projects then ask for that package, as the README tells Qt 6 users to.
"""

import argparse
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

PROGRAM_LANGUAGES = {"c", "c++", "cpp", "cc", "cxx", "python", "py", "python3"}
FENCE = re.compile(r"^(```+|~~~+)\s*(.*)$")
TIMEOUT_S = 120 * float(os.environ.get("LPC_TEST_TIMEOUT_SCALE", "1"))


class Failure(Exception):
    pass


def markdown_files(source_dir):
    """README.md and every .md file under sdk/ and docs/."""
    names = ["README.md"]
    for top in ("sdk", "docs"):
        for root, dirs, files in os.walk(os.path.join(source_dir, top)):
            dirs[:] = sorted(d for d in dirs if not d.startswith(("build", ".")))
            names += sorted(os.path.relpath(os.path.join(root, n), source_dir)
                            for n in files if n.endswith(".md"))
    return [n for n in names if os.path.isfile(os.path.join(source_dir, n))]


def fenced_blocks(text):
    """(line number, info words, content) of every fenced block."""
    blocks = []
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        match = FENCE.match(lines[i])
        if not match:
            i += 1
            continue
        fence, info = match.group(1), match.group(2).split()
        start = i + 1
        i += 1
        while i < len(lines) and not lines[i].startswith(fence[0] * len(fence)):
            i += 1
        blocks.append((start, info, "\n".join(lines[start:i]) + "\n"))
        i += 1
    return blocks


def collect(source_dir):
    projects = {}  # name -> {file: content}
    errors = []
    for doc in markdown_files(source_dir):
        with open(os.path.join(source_dir, doc), encoding="utf-8") as f:
            text = f.read()
        for line, info, content in fenced_blocks(text):
            language = info[0].lower() if info else ""
            tags = dict(word.split("=", 1) for word in info[1:] if "=" in word)
            where = f"{doc}:{line}"
            if "example" not in tags:
                if language in PROGRAM_LANGUAGES:
                    errors.append(f"{where}: a {language} block without example=NAME/FILE")
                continue
            name, _, file = tags["example"].partition("/")
            if not name or not file or ".." in file.split("/"):
                errors.append(f"{where}: example= needs NAME/FILE, got {tags['example']!r}")
                continue
            files = projects.setdefault(name, {})
            if file in files:
                errors.append(f"{where}: {name}/{file} is given twice")
            files[file] = content
    return projects, errors


def run(command, env=None, stdin=None, cwd=None):
    result = subprocess.run(command, env=env, input=stdin, cwd=cwd, capture_output=True,
                            text=True, timeout=TIMEOUT_S)
    return result


def check_ok(result, what):
    if result.returncode != 0:
        raise Failure(f"{what} exited {result.returncode}\nstdout:\n{result.stdout}\n"
                      f"stderr:\n{result.stderr}")


def expect_in(text, wanted, what):
    if wanted not in text:
        raise Failure(f"{what}: {wanted!r} not in the output:\n{text}")


class Context:
    def __init__(self, work_dir, prefix, host_tool):
        self.work_dir = work_dir
        self.prefix = prefix
        self.host_tool = host_tool
        # A private temporary folder: the examples' bus names become sockets
        # in it, so parallel runs never meet. Short, not in the build tree: a
        # local socket's path holds at most 107 bytes.
        base = os.environ.get("TMPDIR") or "/tmp"
        if len(os.fsencode(base)) > 40:
            base = "/tmp"
        self.tmp = tempfile.mkdtemp(prefix="lpc-doc-", dir=base)
        self.env = dict(os.environ, TMPDIR=self.tmp)
        python_dirs = [os.path.join(root, d) for root, dirs, _ in os.walk(prefix)
                       for d in dirs if d == "lpccomponent" and "python" in root]
        self.env["PYTHONPATH"] = os.pathsep.join(
            [os.path.dirname(d) for d in python_dirs] +
            [p for p in [os.environ.get("PYTHONPATH")] if p])
        self.links = 0

    def project(self, name):
        return os.path.join(self.work_dir, "projects", name)

    def binary(self, name, program):
        return os.path.join(self.project(name), "build", program)

    def private(self, path, beside=False):
        """A private program file for one component: loading a component ends
        every running process of the same program file. beside: in the same
        folder, for programs that find their libraries relative to it."""
        self.links += 1
        folder = os.path.dirname(path) if beside else self.tmp
        target = os.path.join(folder, f"{self.links}-{os.path.basename(path)}")
        try:
            os.link(path, target)
        except OSError:
            shutil.copy2(path, target)
        return target

    def example_program(self, name):
        return self.private(os.path.join(self.prefix, "libexec", "lpcserver", "examples", name),
                            beside=True)

    def lpchost(self, components, commands):
        command = [os.path.join(self.prefix, "bin", self.host_tool)]
        for component in components:
            command += ["--component", component]
        result = run(command, env=self.env, stdin=commands)
        check_ok(result, "lpchost")
        return result.stdout + result.stderr


# How each documented program is run, and what shows that it worked.

def quiet_env(ctx, **settings):
    """The context's environment without the logging settings a caller may
    have, plus `settings`."""
    env = {k: v for k, v in ctx.env.items() if k not in ("LPCSERVER_LOG", "QT_LOGGING_RULES")}
    env.update(settings)
    return env


def expect_silent_stderr(result, what):
    """Nothing on stderr but the calculator's own line for its request: the
    library itself writes nothing when all goes well."""
    calculator = 'calc: request from 0: {"op":"add","a":2,"b":3}\n'
    if result.stderr.replace(calculator, "", 1) != "":
        raise Failure(f"{what}: more than the calculator's line on stderr:\n{result.stderr}")


def run_host(ctx):
    command = [ctx.binary("host", "host"), ctx.example_program("lpc-example-calculator")]
    # Quiet by default: a host that works writes nothing to stderr.
    result = run(command, env=quiet_env(ctx))
    check_ok(result, "host")
    expect_in(result.stdout, 'calc says {"result":5}', "host")
    expect_silent_stderr(result, "host")
    # LPCSERVER_LOG=debug shows everything: the progress log and the traces.
    result = run(command, env=quiet_env(ctx, LPCSERVER_LOG="debug"))
    check_ok(result, "host with LPCSERVER_LOG=debug")
    expect_in(result.stderr, "INFO  [lpcserver]", "host with LPCSERVER_LOG=debug")
    expect_in(result.stderr, "QProcess Running.[component_id:calc]",
              "host with LPCSERVER_LOG=debug")
    expect_in(result.stderr, "zkr ", "host with LPCSERVER_LOG=debug")


def run_direct(ctx):
    result = run([ctx.binary("direct", "direct"), ctx.example_program("lpc-example-calculator")],
                 env=quiet_env(ctx))
    check_ok(result, "direct")
    expect_in(result.stdout, 'calc says {"result":5}', "direct")
    expect_silent_stderr(result, "direct")


def run_echo(ctx):
    out = ctx.lpchost([f"echo={ctx.private(ctx.binary('echo', 'echo'))}"],
                      "request echo hello\nwait response\n")
    expect_in(out, '"source_id":"echo"', "echo")
    expect_in(out, '"body":"you said: hello"', "echo")


def run_python_echo(ctx):
    script = ctx.private(os.path.join(ctx.project("python-echo"), "echo.py"))
    out = ctx.lpchost([f"pyecho={script}"],
                      "request pyecho hello\nwait response\nserver {\"method\":\"getLoadedComponentIDs\"}\n")
    expect_in(out, '"source_id":"pyecho"', "python echo")
    expect_in(out, '"body":"you said: hello"', "python echo")


def run_python_greeters(project, program):
    def run(ctx):
        script = os.path.join(ctx.project(project), program)
        out = ctx.lpchost([f"greet={ctx.private(script)}", f"other={ctx.private(script)}"],
                          "call greet world\ncall greet ask:nobody\ncall greet ask:other\n")
        expect_in(out, '"body":"hello, world"', project)
        expect_in(out, '"body":"nobody is not there (1007)"' if project == "py-greeter"
                  else '"body":"nobody: error-response"', project)
        expect_in(out, '"body":"other says hello, who are you?"', project)
    return run


def run_sdk_minimal(ctx):
    out = ctx.lpchost([f"mini={ctx.private(ctx.binary('sdk-minimal', 'my_component'))}"],
                      "request mini hi\nwait response\n")
    expect_in(out, '"body":"echo:hi"', "sdk minimal")


def run_sdk_async(ctx):
    out = ctx.lpchost([f"async={ctx.private(ctx.binary('sdk-async', 'async_component'))}"],
                      "request async hello\nwait request async\nreply async last fine\n"
                      "wait response\n")
    expect_in(out, '"body":"what about hello?"', "sdk async")
    expect_in(out, '"body":"the host says fine"', "sdk async")


def run_tap(ctx):
    result = run([ctx.binary("tap", "tap"), ctx.example_program("lpc-example-calculator")],
                 env=ctx.env)
    check_ok(result, "tap")
    expect_in(result.stdout, '0 -> calc request, 24 bytes: {"op":"add","a":\n', "tap")
    expect_in(result.stdout, 'calc -> 0 response, 12 bytes: {"result":5}\n', "tap")
    expect_in(result.stdout, "ghost: no such file: /nonexistent/ghost\n", "tap")
    expect_in(result.stderr, "Component ghost: no such file: /nonexistent/ghost", "tap")
    # LPCSERVER_LOG=off silences even the errors.
    result = run([ctx.binary("tap", "tap"), ctx.example_program("lpc-example-calculator")],
                 env=quiet_env(ctx, LPCSERVER_LOG="off"))
    check_ok(result, "tap with LPCSERVER_LOG=off")
    expect_in(result.stdout, "ghost: no such file: /nonexistent/ghost\n", "tap")
    if "Component ghost" in result.stderr:
        raise Failure(f"tap with LPCSERVER_LOG=off still logs:\n{result.stderr}")


RUNS = {
    "host": run_host,
    "direct": run_direct,
    "tap": run_tap,
    "echo": run_echo,
    "python-echo": run_python_echo,
    "sdk-minimal": run_sdk_minimal,
    "sdk-async": run_sdk_async,
    "py-greeter": run_python_greeters("py-greeter", "greeter.py"),
    "py-async": run_python_greeters("py-async", "async_greeter.py"),
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--work-dir", required=True)
    parser.add_argument("--package", default="lpcserver", help="the CMake package to ask for")
    parser.add_argument("--host-tool", default="lpchost", help="the installed lpchost's name")
    parser.add_argument("--list", action="store_true", help="only list the examples found")
    args = parser.parse_args()

    projects, errors = collect(args.source_dir)
    for name in sorted(projects):
        if name not in RUNS:
            errors.append(f"example {name!r} has no entry in RUNS of {__file__}")
    if args.list:
        for name in sorted(projects):
            print(name, " ".join(sorted(projects[name])))
    if errors:
        print("\n".join(errors), file=sys.stderr)
        return 1
    if args.list:
        return 0

    shutil.rmtree(args.work_dir, ignore_errors=True)
    os.makedirs(args.work_dir)
    prefix = os.path.join(args.work_dir, "prefix")
    check_ok(run(["cmake", "--install", args.build_dir, "--prefix", prefix]), "cmake --install")
    ctx = Context(args.work_dir, prefix, args.host_tool)
    try:
        return run_projects(projects, ctx, args)
    finally:
        shutil.rmtree(ctx.tmp, ignore_errors=True)


def run_projects(projects, ctx, args):
    failed = []
    for name in sorted(projects):
        directory = ctx.project(name)
        try:
            for file, content in projects[name].items():
                path = os.path.join(directory, file)
                if os.path.basename(file) == "CMakeLists.txt":
                    content = re.sub(r"find_package\(lpcserver(?=[\s)])",
                                     f"find_package({args.package}", content)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w", encoding="utf-8") as f:
                    f.write(content)
                if file.endswith(".py"):
                    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR | stat.S_IXGRP)
            if "CMakeLists.txt" in projects[name]:
                check_ok(run(["cmake", "-S", directory, "-B", os.path.join(directory, "build"),
                              "-G", "Ninja", f"-DCMAKE_PREFIX_PATH={ctx.prefix}"]),
                         f"configuring {name}")
                check_ok(run(["cmake", "--build", os.path.join(directory, "build")]),
                         f"building {name}")
            RUNS[name](ctx)
            print(f"ok   {name}")
        except (Failure, subprocess.TimeoutExpired) as error:
            print(f"FAIL {name}: {error}", file=sys.stderr)
            failed.append(name)
    if failed:
        return 1
    shutil.rmtree(args.work_dir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
