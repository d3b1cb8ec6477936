"""Headless Chromium through Debian's chromium-driver and python3-selenium (run with /usr/bin/python3).

Every browser gets a fresh profile directory, removed with it; it talks to loopback only.
"""

import os
import shutil
import tempfile
import time
import unittest

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

from harness import Daemon, wait_until

CHROMEDRIVER = "/usr/bin/chromedriver"
CHROMIUM = "/usr/bin/chromium"


class Browser:
    def __init__(self, width=1400, height=1000):
        self.profile = tempfile.mkdtemp(prefix="talvor-chromium-")
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--user-data-dir=" + self.profile,
                     # containers often give /dev/shm only 64 MB, too little for a renderer
                     "--disable-dev-shm-usage",
                     "--window-size=%d,%d" % (width, height)):
            options.add_argument(flag)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")  # Chromium refuses to run its sandbox as root
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        try:
            self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        except Exception:
            shutil.rmtree(self.profile, ignore_errors=True)
            raise
        self.driver.set_page_load_timeout(30)
        self.driver.set_script_timeout(30)

    def close(self):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)

    def open(self, url, timeout=20):
        """Loads URL and waits until the page has read every board; returns the seconds taken."""
        started = time.monotonic()
        self.driver.get(url)
        self.wait(lambda: self.js("return document.body.dataset.loaded === 'true'"),
                  timeout=timeout, what="the page to load its boards")
        return time.monotonic() - started

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def wait(self, predicate, timeout=10.0, interval=0.05, what="condition"):
        return wait_until(predicate, timeout=timeout, interval=interval, what=what)

    def console_errors(self):
        return [entry for entry in self.driver.get_log("browser") if entry["level"] == "SEVERE"]


class DaemonPageCase(unittest.TestCase):
    """One daemon with the class's ELEMENTS (its thermal model frozen, so readings stay where a
    test puts them) and one browser of BROWSER_SIZE for every test of the class."""

    ELEMENTS = ""
    BROWSER_SIZE = {}

    @classmethod
    def setUpClass(cls):
        cls.daemon = Daemon(elements=cls.ELEMENTS).start()
        try:
            cls.daemon.set("simulator/thermal", 0)
            cls.browser = Browser(**cls.BROWSER_SIZE)
        except Exception:
            cls.daemon.close()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            cls.browser.close()
        finally:
            cls.daemon.close()
