"""The packages as users get them. The Debian package is built by CPack,
checked by lintian and desktop-file-validate, installed with dpkg into a
private copy of the system (overlays on /usr, /etc and /var in a mount
namespace, so the machine stays as it was), run from PATH and from its menu
entry, and purged. The Windows zip is unpacked into an empty folder and its
program run under wine."""

import json
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import time
import zipfile

import pytest

import harness
import netns

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.normpath(os.path.join(HERE, "..", ".."))
NAME = "ziredo-vuvo-durevuruz"
SERVER = "http://127.0.0.1:8085"
MENU_START = f"/usr/libexec/{NAME}/start-from-menu"
FOUND = f"http://{netns.DEFAULT_HOST}:8085"

# Every path of the Debian package; directories end in "/".
DEB_FILES = [
    "./usr/", "./usr/bin/", f"./usr/bin/{NAME}",
    "./usr/libexec/", f"./usr/libexec/{NAME}/", f"./usr/libexec/{NAME}/start-from-menu",
    "./usr/share/", "./usr/share/applications/", f"./usr/share/applications/{NAME}.desktop",
    "./usr/share/doc/", f"./usr/share/doc/{NAME}/", f"./usr/share/doc/{NAME}/changelog.gz",
    f"./usr/share/doc/{NAME}/copyright",
    "./usr/share/icons/", "./usr/share/icons/hicolor/", "./usr/share/icons/hicolor/scalable/",
    "./usr/share/icons/hicolor/scalable/apps/", f"./usr/share/icons/hicolor/scalable/apps/{NAME}.svg",
    "./usr/share/man/", "./usr/share/man/man1/", f"./usr/share/man/man1/{NAME}.1.gz",
]
EXECUTABLES = {f"./usr/bin/{NAME}", f"./usr/libexec/{NAME}/start-from-menu"}

# DLLs that every Windows since 7 carries in its system directory.
WINDOWS_SYSTEM_DLLS = {
    "kernel32.dll", "ntdll.dll", "msvcrt.dll", "user32.dll", "advapi32.dll", "shell32.dll",
    "ws2_32.dll", "mswsock.dll", "winhttp.dll", "iphlpapi.dll", "bcrypt.dll", "crypt32.dll",
    "secur32.dll", "ole32.dll", "shlwapi.dll", "userenv.dll", "psapi.dll", "wtsapi32.dll",
}


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=kw.pop("timeout", 600), **kw)


def project_version():
    """The version CPack was configured with: the CMake project's."""
    with open(os.path.join(harness.BUILD_DIR, "CPackConfig.cmake")) as f:
        return re.search(r'set\(CPACK_PACKAGE_VERSION "([^"]+)"\)', f.read()).group(1)


def license_paragraphs(text):
    """The licence's words, paragraph by paragraph, whatever the layout."""
    return [" ".join(p.split()) for p in re.split(r"\n\s*\.?\s*\n", text.strip()) if p.strip()]


@pytest.fixture(scope="module")
def packages():
    """Both packages, built from the current builds by their package targets."""
    assert harness.BUILD_DIR and harness.EXE, "COMPANION_BUILD_DIR and COMPANION_EXE are needed"
    windows_dir = os.path.dirname(harness.EXE)
    for build in (harness.BUILD_DIR, windows_dir):
        done = run(["cmake", "--build", build, "--target", "package"], timeout=1800)
        assert done.returncode == 0, f"package target failed in {build}:\n{done.stdout}\n{done.stderr}"
    version = project_version()
    deb = os.path.join(harness.BUILD_DIR, f"{NAME}_{version}_amd64.deb")
    archive = os.path.join(windows_dir, f"{NAME}-{version}-win64.zip")
    assert os.path.isfile(deb) and os.path.isfile(archive)
    return {"version": version, "deb": deb, "zip": archive}


@pytest.fixture(scope="module")
def unpacked(packages):
    """The .deb's files, for looking at them."""
    path = tempfile.mkdtemp(prefix="deb-")
    subprocess.run(["dpkg-deb", "-x", packages["deb"], path], check=True)
    yield path
    shutil.rmtree(path, ignore_errors=True)


