#!/usr/bin/env python3
"""The receiver's web view (-W) as people and scripts meet it: an inventory
made from the docs' stream (inventory_stream.py) plus live reports (a
hostile host name, a few hundred numbered devices), served on 127.0.0.1;
curl for the refusals (methods, paths, parameters, a huge header, no or a
wrong password), the headers, the JSON under /api/ and /metrics (read by
promtool); TLS from a certificate of the test's own; and Debian's chromium,
headless, driven by selenium, for what a person sees: each page, a search,
sorting, paging forward and back, a device's link, the plots' bars, and the
hostile host name as text that runs nothing. The browser's screenshots go
to the test's own folder, or, with VELM_WEB_SHOTS=docs/web, to the folder
docs/web.md shows them from.

Everything listens on 127.0.0.1 only; every process it starts is ended by
its pid.
"""
import os
import sys

# Debian's selenium is a module of Debian's own Python; a Python of another
# prefix earlier in PATH (a pyenv shim) runs this test again under Debian's.
try:
    import selenium  # noqa: F401
except ImportError:
    if (os.access("/usr/bin/python3", os.X_OK) and
            os.path.realpath(sys.executable) != os.path.realpath("/usr/bin/python3")):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

import datetime
import json
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.parse

from lab import RECEIVER, Proc, require, wait_until
import pgserver
from test_receiver import dhcp_frame, option, report
import inventory_stream

from selenium import webdriver
from selenium.common.exceptions import (NoAlertPresentException, StaleElementReferenceException,
                                        WebDriverException)
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

PASSWORD = "web-test-pw"
HOSTILE = b'<script>document.title="pwned"</script><img src=x onerror="document.title=1">\'"\x01'
LIVE = 230   # numbered devices sent live: three pages of 100


def mac(n):
    return bytes([0x00, 0x16, 0x3E, 0x00, (n >> 8) & 0xFF, n & 0xFF])


def mac_text(n):
    return ":".join("%02X" % b for b in mac(n))


def request(n, hostname, codes=(1, 3, 6, 15)):
    opts = bytes([53, 1, 3]) + option(55, bytes(codes)) + option(12, hostname)
    return report(dhcp_frame(options=opts + b"\xff", chaddr=mac(n)), PASSWORD)


def free_port(kind):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebReceiver:
    """The receiver with -j -o -D and -W on free ports of 127.0.0.1."""

    def __init__(self, folder, db, *args):
        for _ in range(5):
            self.port, self.web = free_port(socket.SOCK_DGRAM), free_port(socket.SOCK_STREAM)
            self.lines_path = os.path.join(folder, "lines-%d.jsonl" % self.web)
            argv = [RECEIVER, "-l", "127.0.0.1:%d" % self.port, "-p", PASSWORD, "-j",
                    "-o", self.lines_path, "-D", db,
                    "-W", "127.0.0.1:%d" % self.web] + list(args)
            self.proc = Proc("receiver", argv)
            try:
                self.proc.wait_line(r"web view on", 10, "err")
                return
            except AssertionError:
                self.proc.stop()
        raise AssertionError("the receiver found no free ports:\n" + self.proc.transcript())

    def send(self, datagrams):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            for d in datagrams:
                s.sendto(d, ("127.0.0.1", self.port))
                time.sleep(0.001)

    def lines(self):
        with open(self.lines_path) as f:
            return f.read().splitlines()

    def stop(self):
        self.proc.signal(signal.SIGTERM)
        rc = self.proc.finish(20)
        self.proc.stop()
        return rc


def curl(url, *args):
    """(status, headers as a dict of lowercase names, body) of one request."""
    with tempfile.TemporaryDirectory(prefix="velm-curl-") as d:
        head, body = os.path.join(d, "head"), os.path.join(d, "body")
        out = subprocess.run(["curl", "-sS", "--max-time", "20", "-D", head, "-o", body,
                              "-w", "%{http_code}"] + list(args) + [url],
                             capture_output=True, text=True, timeout=30)
        headers = {}
        if os.path.exists(head):
            with open(head, encoding="latin-1") as f:
                for line in f.read().splitlines()[1:]:
                    name, _, value = line.partition(":")
                    if value:
                        headers[name.strip().lower()] = value.strip()
        data = ""
        if os.path.exists(body):
            with open(body, "rb") as f:
                data = f.read().decode("utf-8", "replace")
        return int(out.stdout or 0), headers, data


