"""PEP 517 build backend for the vorndb package, standard library only.

It needs nothing installed (``requires = []``), so ``pip install drivers/python`` works without
a package index. It builds:

- a wheel (py3-none-any) holding the ``vorndb`` package and its .dist-info (METADATA, WHEEL,
  top_level.txt, RECORD with a sha256 digest and size for every file);
- an editable wheel whose .pth hook imports ``vorndb`` from this source folder;
- an sdist (.tar.gz) with the sources, tests, this backend and PKG-INFO.

Name, version, summary, Python requirement and readme come from pyproject.toml's [project].
"""

from __future__ import annotations

import base64
import hashlib
import io
import tarfile
import time
import tomllib
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PACKAGE = "vorndb"
TAG = "py3-none-any"
# Fixed time stamp for archive members, so the same sources give the same archive.
_ZIP_TIME = (2020, 1, 1, 0, 0, 0)
_SDIST_TIME = time.mktime((2020, 1, 1, 0, 0, 0, 0, 0, -1))


def _project() -> dict:
    with open(ROOT / "pyproject.toml", "rb") as f:
        return tomllib.load(f)["project"]


def _dist_name() -> str:
    return _project()["name"].replace("-", "_")


def _version() -> str:
    return _project()["version"]


def _metadata_text() -> str:
    project = _project()
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {project['name']}",
        f"Version: {project['version']}",
    ]
    if "description" in project:
        lines.append(f"Summary: {project['description']}")
    if "requires-python" in project:
        lines.append(f"Requires-Python: {project['requires-python']}")
    license_info = project.get("license")
    if isinstance(license_info, dict) and "text" in license_info:
        lines.append(f"License: {license_info['text']}")
    for classifier in project.get("classifiers", []):
        lines.append(f"Classifier: {classifier}")
    body = ""
    readme = project.get("readme")
    if isinstance(readme, str):
        lines.append("Description-Content-Type: text/markdown")
        body = (ROOT / readme).read_text(encoding="utf-8")
    text = "\n".join(lines) + "\n"
    if body:
        text += "\n" + body
    return text


def _wheel_text() -> str:
    return ("Wheel-Version: 1.0\n"
            "Generator: vorndb_build 1.0\n"
            "Root-Is-Purelib: true\n"
            f"Tag: {TAG}\n")


def _dist_info() -> str:
    return f"{_dist_name()}-{_version()}.dist-info"


def _package_files() -> list[Path]:
    """Every source file of the package, sorted, without caches."""
    files = []
    for path in sorted((ROOT / PACKAGE).rglob("*")):
        if path.is_file() and "__pycache__" not in path.parts and path.suffix != ".pyc":
            files.append(path)
    return files


def _record_hash(data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
    return "sha256=" + digest.decode("ascii")


class _WheelWriter:
    def __init__(self, path: Path) -> None:
        self._zip = zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED)
        self._records: list[str] = []

    def add(self, name: str, data: bytes) -> None:
        info = zipfile.ZipInfo(name, date_time=_ZIP_TIME)
        info.external_attr = 0o644 << 16
        info.compress_type = zipfile.ZIP_DEFLATED
        self._zip.writestr(info, data)
        self._records.append(f"{name},{_record_hash(data)},{len(data)}")

    def close(self, record_name: str) -> None:
        record = "\n".join(self._records + [f"{record_name},,"]) + "\n"
        info = zipfile.ZipInfo(record_name, date_time=_ZIP_TIME)
        info.external_attr = 0o644 << 16
        info.compress_type = zipfile.ZIP_DEFLATED
        self._zip.writestr(info, record.encode("utf-8"))
        self._zip.close()


def _wheel_name() -> str:
    return f"{_dist_name()}-{_version()}-{TAG}.whl"


def _write_metadata_dir(directory: str) -> str:
    dist_info = Path(directory) / _dist_info()
    dist_info.mkdir(parents=True, exist_ok=True)
    (dist_info / "METADATA").write_text(_metadata_text(), encoding="utf-8")
    (dist_info / "WHEEL").write_text(_wheel_text(), encoding="utf-8")
    (dist_info / "top_level.txt").write_text(PACKAGE + "\n", encoding="utf-8")
    return dist_info.name


