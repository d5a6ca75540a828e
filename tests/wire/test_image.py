"""The container image as scripts/image saves it, and as podman runs it.

The archive is read as it is: for each processor, the image's settings (an
unprivileged numeric user, port 10000, the entry point, the OCI labels) and
its one file, a static executable for that processor. Then podman loads it
and runs it as a user would (`podman run`, with the hardening the Kubernetes
manifest asks for), in this test's own network namespace: the greeting, the
console line, the user and capabilities it runs with, and how it ends on
`podman stop` and Ctrl+C as the container's process 1.
"""

import gzip
import io
import itertools
import json
import os
import re
import signal
import struct
import tarfile
import unittest

import podman_fixture
from harness import REPO, Server, ServerTestCase, process_status
from wire import CONSOLE_LINE, GET, GREETING
from podman_fixture import container_pid, podman, skip_elsewhere

# The platforms that scripts/image built into the archive, and its archive
# for docker load (this machine's platform alone).
PLATFORMS = os.environ.get("HOMEPAGE_IMAGE_PLATFORMS", "").split()
DOCKER_ARCHIVE = os.environ.get("HOMEPAGE_DOCKER_ARCHIVE", "")
ELF_MACHINES = {"amd64": 62, "arm64": 183}  # e_machine: EM_X86_64, EM_AARCH64
PT_INTERP = 3
STOP_TIMEOUT = 20   # seconds podman stop waits before it kills


