"""The Kubernetes Deployment (deploy/kubernetes/deployment.yaml) run by
`podman kube play`, the nearest to a cluster this machine has: two replicas
become two pods, each answering the greeting on port 10000 in a network
namespace of its own, with the manifest's security context and limits
applied; `podman kube down` removes them.

The pods get no network but their own loopback (--network none), and the
test reaches each one there, from inside its namespace. podman runs no
Service, no readiness probe and no autoscaler, and turns the liveness probe
into a command run inside the container, which an image with nothing but the
service cannot run.
"""

import os
import re
import tempfile
import unittest

import netns
import podman_fixture
from harness import REPO, ServerTestCase, process_status
from wire import GET, GREETING
from podman_fixture import container_pid, podman, skip_elsewhere

DEPLOYMENT = os.path.join(REPO, "deploy", "kubernetes", "deployment.yaml")
REPLICAS = 2
# Where podman looks for the program that the pods' infra containers run.
CATATONIT = ("/usr/bin/catatonit", "/usr/libexec/podman/catatonit")


@skip_elsewhere
class KubePlayTest(ServerTestCase):
    start_server = False

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if not podman_fixture.unavailable() and not any(os.path.exists(path) for path in CATATONIT):
            raise unittest.SkipTest("catatonit is not installed (Debian package catatonit; "
                                    "scripts/setup image installs it)")
        cls.image = podman_fixture.load_image(cls)

    def deployment(self, directory):
        """The Deployment with REPLICAS replicas, written into `directory`."""
        with open(DEPLOYMENT, encoding="utf-8") as f:
            text = f.read()
        self.assertIn(f"image: {self.image}\n", text, "the manifest does not name the image that scripts/image makes")
        text, n = re.subn(r"(?m)^  replicas: \d+$", f"  replicas: {REPLICAS}", text)
        self.assertEqual(n, 1)
        path = os.path.join(directory, "deployment.yaml")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def pods(self):
        """{pod name: infra container id} of the Deployment's pods."""
        out = podman("pod", "ps", "--filter", "name=^homepage-pod-", "--format", "{{.Name}} {{.InfraId}}")
        return dict(line.split() for line in out.splitlines() if line.strip())

    def test_two_replicas_answer_each_in_its_own_namespace_until_kube_down(self):
        directory = tempfile.TemporaryDirectory(prefix="homepage-kube-")
        self.addCleanup(directory.cleanup)
        manifest = self.deployment(directory.name)
        images_before = podman_fixture.images()
        # Cleanups run last first: the pods go, then what podman built for them.
        self.addCleanup(lambda: [podman("rmi", "--force", name, check=False)
                                 for name in podman_fixture.images() - images_before])
        self.addCleanup(podman, "kube", "down", manifest, check=False)

        # From a directory of its own: kube play builds an image from a
        # directory in the current one that is named like the image.
        podman("kube", "play", "--network", "none", manifest, cwd=directory.name)
        pods = self.pods()
        self.assertEqual(sorted(pods), [f"homepage-pod-{i}" for i in range(REPLICAS)])

        namespaces = set()
        for pod, infra in sorted(pods.items()):
            with self.subTest(pod):
                path = f"/proc/{container_pid(infra)}/ns/net"
                namespaces.add(os.readlink(path))
                sock = netns.connect_in(path, ("127.0.0.1", 10000))
                self.addCleanup(sock.close)
                sock.sendall(GET)
                self.assertEqual(self.mask_date(self.read_response(sock)), GREETING)

                container = f"{pod}-homepage"
                status = process_status(container_pid(container))
                self.assertEqual(status["Uid"].split(), ["65534"] * 4)
                self.assertEqual(int(status["CapEff"], 16), 0)
                self.assertEqual(int(status["CapBnd"], 16), 0)
                self.assertEqual(status["NoNewPrivs"], "1")
                self.assertEqual(status["Seccomp"], "2")
                settings = podman("inspect", "--format",
                                  "{{.HostConfig.ReadonlyRootfs}} {{.HostConfig.Memory}} {{.HostConfig.CpuQuota}}",
                                  container).split()
                self.assertEqual(settings[0], "true")
                self.assertGreater(int(settings[1]), 0, "no memory limit")
                self.assertGreater(int(settings[2]), 0, "no CPU limit")
        self.assertEqual(len(namespaces), REPLICAS)
        self.assertNotIn(os.readlink("/proc/self/ns/net"), namespaces)

        podman("kube", "down", manifest)
        self.assertEqual(self.pods(), {})
        self.assertEqual(podman("ps", "--all", "--filter", "name=^homepage-pod-", "--quiet"), "")


if __name__ == "__main__":
    unittest.main()
