"""A PostgreSQL 15 server of a test's own: Debian's initdb and pg_ctl (from
postgresql-15, never its service) in a temporary folder, run as the
unprivileged user nobody when the test runs as root, listening on a Unix
socket in that folder and on no network address. stop() and start() restart
it on the same data; close() stops it by its own data folder's pid and
removes the folder.
"""
import os
import pwd
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.parse

BIN = "/usr/lib/postgresql/15/bin"
PSQL = os.path.join(BIN, "psql")
ADMIN = "postgres"
# How psql (and the tests' sqlite3) show a null.
NULL_TEXT = "<null>"

# Who may connect how: the administrator and roles without a password by
# trust on the socket, the roles named in password_roles by SCRAM.
HBA_TRUST = "local all all trust\n"


def available():
    return os.access(os.path.join(BIN, "pg_ctl"), os.X_OK)


class PostgreSQL:
    def __init__(self, password_roles=(), settings=None, tcp_port=None, netns_of=None):
        """password_roles: roles that must log in with a password (SCRAM).
        settings: more postgresql.conf lines, name to value. tcp_port: also
        listen on 127.0.0.1 at this port, in the network namespace of the
        process netns_of (a test's own machine), where those roles log in
        with their password too."""
        self._netns = ["nsenter", "-t", str(netns_of), "-n"] if netns_of else []
        self.port = tcp_port or 5432
        self.folder = tempfile.mkdtemp(prefix="velm-pg-")
        self.data = os.path.join(self.folder, "data")
        self.log = os.path.join(self.folder, "server.log")
        self._as_nobody = os.geteuid() == 0
        if self._as_nobody:
            nobody = pwd.getpwnam("nobody")
            os.chown(self.folder, nobody.pw_uid, nobody.pw_gid)
            os.chmod(self.folder, 0o755)
        try:
            self._run("initdb", "-D", self.data, "-U", ADMIN, "-E", "UTF8", "--locale=C",
                      "--auth-local=trust", "--no-instructions", "--no-sync")
            conf = {"listen_addresses": "'127.0.0.1'" if tcp_port else "''",
                    "unix_socket_directories": "'%s'" % self.folder,
                    "unix_socket_permissions": "0777"}
            if tcp_port:
                conf["port"] = str(tcp_port)
            conf.update(settings or {})
            with open(os.path.join(self.data, "postgresql.conf"), "a") as f:
                f.writelines("%s = %s\n" % kv for kv in conf.items())
            with open(os.path.join(self.data, "pg_hba.conf"), "w") as f:
                f.writelines("local all %s scram-sha-256\n" % r for r in password_roles)
                f.write(HBA_TRUST)
                if tcp_port:
                    f.writelines("host all %s 127.0.0.1/32 scram-sha-256\n" % r
                                 for r in password_roles)
            self.start()
            self.admin("CREATE DATABASE velm", db="postgres")
        except BaseException:
            self.close()
            raise

    def _run(self, program, *args, timeout=60):
        argv = [os.path.join(BIN, program), *args]
        if self._as_nobody:
            argv = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"] + argv
        if program == "pg_ctl":
            argv = self._netns + argv
        return subprocess.run(argv, check=True, capture_output=True, text=True, timeout=timeout,
                              cwd=self.folder)

    def start(self):
        self._run("pg_ctl", "-D", self.data, "-l", self.log, "-w", "-t", "30", "start")

    def stop(self):
        self._run("pg_ctl", "-D", self.data, "-m", "fast", "-w", "-t", "30", "stop")

    def pid(self):
        """The server's pid from its own data folder, or None."""
        try:
            with open(os.path.join(self.data, "postmaster.pid")) as f:
                return int(f.readline())
        except (OSError, ValueError):
            return None

    def close(self):
        pid = self.pid()
        if pid is not None:
            try:
                self.stop()
            except (subprocess.SubprocessError, OSError):
                pass
            # Only this server's own process, named by its data folder.
            for sig in (signal.SIGQUIT, signal.SIGKILL):
                if not os.path.exists("/proc/%d" % pid):
                    break
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    break
                time.sleep(2)
        shutil.rmtree(self.folder, ignore_errors=True)

    def uri(self, user=ADMIN, db="velm", scheme="postgresql", **more):
        """A URI for the socket in the folder; more: query parameters."""
        query = {"host": self.folder, **more}
        if self.port != 5432:
            query["port"] = self.port
        return "%s://%s@/%s?%s" % (scheme, urllib.parse.quote(user), db,
                                    urllib.parse.urlencode(query, safe="/"))

    def psql(self, sql, user=ADMIN, db="velm", check=True):
        """The rows of sql as lists of strings (unaligned, tab-separated, a
        null as NULL_TEXT); an error raises unless check is False, then
        (None, error text)."""
        p = subprocess.run([PSQL, "-X", "-q", "-A", "-t", "-F", "\t", "-P", "null=" + NULL_TEXT,
                            "-v", "ON_ERROR_STOP=1",
                            "-h", self.folder, "-p", str(self.port), "-U", user, "-d", db,
                            "-c", sql],
                           capture_output=True, text=True, timeout=60)
        if p.returncode != 0:
            if check:
                raise AssertionError("psql: %s: %s" % (sql, p.stderr.strip()))
            return None, p.stderr.strip()
        rows = [line.split("\t") for line in p.stdout.splitlines() if line]
        return rows if check else (rows, "")

    def psql_file(self, path, user=ADMIN, db="velm"):
        p = subprocess.run([PSQL, "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", self.folder,
                            "-p", str(self.port), "-U", user, "-d", db, "-f", path],
                           capture_output=True, text=True, timeout=60)
        return p.returncode, p.stderr.strip()

    def admin(self, sql, db="velm"):
        return self.psql(sql, db=db)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
