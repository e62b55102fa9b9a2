"""The build backend of the Python package velkar: CMake builds it, this file only drives CMake.

``python3 -m build --no-isolation --wheel`` and ``pip install --no-build-isolation .`` call the
hooks below. A wheel is the install of CMake's ``python`` component (the compiled core and the
package's files), configured for the interpreter that runs the backend, zipped with its
metadata. Nothing is downloaded: CMake, a C++ compiler, pybind11 and Python's headers come from
the system.

Config settings (``--config-setting KEY=VALUE`` for build, ``-C KEY=VALUE`` for pip):
  build-dir   a CMake build directory to build in and keep; one already configured is built as
              it is (it must have VELKAR_PYTHON on). By default a temporary one.
  build-type  CMAKE_BUILD_TYPE of a new build directory (Release by default).
CMAKE_BUILD_PARALLEL_LEVEL in the environment sets the build's parallel jobs, as for CMake
itself; it defaults to the CPU count.
"""

from __future__ import annotations

import base64
import hashlib
import io
import os
import pathlib
import re
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import zipfile
from typing import Mapping, Optional

ROOT = pathlib.Path(__file__).resolve().parents[2]
NAME = "velkar"


def _version() -> str:
    text = (ROOT / "CMakeLists.txt").read_text()
    match = re.search(r"project\(Velkar VERSION ([0-9.]+)", text)
    if not match:
        raise RuntimeError("CMakeLists.txt names no project version")
    return match.group(1)


def _metadata() -> str:
    return (
        "Metadata-Version: 2.1\n"
        f"Name: {NAME}\n"
        f"Version: {_version()}\n"
        "Summary: Dense matrices of doubles whose every result is defined to the last bit\n"
        "Requires-Python: >=3.9\n"
        "Requires-Dist: numpy\n"
    )


def _tag() -> str:
    # A CPython extension built for this interpreter and platform.
    python = f"cp{sys.version_info.major}{sys.version_info.minor}"
    platform = re.sub(r"[-.]", "_", sysconfig.get_platform())
    return f"{python}-{python}-{platform}"


def _dist_info() -> str:
    return f"{NAME}-{_version()}.dist-info"


def _cmake(*args: str) -> None:
    subprocess.run([os.environ.get("CMAKE", "cmake"), *args], check=True)


def _build(build_dir: pathlib.Path, build_type: str) -> None:
    if not (build_dir / "CMakeCache.txt").exists():
        _cmake(
            "-S", str(ROOT), "-B", str(build_dir),
            f"-DCMAKE_BUILD_TYPE={build_type}",
            "-DVELKAR_PYTHON=ON", "-DVELKAR_TESTS=OFF", "-DVELKAR_TOOLS=OFF",
            "-DVELKAR_INSTALL=OFF",
            f"-DVELKAR_PYTHON_EXECUTABLE={sys.executable}",
        )  # fmt: skip
    jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 2)
    _cmake("--build", str(build_dir), "--target", "velkar_python", "-j", jobs)


def _record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def get_requires_for_build_wheel(config_settings: Optional[Mapping[str, str]] = None) -> list:
    return []


def get_requires_for_build_sdist(config_settings: Optional[Mapping[str, str]] = None) -> list:
    return []


def prepare_metadata_for_build_wheel(
    metadata_directory: str, config_settings: Optional[Mapping[str, str]] = None
) -> str:
    target = pathlib.Path(metadata_directory, _dist_info())
    target.mkdir(parents=True, exist_ok=True)
    (target / "METADATA").write_text(_metadata())
    return target.name


def build_wheel(
    wheel_directory: str,
    config_settings: Optional[Mapping[str, str]] = None,
    metadata_directory: Optional[str] = None,
) -> str:
    settings = dict(config_settings or {})
    with tempfile.TemporaryDirectory(prefix="velkar-wheel-") as scratch:
        build_dir = pathlib.Path(settings.get("build-dir") or pathlib.Path(scratch, "build"))
        _build(build_dir.resolve(), settings.get("build-type", "Release"))
        staging = pathlib.Path(scratch, "staging")
        _cmake("--install", str(build_dir), "--component", "python", "--prefix", str(staging))
        # The component installs the package under the build's site directory.
        (init,) = staging.glob(f"**/{NAME}/__init__.py")
        package = init.parent
        files = sorted(p for p in package.rglob("*") if p.is_file() and "__pycache__" not in p.parts)
        wheel_name = f"{NAME}-{_version()}-{_tag()}.whl"
        dist_info = _dist_info()
        meta = {
            f"{dist_info}/METADATA": _metadata().encode(),
            f"{dist_info}/WHEEL": (
                "Wheel-Version: 1.0\n"
                "Generator: velkar_build\n"
                "Root-Is-Purelib: false\n"
                f"Tag: {_tag()}\n"
            ).encode(),
        }
        record = []
        with zipfile.ZipFile(pathlib.Path(wheel_directory, wheel_name), "w",
                             zipfile.ZIP_DEFLATED) as wheel:  # fmt: skip
            for path in files:
                name = f"{NAME}/{path.relative_to(package).as_posix()}"
                data = path.read_bytes()
                info = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))
                info.external_attr = (path.stat().st_mode & 0o777) << 16
                info.compress_type = zipfile.ZIP_DEFLATED
                wheel.writestr(info, data)
                record.append(_record_line(name, data))
            for name, data in meta.items():
                wheel.writestr(name, data)
                record.append(_record_line(name, data))
            record.append(f"{dist_info}/RECORD,,")
            wheel.writestr(f"{dist_info}/RECORD", "\n".join(record) + "\n")
    return wheel_name


def build_sdist(
    sdist_directory: str, config_settings: Optional[Mapping[str, str]] = None
) -> str:
    base = f"{NAME}-{_version()}"
    name = f"{base}.tar.gz"
    skipped = {".git", "__pycache__"}

    def keep(info: tarfile.TarInfo) -> Optional[tarfile.TarInfo]:
        parts = pathlib.PurePosixPath(info.name).parts
        return None if any(p in skipped for p in parts) else info

    with tarfile.open(pathlib.Path(sdist_directory, name), "w:gz") as tar:
        for entry in sorted(ROOT.iterdir()):
            if entry.name in skipped or entry.name.startswith("build"):
                continue
            tar.add(entry, arcname=f"{base}/{entry.name}", filter=keep)
        pkg_info = _metadata().encode()
        info = tarfile.TarInfo(f"{base}/PKG-INFO")
        info.size = len(pkg_info)
        tar.addfile(info, io.BytesIO(pkg_info))
    return name
