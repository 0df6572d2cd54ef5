"""What the differential tests share: the Python driver from this checkout, a connection to the
server with_server.py started (VORNDB_HOST, VORNDB_PORT, VORNDB_USER, VORNDB_PASSWORD,
VORNDB_CA_FILE), and the random seed (VORNDB_DIFF_SEED, printed so that a failure can be
replayed)."""
import os
import random
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "drivers" / "python"))
import vorndb  # noqa: E402,F401  (the scripts use its exceptions too)


def connect():
    return vorndb.connect(host=os.environ["VORNDB_HOST"], port=int(os.environ["VORNDB_PORT"]),
                          user=os.environ["VORNDB_USER"], password=os.environ["VORNDB_PASSWORD"],
                          cafile=os.environ["VORNDB_CA_FILE"])


def seed():
    value = int(os.environ.get("VORNDB_DIFF_SEED", random.randrange(1 << 30)))
    print("seed", value, flush=True)
    return value