def test_deb_fields_files_and_modes(packages):
    fields = run(["dpkg-deb", "-f", packages["deb"]]).stdout
    control = dict(re.findall(r"^([A-Za-z-]+): (.*)$", fields, re.M))
    assert control["Package"] == NAME
    assert control["Version"] == packages["version"]
    assert control["Architecture"] == "amd64"
    assert (control["Section"], control["Priority"]) == ("utils", "optional")
    # Computed from the program's libraries, not written by hand.
    depends = [d.split()[0] for d in control["Depends"].split(", ")]
    for library in ("libc6", "libcurl4", "libx11-6", "libxtst6", "libwayland-client0", "libsystemd0"):
        assert library in depends, control["Depends"]

    listing = run(["dpkg-deb", "-c", packages["deb"]]).stdout.splitlines()
    entries = {line.split()[-1]: (line.split()[0], line.split()[1]) for line in listing}
    assert sorted(entries) == sorted(DEB_FILES)
    for path, (mode, owner) in entries.items():
        expected = "drwxr-xr-x" if path.endswith("/") else "-rwxr-xr-x" if path in EXECUTABLES else "-rw-r--r--"
        assert (mode, owner) == (expected, "root/root"), path


def test_deb_passes_lintian_and_its_menu_entry_validates(packages, unpacked):
    # Not a tag, not even an informational or pedantic one: a tag that shows
    # up here must be fixed, or named with its reason in the README's
    # packaging notes and then listed here.
    checked = run(["lintian", "--display-info", "--pedantic", "--no-tag-display-limit", packages["deb"]])
    assert (checked.returncode, checked.stdout) == (0, ""), checked.stdout + checked.stderr

    entry = os.path.join(unpacked, f"usr/share/applications/{NAME}.desktop")
    validated = run(["desktop-file-validate", entry])
    assert (validated.returncode, validated.stdout, validated.stderr) == (0, "", "")
    with open(entry) as f:
        keys = dict(line.strip().split("=", 1) for line in f if "=" in line)
    assert (keys["Exec"], keys["Terminal"]) == (MENU_START, "true")

    with open(os.path.join(unpacked, f"usr/share/doc/{NAME}/copyright")) as f:
        copyright_text = f.read()
    assert copyright_text.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n")
    with open(os.path.join(SOURCE_DIR, "LICENSE")) as f:
        license_text = f.read()
    # The copyright file carries the whole licence, word for word.
    licence_body = copyright_text.split("\nLicense: Expat\n ", 1)[1]
    assert license_paragraphs(licence_body) == license_paragraphs(license_text)[2:]


class Root:
    """A private copy of the system for installing the package: a mount and
    network namespace whose /usr, /etc and /var are overlays on a tmpfs, with
    only loopback and the default server host name mapped to 127.0.0.1, as
    netns.Netns has it. Everything dpkg changes is gone with the namespace."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="deb-root-")
        with open(os.path.join(self.dir, "hosts"), "w") as f:
            f.write(f"127.0.0.1 localhost\n127.0.0.1 {netns.DEFAULT_HOST}\n")
        with open(os.path.join(self.dir, "resolv.conf"), "w") as f:
            f.write("nameserver 127.0.0.1\n")
        layers = os.path.join(self.dir, "layers")
        os.mkdir(layers)
        script = f"""set -e
ip link set lo up
mount -t tmpfs tmpfs {layers}
for d in usr etc var; do
    mkdir {layers}/$d.up {layers}/$d.work
    mount -t overlay overlay -o lowerdir=/$d,upperdir={layers}/$d.up,workdir={layers}/$d.work /$d
