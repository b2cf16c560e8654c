#!/usr/bin/env python3
"""The Python SDK is found without PYTHONPATH, both ways it is installed:

- `cmake --install` into a venv's folder: the venv's python imports it,
  where the build's package folder (LPC_PYTHON_DIR) is the venv's own
  layout; and under the build's prefix it lands where the configuring
  interpreter searches, when that interpreter searches there at all;
- `pip install sdk/python` into a fresh venv, with no package index.

  python_package.py --build-dir B --source-dir S --work-dir W --package-dir D --prefix P

Exit 77 (skipped) when this interpreter has no pip.
"""

import argparse
import importlib.util
import os
import shutil
import subprocess
import sys
import sysconfig
import tomllib

TIMEOUT_S = 120 * float(os.environ.get("LPC_TEST_TIMEOUT_SCALE", "1"))
# Offline and on nobody's settings: no index, no version check, no config file.
ENV = {k: v for k, v in os.environ.items() if k != "PYTHONPATH" and not k.startswith("PIP_")}
ENV.update(PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_CONFIG_FILE=os.devnull,
           PYTHONNOUSERSITE="1")
CHECK = ("import importlib.metadata, os, sys, lpccomponent; "
         "folder = os.path.dirname(lpccomponent.__file__); "
         "assert os.path.commonpath([folder, sys.prefix]) == sys.prefix, folder; "
         "assert os.path.isfile(os.path.join(folder, 'py.typed')), 'no py.typed'; "
         "from lpccomponent import AsyncComponent; lpccomponent.Component(); "
         "print(lpccomponent.__version__, folder)")


class Failure(Exception):
    pass


def run(command, cwd):
    result = subprocess.run(command, cwd=cwd, env=ENV, capture_output=True, text=True,
                            timeout=TIMEOUT_S)
    if result.returncode != 0:
        raise Failure(f"{' '.join(command)} exited {result.returncode}\n"
                      f"{result.stdout}\n{result.stderr}")
    return result.stdout.strip()


def venv(path):
    run([sys.executable, "-m", "venv", "--without-pip", path], cwd=os.path.dirname(path))
    python = os.path.join(path, "bin", "python")
    layout = run([python, "-c", "import os, sys, sysconfig; print(os.path.relpath("
                  "sysconfig.get_path('purelib'), sys.prefix))"], cwd=path)
    return python, layout


def main():
    parser = argparse.ArgumentParser()
    for name in ("--build-dir", "--source-dir", "--work-dir", "--package-dir", "--prefix"):
        parser.add_argument(name, required=True)
    args = parser.parse_args()
    for name in ("build_dir", "source_dir", "work_dir"):
        setattr(args, name, os.path.abspath(getattr(args, name)))
    with open(os.path.join(args.source_dir, "sdk", "python", "pyproject.toml"), "rb") as f:
        version = tomllib.load(f)["project"]["version"]
    shutil.rmtree(args.work_dir, ignore_errors=True)
    os.makedirs(args.work_dir)
    work = args.work_dir

    # The build's prefix: where this interpreter searches, if it does there.
    purelib = os.path.abspath(sysconfig.get_path("purelib"))
    prefix = os.path.abspath(args.prefix)
    if os.path.commonpath([prefix, purelib]) == prefix:
        if os.path.join(prefix, args.package_dir) != purelib:
            raise Failure(f"installs into {args.package_dir} under {prefix}; "
                          f"{sys.executable} searches {purelib}")

    # cmake --install into a venv.
    python, layout = venv(os.path.join(work, "installed"))
    if layout == args.package_dir:
        run(["cmake", "--install", args.build_dir, "--prefix", os.path.join(work, "installed"),
             "--component", "python"], cwd=work)
        out = run([python, "-c", CHECK], cwd=work)
        if not out.startswith(version + " "):
            raise Failure(f"installed version: {out}, pyproject.toml: {version}")
        print(f"ok   cmake --install: {out}")
    else:
        print(f"skip cmake --install into a venv: the package folder is {args.package_dir}, "
              f"a venv's is {layout}")

    # pip install, offline.
    if importlib.util.find_spec("pip") is None:
        print("skip: no pip")
        return 77
    python, _ = venv(os.path.join(work, "pip"))
    run([sys.executable, "-m", "pip", "--python", python, "install", "--no-index",
         os.path.join(args.source_dir, "sdk", "python")], cwd=work)
    out = run([python, "-c", CHECK + "; assert importlib.metadata.version('lpccomponent') "
               "== lpccomponent.__version__"], cwd=work)
    if not out.startswith(version + " "):
        raise Failure(f"pip-installed version: {out}, pyproject.toml: {version}")
    print(f"ok   pip install: {out}")
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (Failure, subprocess.TimeoutExpired) as error:
        print(f"FAIL {error}", file=sys.stderr)
        sys.exit(1)