class Web(unittest.TestCase):
    """The web view on an SQLite inventory; the screenshots are its."""
    shots = True

    @classmethod
    def make_target(cls):
        return os.path.join(cls.dir, "inventory.db")

    @classmethod
    def setUpClass(cls):
        require(tools=("curl", "promtool", "chromium", "chromedriver", "openssl", "sqlite3"),
                binaries=(RECEIVER,))
        cls.dir = tempfile.mkdtemp(prefix="velm-web-")
        cls.db = cls.make_target()
        # The docs' stream, its times spread over the last ten days.
        lines, _ = inventory_stream.run_stream(cls.dir)
        now = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(minutes=1)
        path = os.path.join(cls.dir, "timeline.jsonl")
        with open(path, "w") as f:
            f.write("\n".join(inventory_stream.timeline(lines, now)) + "\n")
        inventory_stream.import_lines(cls.db, path)
        # Live: the hostile host name and the numbered devices.
        cls.r = WebReceiver(cls.dir, cls.db)
        cls.base = "http://127.0.0.1:%d" % cls.r.web
        cls.r.send([request(0, HOSTILE)] + [request(n, b"host-%03d" % n) for n in range(1, LIVE + 1)])

        def all_there():
            status, _, body = curl(cls.base + "/api/devices?q=00%3A16%3A3E&limit=500")
            return status == 200 and len(json.loads(body)["devices"]) == LIVE + 1
        wait_until(all_there, 30, "the live devices in the inventory")

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "r", None):
            cls.r.stop()
        shutil.rmtree(cls.dir, True)

    # ---- curl ----

    def test_every_page_answers_with_the_headers_that_forbid_framing_sniffing_and_script(self):
        for path in ("/", "/devices", "/device?d=00%3A80%3A77%3A0B%3A00%3A02", "/events",
                     "/fingerprints", "/fingerprint?family=4&fp=1%2C%203%2C%206%2C%2015",
                     "/style.css", "/api/devices", "/api/events", "/api/fingerprints",
                     "/api/device?d=00%3A80%3A77%3A0B%3A00%3A02", "/metrics"):
            with self.subTest(path=path):
                status, h, body = curl(self.base + path)
                self.assertEqual(status, 200, body)
                self.assertEqual(h.get("x-frame-options"), "DENY")
                self.assertEqual(h.get("x-content-type-options"), "nosniff")
                csp = h.get("content-security-policy", "")
                self.assertIn("default-src 'none'", csp)
                self.assertIn("frame-ancestors 'none'", csp)
                self.assertNotIn("unsafe-inline", csp)
                self.assertNotIn("script-src", csp)   # none at all, by default-src
                if path.startswith("/api/"):
                    self.assertEqual(h.get("content-type"), "application/json")
                    json.loads(body)
                elif path not in ("/style.css", "/metrics"):
                    self.assertTrue(h.get("content-type", "").startswith("text/html"))
                    self.assertNotIn("<script", body)
                    self.assertNotIn("http://", body.replace('xmlns="http://www.w3.org/2000/svg"', ""))

    def test_refusals_are_clear_4xx(self):
        cases = [
            ("POST", ["-X", "POST", "-d", "x=1"], "/devices", 405),
            ("PUT", ["-X", "PUT", "-d", "x"], "/", 405),
            ("DELETE", ["-X", "DELETE"], "/api/devices", 405),
            ("OPTIONS", ["-X", "OPTIONS"], "/", 405),
            ("a path outside", [], "/etc/passwd", 404),
            ("dot dot", ["--path-as-is"], "/../../etc/passwd", 404),
            ("dot dot inside", ["--path-as-is"], "/devices/../metrics", 404),
            ("an unknown parameter", [], "/devices?page=2", 400),
            ("a negative limit", [], "/api/devices?limit=-5", 400),
            ("a huge limit", [], "/devices?limit=99999999999999999999", 400),
            ("a word for a number", [], "/events?limit=ten", 400),
            ("an absurd query", [], "/devices?q=" + "a" * 5000, 400),
            ("a page past the end", [], "/devices?kv=zzzz&kd=zzzz", 404),
            ("events past the end", [], "/api/events?kt=2000-01-01&ki=1", 404),
            ("a bad time", [], "/events?from=yesterday", 400),
            ("no such device", [], "/device?d=nobody", 404),
            ("a parameter twice", [], "/devices?q=a&q=b", 400),
            ("a control byte", [], "/devices?q=a%01b", 400),
            ("a query past the request's bound", [], "/devices?q=" + "a" * 20000, None),
        ]
        for name, args, path, want in cases:
            with self.subTest(name):
                status, h, body = curl(self.base + path, *args)
                if want is None:
                    self.assertTrue(400 <= status < 500, "%d: %s" % (status, body[:200]))
                else:
                    self.assertEqual(status, want, body[:300])
                if status == 405:
                    self.assertEqual(h.get("allow"), "GET, HEAD")
        # A 1 MB header (curl refuses to send one): the library's 431 once its
        # bound is full, and the connection closed.
        with socket.create_connection(("127.0.0.1", self.r.web), timeout=10) as s:
            data = b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"b" * (1 << 20) + b"\r\n\r\n"
            try:
                s.sendall(data)
            except OSError:
                pass   # closed while sending: the answer is read all the same
            self.assertRegex(s.recv(200), rb"^HTTP/1\.1 431 ")
        # HEAD is a GET without the body (curl -I writes the head where the body would go).
        status, h, body = curl(self.base + "/devices", "-I")
        self.assertEqual(status, 200)
        self.assertNotIn("<html", body)
        self.assertTrue(body.startswith("HTTP/1.1 200"))
        # And the receiver lives on.
        self.assertIsNone(self.r.proc.popen.poll())

    def test_the_api_searches_pages_and_escapes_like_the_pages(self):
        status, _, body = curl(self.base + "/api/devices?q=host-1&limit=20&sort=hostname")
        self.assertEqual(status, 200)
        page = json.loads(body)
        names = [d["hostname"] for d in page["devices"]]
        self.assertEqual(names, ["host-%03d" % n for n in range(100, 120)])
        # The next link goes on where the page ended, by key.
        status, _, body = curl(self.base + page["next"])
        self.assertEqual(status, 200)
        self.assertEqual([d["hostname"] for d in json.loads(body)["devices"]][:3],
                         ["host-120", "host-121", "host-122"])
        # The hostile host name comes back as the JSON line wrote it.
        status, _, body = curl(self.base + "/api/device?d=" + mac_text(0).replace(":", "%3A"))
        device = json.loads(body)
        self.assertEqual(device["device"]["hostname"],
                         '<script>document.title=\\"pwned\\"</script><img src=x onerror=\\"document.title=1\\">\'\\"\\u0001')
        self.assertNotIn("<", body)
        self.assertEqual(device["events"][0]["kind"], "new device")
        # A device's row comes with what the identification made of it:
        # the desktop's address is Intel's in Debian's IEEE registry.
        status, _, body = curl(self.base + "/api/device?d=" +
                               inventory_stream.DESKTOP.replace(":", "%3A"))
        # (This receiver has no rules file: the package's is not installed.)
        row = json.loads(body)["device"]
        self.assertEqual((row["maker"], row["class"], row["class_detail"], row["class_evidence"]),
                         ("Intel Corporate", "unknown", "", "no rule matched; maker Intel Corporate"))
        status, _, page = curl(self.base + "/device?d=" + inventory_stream.DESKTOP.replace(":", "%3A"))
        self.assertEqual(status, 200)
        self.assertIn("<tr><th>Maker</th><td>Intel Corporate</td></tr>", page)
        self.assertIn("<tr><th>Why this class</th><td>no rule matched; maker Intel Corporate</td></tr>",
                      page)
        # Events by kind and time: the docs' stream's host name change.
        status, _, body = curl(self.base + "/api/events?kind=host%20name%20changed")
        events = json.loads(body)["events"]
        self.assertEqual([(e["device"], e["old"], e["new"]) for e in events],
                         [(inventory_stream.DESKTOP, "DESKTOP-4", "ws-finance-4")])
        # Fingerprints: the phones' fingerprint has two devices.
        status, _, body = curl(self.base + "/api/fingerprints?family=4&q=108%2C%20114")
        fps = json.loads(body)["fingerprints"]
        self.assertEqual([(f["fingerprint"], f["devices"]) for f in fps],
                         [(inventory_stream.fingerprint(inventory_stream.IOS), 2)])

    def test_a_search_lists_the_devices_holding_the_term_as_text_in_any_case(self):
        # Every device, and what the search is documented to do, told
        # against what the view answers.
        status, _, body = curl(self.base + "/api/devices?limit=500")
        self.assertEqual(status, 200)
        page = json.loads(body)
        self.assertIsNone(page["next"])
        devices = page["devices"]
        columns = ("device", "duid", "hostname", "fingerprint4", "fingerprint6", "vendor_class",
                   "agent", "vlan")

        def holding(term):
            return [d["device"] for d in devices
                    if any(term.lower() in (d[c] or "").lower() for c in columns)]
        # (what, term, whether some device holds it)
        cases = [
            ("a host name in upper case", "HOST-00", True),
            ("an address part in lower case", "00:16:3e:00:00:0", True),
            ("a fingerprint", "1, 3, 6, 15", True),
            ("a vendor class in lower case", "msft", True),
            ("an agent", "127.0.0", True),
            ("a backslash is itself (the hostile name's escapes)", "\\", True),
            ("a backslash before a quote", '\\"pwned', True),
            ("a percent sign is itself", "%", False),
            ("an underscore is itself", "_", False),
            ("a backslash before a pattern character", "\\%", False),
            ("a part no device holds", "no-such-part", False),
        ]
        for what, term, some in cases:
            with self.subTest(what):
                want = holding(term)
                self.assertEqual(bool(want), some, want)
                status, _, body = curl(self.base + "/api/devices?limit=500&q=" +
                                       urllib.parse.quote(term, safe=""))
                self.assertEqual(status, 200, body)
                self.assertEqual([d["device"] for d in json.loads(body)["devices"]], want)

    def test_metrics_are_the_textfile_series_and_pass_promtool(self):
        status, h, body = curl(self.base + "/metrics")
        self.assertEqual(status, 200)
        self.assertTrue(h["content-type"].startswith("text/plain; version=0.0.4"))
        for series in ('velm_receiver_reports_total{status="ok"}', "velm_receiver_devices ",
                       'velm_receiver_device_events_total{kind="new device"}',
                       "velm_receiver_inventory_behind 0"):
            self.assertIn(series, body)
        wait_until(lambda: re.search(r'velm_receiver_reports_total\{status="ok"\} %d\b' % (LIVE + 1),
                                     curl(self.base + "/metrics")[2]), 10, "the good reports counted")
        check = subprocess.run(["promtool", "check", "metrics"], input=body, capture_output=True,
                               text=True, timeout=30)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

    def test_clients_that_hold_every_connection_slow_no_report(self):
        # More clients than the view takes, each with half a request that
        # never ends: the view is full, and the reports go on as before.
        r = WebReceiver(self.dir, self.db)
        held = []
        try:
            for _ in range(80):
                try:
                    s = socket.create_connection(("127.0.0.1", r.web), timeout=5)
                    s.sendall(b"GET /devices HTTP/1.1\r\nHost: x\r\n")
                    held.append(s)
                except OSError:
                    break
            # The view takes no more from this address (16 at most).
            self.assertNotEqual(curl("http://127.0.0.1:%d/metrics" % r.web, "--max-time", "3")[0], 200)
            r.send([request(5000 + n, b"busy-%d" % n) for n in range(500)])
            wait_until(lambda: len(r.lines()) >= 500, 20, "the 500 lines")
            self.assertEqual(len(r.lines()), 500)
            for s in held:
                s.close()
            # Free again: the devices are there, read by the view.
            wait_until(lambda: curl("http://127.0.0.1:%d/api/devices?q=busy-499" % r.web)[0] == 200
                       and "busy-499" in curl("http://127.0.0.1:%d/api/devices?q=busy-499" % r.web)[2],
                       20, "the view to answer again")
        finally:
            for s in held:
                s.close()
            self.assertEqual(r.stop(), 0)

    # ---- passwords, TLS, addresses ----

    def test_a_password_file_asks_every_request_for_it(self):
        secret = os.path.join(self.dir, "web-password")
        with open(secret, "w") as f:
            f.write("operator:s3cret-pw\n")
        r = WebReceiver(self.dir, self.db, "-U", secret)
        try:
            base = "http://127.0.0.1:%d" % r.web
            for name, args, want in [("none", [], 401), ("a wrong one", ["-u", "operator:wrong"], 401),
                                     ("a wrong user", ["-u", "root:s3cret-pw"], 401),
                                     ("a longer one", ["-u", "operator:s3cret-pwx"], 401),
                                     ("the right one", ["-u", "operator:s3cret-pw"], 200)]:
                for path in ("/", "/api/devices", "/metrics"):
                    with self.subTest(name, path=path):
                        status, h, _ = curl(base + path, *args)
                        self.assertEqual(status, want)
                        if want == 401:
                            self.assertIn("Basic", h.get("www-authenticate", ""))
            # The password is in no line the receiver writes.
            self.assertFalse([l for l in r.proc.lines("err") if "s3cret" in l])
        finally:
            r.stop()

    def test_tls_from_a_certificate_and_key(self):
        cert, key = os.path.join(self.dir, "cert.pem"), os.path.join(self.dir, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", cert],
                       check=True, capture_output=True, timeout=60)
        r = WebReceiver(self.dir, self.db, "-C", cert, "-K", key)
        try:
            self.assertTrue(r.proc.wait_line(r"web view on https://127\.0\.0\.1:", 5, "err"))
            status, h, body = curl("https://127.0.0.1:%d/devices" % r.web, "--cacert", cert)
            self.assertEqual(status, 200)
            self.assertIn("host-001", body)
            # Plain HTTP to the TLS port gets no page.
            status, _, _ = curl("http://127.0.0.1:%d/devices" % r.web)
            self.assertNotEqual(status, 200)
        finally:
            r.stop()

    def test_another_address_than_loopback_needs_a_password_and_tls(self):
        secret = os.path.join(self.dir, "pw-off-loopback")
        with open(secret, "w") as f:
            f.write("operator:pw\n")
        cases = [
            ("no password", ["-W", "0.0.0.0:1"], "needs a password file (-U)"),
            ("no TLS", ["-W", "0.0.0.0:1", "-U", secret], "needs TLS (-C and -K)"),
            ("a certificate without its key", ["-W", "127.0.0.1:1", "-C", secret], "both a certificate"),
            ("-U without -W", ["-U", secret], "which -W turns on"),
            ("no port", ["-W", "127.0.0.1"], "invalid web view address"),
            ("an empty password file", ["-W", "127.0.0.1:%d" % free_port(socket.SOCK_STREAM),
                                        "-U", "/dev/null"], "is empty"),
        ]
        for name, args, said in cases:
            with self.subTest(name):
                out = subprocess.run([RECEIVER, "-l", "127.0.0.1:%d" % free_port(socket.SOCK_DGRAM),
                                      "-D", self.db] + args, capture_output=True, text=True, timeout=20)
                self.assertEqual(out.returncode, 255, out.stderr)
                self.assertIn(said, out.stderr)
                self.assertEqual(len(out.stderr.splitlines()), 1, out.stderr)

    # ---- the browser ----

    def browser(self):
        options = webdriver.ChromeOptions()
        options.binary_location = shutil.which("chromium")
        for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1400,1400",
                  "--no-first-run", "--disable-extensions", "--disable-background-networking",
                  "--user-data-dir=" + os.path.join(self.dir, "chromium")):
            options.add_argument(a)
        service = Service(executable_path=shutil.which("chromedriver"))
        driver = webdriver.Chrome(service=service, options=options)

        def end():
            driver.quit()
            # quit() ends the browser; chromedriver is ended by its pid if it stayed.
            if service.process and service.process.poll() is None:
                service.process.kill()
                service.process.wait(5)
        self.addCleanup(end)
        driver.set_page_load_timeout(20)
        return driver

    def shot(self, driver, name):
        if not self.shots:
            return
        folder = os.environ.get("VELM_WEB_SHOTS") or os.path.join(self.dir, "shots")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, name + ".png")
        driver.save_screenshot(path)
        with open(path, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

    def follow(self, driver, element, submit=False):
        """Clicks a link (or submits a form) and waits for the next page."""
        old = driver.find_element(By.TAG_NAME, "html")
        element.submit() if submit else element.click()

        def gone(_):
            # The old page's root is gone once the next page replaced it.
            # Chromium may answer a look at it made during the swap with an
            # inspector error instead of the stale element one: gone too.
            try:
                old.is_enabled()
                return False
            except StaleElementReferenceException:
                return True
            except WebDriverException as e:
                if "does not belong to the document" in str(e):
                    return True
                raise

        WebDriverWait(driver, 20).until(gone)

    def rows(self, driver):
        return driver.find_elements(By.CSS_SELECTOR, "table.devices tbody tr")

    def column(self, driver, n):
        return [r.find_elements(By.TAG_NAME, "td")[n].text for r in self.rows(driver)]

    def assert_no_alert(self, driver):
        with self.assertRaises(NoAlertPresentException):
            driver.switch_to.alert.text

    def test_a_person_browses_searches_sorts_pages_and_follows_links(self):
        d = self.browser()
        # The overview: the figures and the two plots with a bar a day and an hour.
        d.get(self.base + "/")
        self.assertEqual(d.find_element(By.CSS_SELECTOR, "#devices .value").text, str(LIVE + 1 + 6))
        self.assertEqual(d.find_element(By.CSS_SELECTOR, "#writer .value").text, "caught up")
        day_bars = d.find_elements(By.CSS_SELECTOR, "#plot-new-devices rect.bar")
        self.assertEqual(len(day_bars), 30)
        today = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d")
        by_day = {b.get_attribute("data-label"): int(b.get_attribute("data-value")) for b in day_bars}
        # The stream's new devices, by the day of their time; the live ones today.
        stream_days = {}
        status, _, body = curl(self.base + "/api/events?kind=new%20device&limit=500")
        for e in json.loads(body)["events"]:
            stream_days[e["time"][:10]] = stream_days.get(e["time"][:10], 0) + 1
        self.assertEqual({k: v for k, v in by_day.items() if v}, stream_days)
        self.assertGreaterEqual(by_day[today], LIVE + 1)
        hour_bars = d.find_elements(By.CSS_SELECTOR, "#plot-reports rect.bar")
        self.assertEqual(len(hour_bars), 48)
        self.assertEqual(sum(int(b.get_attribute("data-value")) for b in hour_bars), LIVE + 1)
        self.assertGreater(float(hour_bars[-1].get_attribute("height") or 0) +
                           float(hour_bars[-2].get_attribute("height") or 0), 0)
        self.shot(d, "overview")

        # The devices: 100 a page, by device; forward, forward, back.
        d.get(self.base + "/devices")
        self.assertEqual(len(self.rows(d)), 100)
        first_page = self.column(d, 0)
        self.assertEqual(first_page, sorted(first_page))
        self.shot(d, "devices")
        self.follow(d, d.find_element(By.CSS_SELECTOR, "a[rel=next]"))
        second_page = self.column(d, 0)
        self.assertEqual(len(second_page), 100)
        self.assertGreater(second_page[0], first_page[-1])
        self.follow(d, d.find_element(By.CSS_SELECTOR, "a[rel=next]"))
        third_page = self.column(d, 0)
        self.assertEqual(len(third_page), LIVE + 1 + 6 - 200)
        self.assertEqual(d.find_elements(By.CSS_SELECTOR, "a[rel=next]"), [])
        self.follow(d, d.find_element(By.CSS_SELECTOR, "a[rel=prev]"))
        self.assertEqual(self.column(d, 0), second_page)
        self.follow(d, d.find_element(By.CSS_SELECTOR, "a[rel=prev]"))
        self.assertEqual(self.column(d, 0), first_page)
        self.assertEqual(d.find_elements(By.CSS_SELECTOR, "a[rel=prev]"), [])

        # Sorting by a column's heading, then the other way round.
        self.follow(d, d.find_element(By.LINK_TEXT, "Reports"))
        self.follow(d, d.find_element(By.PARTIAL_LINK_TEXT, "Reports"))
        reports = [int(x) for x in self.column(d, 10)]
        self.assertEqual(reports, sorted(reports, reverse=True))
        self.assertEqual(reports[0], 4)   # the dual-stack desktop: two reports a family
        self.follow(d, d.find_element(By.LINK_TEXT, "Last seen"))
        seen = self.column(d, 9)
        self.assertEqual(seen, sorted(seen))
        self.assertRegex(seen[0], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")

        # A search from the form.
        d.get(self.base + "/devices")
        box = d.find_element(By.NAME, "q")
        box.send_keys("iphone")
        self.follow(d, box, submit=True)
        self.assertEqual(sorted(self.column(d, 2)), ["Bobs-iPhone", "Carols-iPhone"])

        # The hostile host name: text, nothing run.
        d.get(self.base + "/devices?q=pwned")
        self.assertEqual(len(self.rows(d)), 1)
        cell = self.column(d, 2)[0]
        self.assertTrue(cell.startswith('<script>document.title=\\"pwned\\"</script><img src=x'), cell)
        self.assertEqual(d.title, "Devices - VELM inventory")
        self.assert_no_alert(d)
        self.assertEqual(d.find_elements(By.CSS_SELECTOR, "main img, main script"), [])

        # Following a device's link: its row, fingerprints, places, events.
        d.get(self.base + "/devices?q=" + inventory_stream.LAPTOP)
        self.follow(d, d.find_element(By.LINK_TEXT, inventory_stream.LAPTOP))
        self.assertEqual(d.title, "Device %s - VELM inventory" % inventory_stream.LAPTOP)
        fps = [r.text for r in d.find_elements(By.CSS_SELECTOR, "table.fingerprints tbody tr")]
        self.assertEqual(len(fps), 2)
        self.assertIn(inventory_stream.fingerprint(inventory_stream.MACOS_NEW), fps[0])  # newest first
        kinds = [r.find_elements(By.TAG_NAME, "td")[1].text
                 for r in d.find_elements(By.CSS_SELECTOR, "table.events tbody tr")]
        self.assertEqual(kinds, ["fingerprint changed", "new device"])
        self.shot(d, "device")

        # Its fingerprint's link, then the agent's.
        self.follow(d, d.find_element(By.LINK_TEXT, inventory_stream.fingerprint(inventory_stream.MACOS_NEW)))
        self.assertIn(inventory_stream.LAPTOP, d.find_element(By.CSS_SELECTOR, "table.devices").text)
        d.get(self.base + "/device?d=" + inventory_stream.CAROLS_PHONE)
        self.follow(d, d.find_elements(By.CSS_SELECTOR, "table.record a.agent")[0])
        agents = set(self.column(d, 6))
        self.assertEqual(agents, {inventory_stream.AGENT_B})

        # Events by kind, and the fingerprints.
        d.get(self.base + "/events?kind=host+name+changed")
        self.assertEqual(len(d.find_elements(By.CSS_SELECTOR, "table.events tbody tr")), 1)
        # The events form with a kind chosen and its times left blank.
        d.get(self.base + "/events")
        self.shot(d, "events")
        d.find_element(By.CSS_SELECTOR, "select[name=kind] option[value='']")
        for option in d.find_elements(By.CSS_SELECTOR, "select[name=kind] option"):
            if option.text == "fingerprint changed":
                option.click()
        self.follow(d, d.find_element(By.NAME, "from"), submit=True)
        rows = d.find_elements(By.CSS_SELECTOR, "table.events tbody tr")
        self.assertEqual([r.find_elements(By.TAG_NAME, "td")[2].text for r in rows],
                         [inventory_stream.LAPTOP])
        d.get(self.base + "/fingerprints")
        families = {r.find_elements(By.TAG_NAME, "td")[0].text
                    for r in d.find_elements(By.CSS_SELECTOR, "table.fingerprints tbody tr")}
        self.assertEqual(families, {"DHCPv4", "DHCPv6"})
        self.shot(d, "fingerprints")
        self.assert_no_alert(d)


@unittest.skipUnless(pgserver.available(), "skipped 'needs postgresql-15'")
class WebPostgreSQL(Web):
    """Every page, the JSON and the refusals the same on a PostgreSQL
    inventory of the test's own server (the view's own connection, in
    read-only transactions)."""
    shots = False

    @classmethod
    def make_target(cls):
        cls.pg = pgserver.PostgreSQL()
        return cls.pg.uri()

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            if getattr(cls, "pg", None):
                cls.pg.close()

    def test_the_view_reads_through_a_connection_of_its_own(self):
        # Beside the writer's: one more session, named for the view.
        rows = self.pg.psql("SELECT count(*) FROM pg_stat_activity"
                            " WHERE application_name = 'velm-report-receiver web view'")
        self.assertEqual(rows, [["1"]])


if __name__ == "__main__":
    unittest.main(verbosity=2)
