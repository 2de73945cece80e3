"""What the tests of the installed files share: where the build and the
sources are, an install of the build into a folder, and the service unit
read the way systemd reads it."""
import os
import re
import shlex
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("VELM_SOURCE_DIR", os.path.normpath(os.path.join(HERE, "..", "..")))
BUILD_DIR = os.environ.get("VELM_BUILD_DIR", os.path.join(SOURCE_DIR, "build", "release"))
AGENT = os.environ.get("VELM_AGENT", os.path.join(BUILD_DIR, "velm-dhcp-profiler-agent"))
RECEIVER = os.environ.get("VELM_RECEIVER", os.path.join(BUILD_DIR, "velm-report-receiver"))
DIST = os.path.join(SOURCE_DIR, "dist")

NAME = "velm-dhcp-profiler-agent"
UNIT = NAME + "@.service"
UNIT_FILE = os.path.join(DIST, UNIT)
SOCKET_UNIT = NAME + "@.socket"
SOCKET_UNIT_FILE = os.path.join(DIST, SOCKET_UNIT)
MAN8 = os.path.join(DIST, NAME + ".8")
MAN1 = os.path.join(DIST, "velm-report-receiver.1")

# The receiver as a site's collector: its unit, settings and logrotate
# snippet, and where the unit has it write.
RECEIVER_NAME = "velm-report-receiver"
RECEIVER_UNIT = RECEIVER_NAME + ".service"
RECEIVER_UNIT_FILE = os.path.join(DIST, RECEIVER_UNIT)
RECEIVER_SETTINGS_FILE = os.path.join(DIST, RECEIVER_NAME + ".default")
LOGROTATE_FILE = os.path.join(DIST, RECEIVER_NAME + ".logrotate")
RECEIVER_LOG = "/var/log/%s/reports.jsonl" % RECEIVER_NAME


def install(prefix, destdir):
    """cmake --install of the build with prefix into destdir (DESTDIR);
    returns the installed files, relative to destdir."""
    env = dict(os.environ, DESTDIR=destdir)
    subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", prefix], env=env, check=True,
                   capture_output=True, text=True, timeout=120)
    files = set()
    for top, _, names in os.walk(destdir):
        for n in names:
            files.add(os.path.relpath(os.path.join(top, n), destdir))
    return files


def temp_dir(test):
    """A folder removed when test ends."""
    d = tempfile.TemporaryDirectory(prefix="velm-dist-")
    test.addCleanup(d.cleanup)
    return d.name


def read_unit(path):
    """{(section, key): [values]} of a unit file, comments and blank lines
    left out, lines ending in a backslash joined."""
    entries = {}
    section = None
    pending = ""
    with open(path) as f:
        for raw in f:
            line = pending + raw.rstrip("\n")
            pending = ""
            if line.endswith("\\"):
                pending = line[:-1] + " "
                continue
            s = line.strip()
            if not s or s[0] in "#;":
                continue
            if s.startswith("[") and s.endswith("]"):
                section = s[1:-1]
                continue
            key, _, value = s.partition("=")
            entries.setdefault((section, key.strip()), []).append(value.strip())
    return entries


def unescape_instance(instance):
    """What systemd's %I makes of an instance name: "-" is "/", and \\xNN
    the byte NN."""
    return re.sub(r"\\x([0-9a-fA-F]{2})", lambda m: chr(int(m.group(1), 16)),
                  instance.replace("-", "/"))


def exec_start_argv(exec_start, instance, environment):
    """The argument vector systemd makes of an ExecStart= (or ExecStop=...)
    line: its prefixes (-, +, ...) left out, %i is the instance name, %I the
    same unescaped, $$ is $, ${VAR} is replaced within a word, and a word
    that is $VAR alone becomes the words of VAR's value split at blanks (none
    when it is empty or unset)."""
    argv = []
    line = exec_start.lstrip("-+!@:").replace("%I", unescape_instance(instance))
    line = line.replace("%i", instance)
    for word in shlex.split(line):
        if word.startswith("$") and not word.startswith(("${", "$$")):
            argv += environment.get(word[1:], "").split()
            continue
        parts = word.split("$$")
        for i, part in enumerate(parts):
            for var, value in environment.items():
                part = part.replace("${%s}" % var, value)
            if "$" in part:
                raise ValueError("no value for the variable in %r" % word)
            parts[i] = part
        argv.append("$".join(parts))
    return argv


def read_environment_file(path):
    """The variables of a file of EnvironmentFile=: VAR=value lines, the value
    maybe in double quotes."""
    env = {}
    with open(path) as f:
        for line in f:
            s = line.strip()
            if not s or s.startswith("#"):
                continue
            key, _, value = s.partition("=")
            if len(value) >= 2 and value[0] == value[-1] == '"':
                value = value[1:-1]
            env[key.strip()] = value
    return env