def _build(wheel_directory: str, contents: list[tuple[str, bytes]]) -> str:
    name = _wheel_name()
    dist_info = _dist_info()
    writer = _WheelWriter(Path(wheel_directory) / name)
    try:
        for archive_name, data in contents:
            writer.add(archive_name, data)
        writer.add(f"{dist_info}/METADATA", _metadata_text().encode("utf-8"))
        writer.add(f"{dist_info}/WHEEL", _wheel_text().encode("utf-8"))
        writer.add(f"{dist_info}/top_level.txt", (PACKAGE + "\n").encode("utf-8"))
    finally:
        writer.close(f"{dist_info}/RECORD")
    return name


# ---- PEP 517 hooks --------------------------------------------------------------------------

def get_requires_for_build_wheel(config_settings=None) -> list[str]:
    return []


def get_requires_for_build_sdist(config_settings=None) -> list[str]:
    return []


def get_requires_for_build_editable(config_settings=None) -> list[str]:
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None) -> str:
    return _write_metadata_dir(metadata_directory)


def prepare_metadata_for_build_editable(metadata_directory, config_settings=None) -> str:
    return _write_metadata_dir(metadata_directory)


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None) -> str:
    contents = [(path.relative_to(ROOT).as_posix(), path.read_bytes())
                for path in _package_files()]
    return _build(wheel_directory, contents)


_EDITABLE_HOOK = '''"""Imports {package} from its source folder (an editable install)."""
import importlib.util
import sys

_SOURCE = {source!r}


class _EditableFinder:
    @classmethod
    def find_spec(cls, name, path=None, target=None):
        if name != {package!r}:
            return None
        return importlib.util.spec_from_file_location(
            name, _SOURCE + "/__init__.py", submodule_search_locations=[_SOURCE])


if not any(finder is _EditableFinder for finder in sys.meta_path):
    sys.meta_path.append(_EditableFinder)
'''


def build_editable(wheel_directory, config_settings=None, metadata_directory=None) -> str:
    hook_module = f"__editable___{_dist_name()}_finder"
    source = str(ROOT / PACKAGE)
    contents = [
        (f"{hook_module}.py",
         _EDITABLE_HOOK.format(package=PACKAGE, source=source).encode("utf-8")),
        (f"__editable__.{_dist_name()}-{_version()}.pth",
         f"import {hook_module}\n".encode("utf-8")),
    ]
    return _build(wheel_directory, contents)


def _sdist_files() -> list[Path]:
    files = [ROOT / "pyproject.toml", ROOT / "README.md"]
    for folder in (PACKAGE, "build_backend", "tests"):
        for path in sorted((ROOT / folder).rglob("*")):
            if path.is_file() and "__pycache__" not in path.parts and path.suffix != ".pyc":
                files.append(path)
    return files


def build_sdist(sdist_directory, config_settings=None) -> str:
    base = f"{_dist_name()}-{_version()}"
    name = f"{base}.tar.gz"

    def add(tar: tarfile.TarFile, archive_name: str, data: bytes) -> None:
        info = tarfile.TarInfo(f"{base}/{archive_name}")
        info.size = len(data)
        info.mtime = int(_SDIST_TIME)
        info.mode = 0o644
        tar.addfile(info, io.BytesIO(data))

    with tarfile.open(Path(sdist_directory) / name, "w:gz", format=tarfile.PAX_FORMAT) as tar:
        for path in _sdist_files():
            add(tar, path.relative_to(ROOT).as_posix(), path.read_bytes())
        add(tar, "PKG-INFO", _metadata_text().encode("utf-8"))
    return name


__all__ = [
    "get_requires_for_build_wheel",
    "get_requires_for_build_sdist",
    "get_requires_for_build_editable",
    "prepare_metadata_for_build_wheel",
    "prepare_metadata_for_build_editable",
    "build_wheel",
    "build_editable",
    "build_sdist",
]