done
mount --bind {self.dir}/hosts /etc/hosts
mount --bind {self.dir}/resolv.conf /etc/resolv.conf
echo ready
exec sleep 100000"""
        self.holder = subprocess.Popen(["unshare", "-n", "-m", "--", "sh", "-c", script],
                                       stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        if self.holder.stdout.readline() != b"ready\n":
            self.close()
            raise RuntimeError("could not set up the private root")

    def command(self, args, cwd="/", network=True):
        """args run inside; network=False keeps the caller's network, so the
        test reaches the helper as in every other test."""
        spaces = ["-m", "-n"] if network else ["-m"]
        return ["nsenter", "-t", str(self.holder.pid), *spaces, f"--wd={cwd}", "--", *args]

    def run(self, args, **kw):
        return run(self.command(args), **kw)

    def close(self):
        harness.end_process(self.holder, signal.SIGKILL)
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture
def root():
    r = Root()
    yield r
    r.close()


def xdg_open_stub(folder):
    """An xdg-open that notes the URL it was given, first on PATH."""
    bin_dir = os.path.join(folder, "bin")
    os.mkdir(bin_dir)
    record = os.path.join(folder, "opened")
    stub = os.path.join(bin_dir, "xdg-open")
    with open(stub, "w") as f:
        f.write(f"#!/bin/sh\nprintf '%s\\n' \"$@\" > {record}.part && mv {record}.part {record}\n")
    os.chmod(stub, 0o755)
    return bin_dir, record


def wait_file(path, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not os.path.exists(path):
        assert time.monotonic() < deadline, f"{path} never appeared"
        time.sleep(0.02)


def wait_stop_handler(pid, timeout=20.0):
    """Until the program handles SIGINT itself: before that a Ctrl+C ends it
    at once, without its farewell, as it should."""
    deadline = time.monotonic() + timeout
    while True:
        with open(f"/proc/{pid}/status") as f:
            caught = int(re.search(r"^SigCgt:\s*([0-9a-f]+)$", f.read(), re.M).group(1), 16)
        if caught & (1 << (signal.SIGINT - 1)):
            return
        assert time.monotonic() < deadline, "the program never took over Ctrl+C"
        time.sleep(0.02)


def start_from_menu(root, home, extra_env):
    """The menu entry's command as a desktop starts it: in a terminal, which
    sends Ctrl+C to the whole foreground group, from the top of home. No
    display: the run from PATH above shows the monitors; X's abstract
    socket would not reach into this network namespace anyway."""
    bin_dir, record = xdg_open_stub(home)
    env = {"HOME": home, "PATH": f"{bin_dir}:/usr/bin:/bin", **extra_env}
    server = netns.CastServer(root, 8085, "status:200")
    proc = harness.Companion(command=root.command([MENU_START], cwd=home), env=env, cwd=home,
                             preexec_fn=os.setpgrp)
    try:
        proc.wait_for(harness.banner_done, 20, "the banner")
        wait_file(record)
        # The starter script waits for the program, its one child.
        with open(f"/proc/{proc.proc.pid}/task/{proc.proc.pid}/children") as f:
            wait_stop_handler(int(f.read().split()[0]))
        os.killpg(proc.proc.pid, signal.SIGINT)
        # Nothing answers at 8443; the default host name at 8085 does.
        proc.expect_run(netns.search(2).splitlines() + harness.banner([], browser=FOUND)
                        + harness.FAREWELL, [harness.NO_DESKTOP])
    finally:
        proc.stop()
        server.stop()
    with open(record) as f:
        assert f.read() == FOUND + "\n"


def menu_start_failing(root, home):
    """The menu entry's command when port 8086 is taken: the terminal must
    stay open with the reason until Enter is pressed."""
    holder = socket.socket()
    # Past the TIME_WAIT an earlier run's connections may leave on the port.
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind(("127.0.0.1", harness.HELPER_PORT))
    holder.listen()
    proc = subprocess.Popen(root.command([MENU_START, "-url", SERVER, "-no-browser"], cwd=home, network=False),
                            env={"HOME": home, "PATH": "/usr/bin:/bin"},
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        prompt = f"\n{NAME} ended with status 1. Press Enter to close this window.\n".encode()
        out = b""
        while not out.endswith(prompt):
            chunk = proc.stdout.read1(65536)
            assert chunk, out
            out += chunk
        # Blocked reading the terminal (read(2) on descriptor 0), not gone.
        deadline = time.monotonic() + 10
        while open(f"/proc/{proc.pid}/syscall").read().split()[:2] != ["0", "0x0"]:
            assert time.monotonic() < deadline and proc.poll() is None, "not waiting for Enter"
            time.sleep(0.02)
        rest, err = proc.communicate(b"\n", timeout=10)
    finally:
        harness.end_process(proc)
        holder.close()
    assert proc.returncode == 1
    harness.assert_whole_log(out + rest, err, harness.banner([]) + ["", prompt.decode().strip()],
                             [harness.NO_DESKTOP,
                              "Helper server failed: listen tcp 127.0.0.1:8086: bind: address already in use"])


def test_deb_installs_runs_from_path_and_menu_and_purges_clean(packages, root, xvfb, tmp_path):
    deb_paths = [p[1:].rstrip("/") for p in DEB_FILES]
    assert not any(os.path.lexists(p) for p in deb_paths if NAME in p), "already installed on this machine"

    installed = root.run(["dpkg", "-i", packages["deb"]])
    assert installed.returncode == 0, installed.stdout + installed.stderr
    status = root.run(["dpkg-query", "-W", "-f=${Status} ${Version}", NAME]).stdout
    assert status == f"install ok installed {packages['version']}"
    assert root.run(["sh", "-c", f"command -v {NAME}"]).stdout == f"/usr/bin/{NAME}\n"
    assert root.run(["man", "-w", NAME]).stdout == f"/usr/share/man/man1/{NAME}.1.gz\n"
    page = root.run(["man", "-P", "cat", NAME], env={"MANWIDTH": "80", "PATH": "/usr/bin:/bin"}).stdout
    for heading in ("OPTIONS", "START", "HELPER SERVICE", "DESKTOPS", "FILES", "EXIT STATUS", "SECURITY"):
        assert re.search(rf"^{heading}$", page, re.M), heading

    # From PATH, in the test's own network, as every other test runs it.
    work = tmp_path / "work"
    work.mkdir()
    proc = harness.Companion(command=root.command([NAME, "-url", SERVER, "-no-browser"], cwd=str(work),
                                                  network=False),
                             env=xvfb.env(PATH="/usr/bin:/bin"))
    try:
        proc.wait_ready()
        wait_stop_handler(proc.proc.pid)
        reply = harness.get("/health")
        health = json.loads(reply.body)
        assert (reply.status, health["app"], health["version"]) == (200, NAME, packages["version"])
        assert [m["name"] for m in health["monitors"]] == ["LEFT", "RIGHT"]
        proc.expect_run(harness.banner() + harness.FAREWELL, [])
    finally:
        proc.stop()
    assert list(work.iterdir()) == []

    # From the menu, without -url: the found server is remembered in the
    # user's state folder, made for the user alone, never at the top of home.
    cases = [("default state folder", {}, ".local/state"),
             ("XDG_STATE_HOME", {"XDG_STATE_HOME": "{home}/custom-state"}, "custom-state"),
             ("relative XDG_STATE_HOME", {"XDG_STATE_HOME": "relative"}, ".local/state")]
    for name, extra, state in cases:
        home = tmp_path / name.replace(" ", "-")
        home.mkdir()
        start_from_menu(root, str(home), {k: v.format(home=home) for k, v in extra.items()})
        folder = home / state / NAME
        cached = folder / "rezura-rode.json"
        assert cached.read_bytes() == netns.file_bytes(FOUND), name
        assert stat.S_IMODE(folder.stat().st_mode) == 0o700, name
        assert not (home / "rezura-rode.json").exists(), name

    failing_home = tmp_path / "failing"
    failing_home.mkdir()
    menu_start_failing(root, str(failing_home))

    purged = root.run(["dpkg", "--purge", NAME])
    assert purged.returncode == 0, purged.stdout + purged.stderr
    assert root.run(["dpkg-query", "-W", NAME]).returncode != 0
    left = root.run(["sh", "-c", 'for p; do [ -e "$p" ] && echo "$p"; done; true', "-",
                     *[p for p in deb_paths if NAME in p]]).stdout
    assert left == ""
    assert root.run(["man", "-w", NAME]).returncode != 0
    # The machine itself never saw it.
    assert not any(os.path.lexists(p) for p in deb_paths if NAME in p)


def test_zip_holds_program_readme_and_licence(packages, tmp_path):
    with zipfile.ZipFile(packages["zip"]) as z:
        assert sorted(z.namelist()) == ["LICENSE.txt", "README.txt", f"{NAME}.exe"]
        z.extractall(tmp_path)
    readme = (tmp_path / "README.txt").read_bytes()
    licence = (tmp_path / "LICENSE.txt").read_bytes()
    for text in (readme, licence):
        assert text.count(b"\n") == text.count(b"\r\n") > 10
        text.decode("ascii")
    for words in (f"{NAME}.exe", "-url", "Ctrl+C", "delete the folder", "127.0.0.1", "8086",
                  f"{NAME} {packages['version']} for Windows"):
        assert words.encode() in readme, words
    with open(os.path.join(SOURCE_DIR, "LICENSE"), "rb") as f:
        assert licence.replace(b"\r\n", b"\n") == f.read()

    # The version Windows shows in the file's properties.
    program = (tmp_path / f"{NAME}.exe").read_bytes()
    for key in ("FileVersion", "ProductVersion"):
        # UTF-16 key, its end, padding to four bytes, the value.
        utf16 = lambda text: re.escape(f"{text}\0".encode("utf-16-le"))
        assert re.search(utf16(key) + b"(?:\0\0)?" + utf16(packages["version"]), program), key

    dump = run(["x86_64-w64-mingw32-objdump", "-p", str(tmp_path / f"{NAME}.exe")]).stdout
    imports = {name.lower() for name in re.findall(r"DLL Name: (\S+)", dump)}
    assert "kernel32.dll" in imports
    assert imports <= WINDOWS_SYSTEM_DLLS, f"DLLs not in every Windows: {sorted(imports - WINDOWS_SYSTEM_DLLS)}"


def wineserver(env, *args):
    subprocess.run(["wineserver", *args], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   timeout=120)


def start_wine(env):
    """A wineserver with wine's own services up, so that they do not hold on
    to the output pipes of the first program they see."""
    wineserver(env, "-p")
    subprocess.run(["wine", "cmd.exe", "/c", "exit"], env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)


def test_zip_unpacked_into_an_empty_folder_runs_under_wine(packages, tmp_path):
    folder = tmp_path / "unpacked"
    folder.mkdir()
    with zipfile.ZipFile(packages["zip"]) as z:
        z.extractall(folder)
    exe = str(folder / f"{NAME}.exe")

    # The run's warm prefix when there is one (./test), else one of our own.
    prefix = os.environ.get("WINEPREFIX")
    own = None if prefix else str(tmp_path / "wineprefix")
    base = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": os.environ.get("HOME", "/root"),
            "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml=", "WINEPREFIX": prefix or own}
    if own:
        subprocess.run(["wineboot", "-i"], env=base, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=300)
    # One screen, no RandR: wine shows it as one monitor.
    xvfb = harness.Xvfb(width=1920, height=1080, monitors=None, extra_args=("-extension", "RANDR"))
    env = dict(base, DISPLAY=xvfb.display)
    # Wine's desktop process reads the monitors once: a running wineserver
    # may hold one made for another display.
    wineserver(env, "-k")
    wineserver(env, "-w")
    start_wine(env)
    proc = harness.Companion(command=["wine", exe, "-url", SERVER, "-no-browser"], env=env, cwd=str(folder))
    try:
        proc.wait_ready(timeout=120)
        reply = harness.get("/health")
        health = json.loads(reply.body)
        assert (reply.status, health["app"], health["version"]) == (200, NAME, packages["version"])
        proc.expect_run(harness.banner([("*\\\\.\\DISPLAY1", 1920, 1080, 0, 0)]) + harness.FAREWELL, [])
    finally:
        proc.stop()
        wineserver(env, "-k")
        wineserver(env, "-w")
        xvfb.stop()
        if not own:
            start_wine(base)
    # Started with -url, it wrote nothing beside itself.
    assert sorted(p.name for p in folder.iterdir()) == ["LICENSE.txt", "README.txt", f"{NAME}.exe"]
