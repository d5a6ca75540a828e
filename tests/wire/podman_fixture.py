"""podman for the tests of the container image (test_image.py, test_kube.py,
test_balancer.py).

The image is the OCI archive that scripts/image saves, named by
$HOMEPAGE_IMAGE_ARCHIVE. scripts/image --test also points $CONTAINERS_CONF
and $CONTAINERS_STORAGE_CONF at its own configuration and storage under
build/, so that these tests neither see nor change the machine's containers
and images. A test class loads the archive once and removes what it loaded
when it ends; every container a test starts is removed by that test.
"""

import os
import re
import shutil
import subprocess
import unittest

from harness import UNDER_EMULATOR, UNDER_WINE

ARCHIVE = os.environ.get("HOMEPAGE_IMAGE_ARCHIVE", "")
# HAProxy's image for deploy/compose.yaml, which scripts/image builds from
# the machine's haproxy where it is installed.
HAPROXY_ARCHIVE = os.environ.get("HOMEPAGE_HAPROXY_ARCHIVE", "")
TIMEOUT = 120   # seconds for any one podman command

# The image holds the host's build: emulated or under Wine, it is not tested again.
skip_elsewhere = unittest.skipIf(UNDER_WINE or UNDER_EMULATOR, "the image is tested once, from the host's build")


def archive_missing():
    """Why there is no image archive to read, or "" when there is one."""
    if not ARCHIVE:
        return "no image archive: HOMEPAGE_IMAGE_ARCHIVE is not set (scripts/image --test sets it)"
    if not os.path.isfile(ARCHIVE):
        return f"no image archive at {ARCHIVE} (scripts/image makes it)"
    return ""


def unavailable():
    """Why podman cannot run the image here, or "" when it can."""
    if reason := archive_missing():
        return reason
    if shutil.which("podman") is None:
        return "podman is not installed (Debian package podman; scripts/setup image installs it)"
    if os.geteuid() != 0:
        return "these tests run podman as root"
    return ""


def podman(*args, timeout=TIMEOUT, check=True, cwd=None):
    """Runs podman with `args` and returns its standard output as text;
    raises with its standard error when it fails and `check` is set."""
    done = subprocess.run(["podman", *args], stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=timeout, cwd=cwd)
    if check and done.returncode != 0:
        raise AssertionError(f"podman {' '.join(args)} exited with status {done.returncode}: "
                             f"{done.stderr.decode(errors='replace').strip()}")
    return done.stdout.decode(errors="replace")


def images():
    """The names (repository:tag) of the images in storage."""
    return set(podman("images", "--format", "{{.Repository}}:{{.Tag}}").split())


def load_image(test_class, archive=None):
    """Loads the image's archive (or `archive`) for `test_class` (from its
    setUpClass), has the image removed when the class ends, and returns the
    image's name. Skips the class when podman cannot run the image here."""
    if reason := unavailable():
        raise unittest.SkipTest(reason)
    out = podman("load", "--quiet", "--input", archive or ARCHIVE)
    loaded = re.findall(r"Loaded image(?:\(s\))?: (\S+)", out)
    if len(loaded) != 1:
        raise AssertionError(f"podman load named no single image: {out!r}")
    test_class.addClassCleanup(podman, "rmi", "--force", loaded[0], check=False)
    return loaded[0]


def container_pid(name):
    """The host's pid of container `name`'s first process."""
    return int(podman("inspect", "--format", "{{.State.Pid}}", name).strip())

