"""The in-tree build backend: wheel, editable wheel and sdist are complete and self-consistent,
and pip installs the folder without a package index."""

import base64
import csv
import hashlib
import io
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest
import zipfile
from pathlib import Path

import support

sys.path.insert(0, str(support.DRIVER_ROOT / "build_backend"))
import vorndb_build  # noqa: E402

DIST_INFO = "vorndb-1.0.0.dist-info"


def _digest(data: bytes) -> str:
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


class BackendTest(unittest.TestCase):
    def setUp(self):
        self.out = tempfile.mkdtemp(prefix="vorndb_py_build_")
        self.addCleanup(shutil.rmtree, self.out, True)

    def check_record(self, wheel: zipfile.ZipFile) -> dict[str, bytes]:
        """Every member but RECORD is listed in RECORD with its digest and size, and nothing else
        is listed. Returns the members' contents."""
        members = {name: wheel.read(name) for name in wheel.namelist()}
        rows = list(csv.reader(io.StringIO(members[f"{DIST_INFO}/RECORD"].decode())))
        listed = {}
        for row in rows:
            self.assertEqual(len(row), 3, row)
            listed[row[0]] = row
        self.assertEqual(set(listed), set(members))
        self.assertEqual(listed[f"{DIST_INFO}/RECORD"][1:], ["", ""])
        for name, data in members.items():
            if name != f"{DIST_INFO}/RECORD":
                self.assertEqual(listed[name][1:], [_digest(data), str(len(data))], name)
        return members

    def test_wheel(self):
        name = vorndb_build.build_wheel(self.out)
        self.assertEqual(name, "vorndb-1.0.0-py3-none-any.whl")
        with zipfile.ZipFile(os.path.join(self.out, name)) as wheel:
            members = self.check_record(wheel)
        sources = sorted(p.name for p in (support.DRIVER_ROOT / "vorndb").glob("*.py"))
        self.assertEqual(sorted(n.split("/")[1] for n in members if n.startswith("vorndb/")),
                         sources)
        self.assertFalse([n for n in members if "__pycache__" in n or n.startswith("tests/")])
        metadata = members[f"{DIST_INFO}/METADATA"].decode()
        for line in ("Metadata-Version: 2.1", "Name: vorndb", "Version: 1.0.0",
                     "Requires-Python: >=3.11"):
            self.assertIn(line + "\n", metadata)
        wheel_file = members[f"{DIST_INFO}/WHEEL"].decode()
        self.assertIn("Root-Is-Purelib: true\n", wheel_file)
        self.assertIn("Tag: py3-none-any\n", wheel_file)

        # The metadata pip prepares first is the metadata the wheel carries.
        prepared = vorndb_build.prepare_metadata_for_build_wheel(self.out)
        self.assertEqual(prepared, DIST_INFO)
        for file in ("METADATA", "WHEEL"):
            self.assertEqual(Path(self.out, prepared, file).read_bytes(),
                             members[f"{DIST_INFO}/{file}"])

        # The wheel's package imports on its own.
        unpacked = os.path.join(self.out, "unpacked")
        with zipfile.ZipFile(os.path.join(self.out, name)) as wheel:
            wheel.extractall(unpacked)
        self.assert_imports_from(unpacked, os.path.join(unpacked, "vorndb"))

    def assert_imports_from(self, path_entry: str, expected_dir: str, site: bool = False):
        code = ("import site, sys; site.addsitedir(sys.argv[1]) if %r else "
                "sys.path.insert(0, sys.argv[1]); import os, vorndb; "
                "print(os.path.dirname(vorndb.__file__)); print(vorndb.apilevel)" % site)
        result = subprocess.run([sys.executable, "-I", "-c", code, path_entry],
                                capture_output=True, text=True, cwd=self.out, check=True)
        self.assertEqual(result.stdout.split(), [os.path.realpath(expected_dir), "2.0"])

    def test_editable_wheel(self):
        name = vorndb_build.build_editable(self.out)
        with zipfile.ZipFile(os.path.join(self.out, name)) as wheel:
            members = self.check_record(wheel)
            site_dir = os.path.join(self.out, "site")
            wheel.extractall(site_dir)
        self.assertTrue([n for n in members if n.endswith(".pth")])
        self.assert_imports_from(site_dir, str(support.DRIVER_ROOT / "vorndb"), site=True)

    def test_sdist(self):
        self.assertEqual(vorndb_build.get_requires_for_build_sdist(), [])
        self.assertEqual(vorndb_build.get_requires_for_build_wheel(), [])
        name = vorndb_build.build_sdist(self.out)
        self.assertEqual(name, "vorndb-1.0.0.tar.gz")
        with tarfile.open(os.path.join(self.out, name)) as sdist:
            names = set(sdist.getnames())
            for needed in ("pyproject.toml", "README.md", "PKG-INFO", "vorndb/__init__.py",
                           "build_backend/vorndb_build.py", "tests/support.py"):
                self.assertIn("vorndb-1.0.0/" + needed, names)
            self.assertFalse([n for n in names if "__pycache__" in n])
            if hasattr(tarfile, "data_filter"):
                sdist.extractall(self.out, filter="data")
            else:
                sdist.extractall(self.out)
        # The sdist builds a wheel by itself.
        unpacked = os.path.join(self.out, "vorndb-1.0.0")
        subprocess.run([sys.executable, "-I", "-c",
                        "import sys; sys.path.insert(0, 'build_backend'); import vorndb_build; "
                        "print(vorndb_build.build_wheel(sys.argv[1]))", self.out],
                       cwd=unpacked, check=True, capture_output=True)
        self.assertTrue(os.path.exists(os.path.join(self.out, "vorndb-1.0.0-py3-none-any.whl")))


class PipTest(unittest.TestCase):
    def test_pip_installs_without_an_index(self):
        probe = subprocess.run([sys.executable, "-m", "pip", "--version"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("pip is not installed for this Python")
        target = tempfile.mkdtemp(prefix="vorndb_py_pip_")
        self.addCleanup(shutil.rmtree, target, True)
        env = dict(os.environ, PIP_DISABLE_PIP_VERSION_CHECK="1")
        result = subprocess.run(
            [sys.executable, "-m", "pip", "install", "--no-index", "--no-cache-dir", "--quiet",
             "--target", target, str(support.DRIVER_ROOT)],
            capture_output=True, text=True, env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        shown = subprocess.run(
            [sys.executable, "-I", "-c",
             "import sys; sys.path.insert(0, sys.argv[1]); import vorndb; "
             "print(vorndb.__file__); print(vorndb.__version__)", target],
            capture_output=True, text=True, check=True, cwd=target)
        file, version = shown.stdout.split()
        self.assertTrue(file.startswith(os.path.realpath(target)), file)
        self.assertEqual(version, "1.0.0")
        self.assertTrue(os.path.isdir(os.path.join(target, DIST_INFO)))


if __name__ == "__main__":
    unittest.main()
