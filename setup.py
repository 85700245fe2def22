# Builds the extension of the Python module with the project's CMake build (only the libraries it
# needs, no tests or benchmarks), for the python that runs this script.
import os
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

SOURCE = Path(__file__).resolve().parent


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = Path(self.build_temp).resolve() / "cmake"
        target = Path(self.get_ext_fullpath(ext.name)).resolve()
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(os.cpu_count() or 1))
        subprocess.run(["cmake", "-S", str(SOURCE), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                        "-DQUARVEL_BUILD_TESTS=OFF", "-DQUARVEL_BUILD_BENCHMARKS=OFF", "-DQUARVEL_BUILD_PYTHON=ON",
                        f"-DPython_EXECUTABLE={sys.executable}"], check=True)
        subprocess.run(["cmake", "--build", str(build), "--target", "_quarvel", "-j", jobs], check=True)
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(build / "python" / "quarvel" / target.name, target)


setup(packages=["quarvel"], package_dir={"": "python"}, ext_modules=[CMakeExtension("quarvel._quarvel")],
      cmdclass={"build_ext": CMakeBuild})