def project_version():
    with open(os.path.join(REPO, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"project\(homepage VERSION ([0-9.]+)", f.read()).group(1)


def elf_facts(data):
    """(e_machine, whether it names a program interpreter) of a 64-bit
    little-endian ELF executable."""
    assert data[:6] == b"\x7fELF\x02\x01", "not a 64-bit little-endian ELF file"
    machine, = struct.unpack_from("<H", data, 18)
    phoff, = struct.unpack_from("<Q", data, 32)
    phentsize, phnum = struct.unpack_from("<HH", data, 54)
    types = [struct.unpack_from("<I", data, phoff + i * phentsize)[0] for i in range(phnum)]
    return machine, PT_INTERP in types


class OciArchive:
    """An OCI archive's blobs, read straight from the tar file."""

    def __init__(self, path):
        self.tar = tarfile.open(path)

    def blob(self, digest):
        return self.tar.extractfile("blobs/" + digest.replace(":", "/")).read()

    def json(self, digest):
        return json.loads(self.blob(digest))

    def images(self):
        """{"os/arch": (manifest, config)} for every image in the archive,
        through an index when the archive holds several."""
        index = json.loads(self.tar.extractfile("index.json").read())
        found = {}
        for entry in index["manifests"]:
            doc = self.json(entry["digest"])
            manifests = doc["manifests"] if "manifests" in doc else [dict(entry, _doc=doc)]
            for m in manifests:
                manifest = m.get("_doc") or self.json(m["digest"])
                config = self.json(manifest["config"]["digest"])
                found[f"{config['os']}/{config['architecture']}"] = (manifest, config)
        return found

    def layer_files(self, manifest):
        """{path: (TarInfo, bytes)} of the regular files in the image's layers."""
        files = {}
        for layer in manifest["layers"]:
            data = self.blob(layer["digest"])
            if data[:2] == b"\x1f\x8b":
                data = gzip.decompress(data)
            with tarfile.open(fileobj=io.BytesIO(data)) as t:
                for info in t.getmembers():
                    if info.isfile():
                        files[info.name.lstrip("./")] = (info, t.extractfile(info).read())
        return files


@skip_elsewhere
class ImageArchiveTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if reason := podman_fixture.archive_missing():
            raise unittest.SkipTest(reason)
        cls.archive = OciArchive(podman_fixture.ARCHIVE)
        cls.addClassCleanup(cls.archive.tar.close)

    def test_every_platform_that_was_built_is_in_the_archive(self):
        self.assertTrue(PLATFORMS, "HOMEPAGE_IMAGE_PLATFORMS names no platform")
        self.assertEqual(sorted(self.archive.images()), sorted(PLATFORMS))

    def test_each_image_holds_one_static_executable_for_its_processor(self):
        for platform, (manifest, config) in self.archive.images().items():
            with self.subTest(platform):
                files = self.archive.layer_files(manifest)
                self.assertEqual(sorted(files), ["homepage"])
                info, data = files["homepage"]
                self.assertEqual(info.mode & 0o7777, 0o555)
                machine, dynamic = elf_facts(data)
                self.assertEqual(machine, ELF_MACHINES[config["architecture"]])
                self.assertFalse(dynamic, "the executable names a program interpreter")

    def test_each_image_runs_it_unprivileged_on_port_10000_with_its_labels(self):
        for platform, (_, config) in self.archive.images().items():
            with self.subTest(platform):
                c = config["config"]
                self.assertEqual(c["User"], "65534:65534")
                self.assertEqual(c["ExposedPorts"], {"10000/tcp": {}})
                self.assertEqual(c["Entrypoint"], ["/homepage"])
                self.assertFalse(c.get("Cmd"))
                labels = c["Labels"]
                self.assertEqual(labels["org.opencontainers.image.title"], "homepage")
                self.assertEqual(labels["org.opencontainers.image.version"], project_version())
                # The licence of LICENSE, as an SPDX expression.
                self.assertEqual(labels.get("org.opencontainers.image.licenses"), "MIT")
                for name in ("description", "source"):
                    self.assertTrue(labels.get(f"org.opencontainers.image.{name}"), name)

    def test_the_docker_archive_holds_this_machines_image_under_the_same_name(self):
        if not DOCKER_ARCHIVE:
            self.skipTest("HOMEPAGE_DOCKER_ARCHIVE names no archive (scripts/image --test sets it)")
        with tarfile.open(DOCKER_ARCHIVE) as t:
            manifest, = json.loads(t.extractfile("manifest.json").read())
        self.assertEqual(manifest["RepoTags"], [f"localhost/homepage:{project_version()}"])
        # The same image as the OCI archive's for this machine: the same config.
        platform = f"linux/{os.uname().machine.replace('x86_64', 'amd64').replace('aarch64', 'arm64')}"
        oci_manifest, _ = self.archive.images()[platform]
        self.assertEqual(manifest["Config"].removesuffix(".json").rsplit("/", 1)[-1],
                         oci_manifest["config"]["digest"].removeprefix("sha256:"))


@skip_elsewhere
class ContainerTest(ServerTestCase):
    start_server = False
    containers = itertools.count()

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.image = podman_fixture.load_image(cls)

    def run_container(self):
        """`podman run` of the image in the foreground, in this test's network
        namespace, hardened as the Kubernetes manifest asks; removed when the
        test ends. Returns its Server (the podman client's output is the
        container's) and the container's name."""
        name = f"homepage-test-{os.getpid()}-{next(self.containers)}"
        self.addCleanup(podman, "rm", "--force", "--time", "0", name, check=False)
        server = Server(command=["podman", "run", "--name", name, "--pull", "never", "--network", "host",
                                 "--read-only", "--cap-drop", "all", "--security-opt", "no-new-privileges",
                                 self.image])
        self.addCleanup(server.stop)
        server.start()
        return server, name

    def test_serves_the_greeting_as_an_unprivileged_process_1(self):
        server, name = self.run_container()
        self.assertEqual(self.mask_date(self.request(GET)), GREETING)
        self.assertTrue(server.wait_stdout_lines(1))
        self.assertEqual(server.stdout(), CONSOLE_LINE)
        status = process_status(container_pid(name))
        self.assertEqual(status["Uid"].split(), ["65534"] * 4)
        self.assertEqual(status["Gid"].split(), ["65534"] * 4)
        self.assertEqual(int(status["CapEff"], 16), 0)
        self.assertEqual(status["NoNewPrivs"], "1")
        # Its own pid, as the last column of NSpid: 1 in the container.
        self.assertEqual(status["NSpid"].split()[-1], "1")

    def test_stop_and_ctrl_c_end_it_at_once_with_the_signals_status(self):
        cases = [
            ("podman stop", signal.SIGTERM, ["stop", "--time", str(STOP_TIMEOUT)]),
            ("podman kill --signal INT", signal.SIGINT, ["kill", "--signal", "INT"]),
        ]
        for what, sig, command in cases:
            with self.subTest(what):
                server, name = self.run_container()
                self.request(GET)
                self.assertTrue(server.wait_stdout_lines(1))
                podman(*command, name, timeout=STOP_TIMEOUT + 30)
                status = server.wait_exit(10)
                # Without its own ending, process 1 would wait out the stop
                # time and be killed: 137.
                self.assertEqual(status, 128 + sig)
                self.assertEqual(server.stdout(), CONSOLE_LINE)
                self.assertEqual(server.stderr(), b"")


if __name__ == "__main__":
    unittest.main()
