"""Names and small helpers every part of the harness uses."""

import os
import shutil
import subprocess
import time

BENCH_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REPO = os.path.dirname(BENCH_DIR)

# The centre of every block of tiles the sections ask for (Bern).
CENTRE = (46.95, 7.45)


def log(msg):
    print(f"[{time.strftime('%H:%M:%S')}] {msg}", flush=True)


def load():
    return "{:.2f} {:.2f} {:.2f}".format(*os.getloadavg())


def rmtree(path):
    if os.path.lexists(path):
        shutil.rmtree(path)


def fs_type(path):
    return subprocess.run(["df", "--output=fstype", path], capture_output=True, text=True).stdout.split()[-1]
