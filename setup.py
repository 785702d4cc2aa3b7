"""The wheel: the project's CMake build, packed as the module normweave and
the programs normweave and normweave-batch (installed beside the Python's
own scripts). pyproject.toml holds the rest of the metadata."""
import os
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from distutils.command.build_scripts import build_scripts

ROOT = os.path.dirname(os.path.abspath(__file__))
PROGRAMS = ["normweave", "normweave-batch"]


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as cmake:
        return re.search(r"project\(normweave VERSION ([0-9.]+)", cmake.read()).group(1)


class CMakeBuild(build_ext):
    """Configures and builds the project with CMake (static libraries, no
    tests), then installs its module and programs into a staging folder."""

    def run(self):
        stage = self.stage_dir()
        self.cmake_build(stage)
        module = os.path.join(stage, "python", os.path.basename(self.get_ext_filename("normweave")))
        if not os.path.exists(module):
            sys.exit(f"CMake built no module {module}: its configure output above says why")
        self.mkpath(os.path.dirname(self.get_ext_fullpath("normweave")))
        self.copy_file(module, self.get_ext_fullpath("normweave"))

    def stage_dir(self):
        return os.path.join(os.path.abspath(self.build_temp), "stage")

    def cmake_build(self, stage):
        cmake_dir = os.path.join(os.path.abspath(self.build_temp), "cmake")
        subprocess.run(["cmake", "-S", ROOT, "-B", cmake_dir, "-DCMAKE_BUILD_TYPE=Release",
                        "-DBUILD_SHARED_LIBS=OFF", "-DNORMWEAVE_TESTS=OFF",
                        "-DNORMWEAVE_PYTHON=ON", f"-DPython3_EXECUTABLE={sys.executable}",
                        "-DNORMWEAVE_PYTHON_INSTALL_DIR=python"], check=True)
        build = ["cmake", "--build", cmake_dir, "--target", "normweave", "normweave_batch_tool",
                 "normweave_python", "--parallel"]
        if self.parallel:
            build.append(str(self.parallel))
        elif "CMAKE_BUILD_PARALLEL_LEVEL" not in os.environ:
            build.append(str(os.cpu_count() or 1))
        subprocess.run(build, check=True)
        if os.path.isdir(stage):
            shutil.rmtree(stage)
        for component in ("python", "tool"):
            subprocess.run(["cmake", "--install", cmake_dir, "--prefix", stage, "--component",
                            component], check=True)


class Programs(build_scripts):
    """The programs CMake built, copied as they are (no #! line to adjust)."""

    def run(self):
        build = self.get_finalized_command("build_ext")
        self.run_command("build_ext")
        self.mkpath(self.build_dir)
        for program in PROGRAMS:
            self.copy_file(os.path.join(build.stage_dir(), "bin", program), self.build_dir)

    def get_source_files(self):
        return []

    def get_outputs(self):
        return [os.path.join(self.build_dir, program) for program in PROGRAMS]


setup(
    version=project_version(),
    ext_modules=[Extension("normweave", sources=[])],
    # No Python package beside the module: nothing to discover in the tree.
    packages=[],
    py_modules=[],
    scripts=PROGRAMS,
    cmdclass={"build_ext": CMakeBuild, "build_scripts": Programs},
    zip_safe=False,
)
