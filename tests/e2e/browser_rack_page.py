"""The rack page of the real daemon in headless Chromium: boards, bands, alarms, fans, access rules."""

import http.client
import http.server
import json
import os
import tempfile
import threading
import time
import unittest

from browser import Browser, DaemonPageCase
from harness import Daemon, free_port, wait_until

MONITOR_PERIOD = 1
ELEMENTS = ('<temperature_control enabled="false"/><damage_protection enabled="false"/>'
            '<monitor><frequency>%d</frequency></monitor>' % MONITOR_PERIOD)
FAN_REGISTERS = (0x40, 0x48, 0x50, 0x58, 0x60, 0x68)
# One pass may just have begun when a reading is set: the next one reads it, then the event and
# the page's batch (0.1 s) follow.
ONE_PERIOD = MONITOR_PERIOD + 1.0


def fan_counts(daemon):
    return [daemon.value("simulator/boards/icb/fpga/%d" % address) for address in FAN_REGISTERS]


def temperature_sensor(daemon, board):
    """A temperature sensor of BOARD with HNC and HC, and its leaves."""
    for name in daemon.get("boards/%s/sensors" % board)["children"]:
        leaves = {c["name"]: c["value"] for c in
                  daemon.get("boards/%s/sensors/%s" % (board, name), depth=1)["children"]}
        if leaves["type"] == "TEMPERATURE" and None not in (leaves["hnc"], leaves["hc"]):
            return name, leaves
    raise AssertionError("no temperature sensor with HNC and HC on " + board)


class PageOnTheDefaultRack(DaemonPageCase):
    """One daemon on the default rack and one browser for every test of the class."""

    ELEMENTS = ELEMENTS

    def setUp(self):
        self.url = "http://127.0.0.1:%d/" % self.daemon.port
        self.browser.open(self.url)

    def alarms_of(self, board, sensor):
        return self.browser.js(
            "return [...document.querySelectorAll('#events tr[data-kind=alarm]')]"
            ".filter(r => r.cells[2].textContent.includes(arguments[0]))"
            ".map(r => ({state: r.dataset.state, since: r.cells[0].textContent,"
            " detail: r.cells[3].textContent}))", board + " " + sensor + " ")

    def test_page_loads_with_every_board_and_nothing_refused_by_its_policy(self):
        expected = self.daemon.get("boards")["children"]
        shown = self.browser.js(
            "return [...document.querySelectorAll('details.board')].map(d => d.dataset.board)")
        self.assertEqual(sorted(shown), sorted(expected))
        rows = self.browser.js(
            "return document.querySelectorAll('details[data-board=proc1] tr.sensor').length")
        self.assertEqual(rows, len(self.daemon.get("boards/proc1/sensors")["children"]))
        workers = self.browser.js(
            "return [...document.querySelectorAll('#workers tbody tr')].map(r => r.cells[0].textContent)")
        self.assertIn("monitor", workers)
        # A violation of the Content-Security-Policy or a script error shows in the console.
        self.assertEqual(self.browser.console_errors(), [])

    def test_reading_above_hnc_turns_non_critical_and_is_one_alarm_until_it_returns(self):
        board = "proc1"
        sensor, leaves = temperature_sensor(self.daemon, board)
        row = "details[data-board=%s] tr[data-sensor=%s]" % (board, sensor)
        steer = "simulator/boards/%s/sensors/%s/value" % (board, sensor)
        colour = ("return [getComputedStyle(document.querySelector(arguments[0])).backgroundColor,"
                  " getComputedStyle(document.querySelector('.legend-bands .band-' + arguments[1]))"
                  ".backgroundColor]")

        started = time.monotonic()
        self.daemon.set(steer, (leaves["hnc"] + leaves["hc"]) / 2)
        self.browser.wait(lambda: len(set(self.browser.js(colour, row, "non-critical"))) == 1,
                          timeout=ONE_PERIOD, what="the non-critical colour on " + sensor)
        self.browser.wait(lambda: self.alarms_of(board, sensor),
                          timeout=max(0.1, ONE_PERIOD - (time.monotonic() - started)),
                          what="the alarm of " + sensor)

        time.sleep(3 * MONITOR_PERIOD)  # the limit notification repeats every pass
        alarms = self.alarms_of(board, sensor)
        self.assertEqual(len(alarms), 1, alarms)
        self.assertEqual(alarms[0]["state"], "open")
        self.assertIn("HNC", alarms[0]["detail"])

        self.daemon.set(steer, leaves["nom"])
        self.browser.wait(lambda: self.alarms_of(board, sensor)[0]["state"] == "closed",
                          timeout=ONE_PERIOD, what="the alarm to close")
        self.assertEqual(len(self.alarms_of(board, sensor)), 1)
        self.assertEqual(len(set(self.browser.js(colour, row, "normal"))), 1)

    def test_board_going_down_and_back_shows_in_health_and_as_two_actions(self):
        steer = "simulator/boards/proc3/reachable"
        self.addCleanup(self.daemon.set, steer, 1)
        reasons = ("return [...document.querySelectorAll('#health-reasons li')]"
                   ".map(li => li.textContent)")
        self.daemon.set(steer, 0)
        # Other reasons may stand beside it (this rack's fans run at full speed, its temperature
        # control being off).
        self.browser.wait(lambda: any("proc3" in reason for reason in self.browser.js(reasons)),
                          timeout=ONE_PERIOD + 2, what="the health report naming proc3")
        self.assertEqual(self.browser.js(
            "return document.getElementById('health-status').textContent"), "degraded")
        self.daemon.set(steer, 1)
        self.browser.wait(lambda: self.browser.js(
            "return [...document.querySelectorAll('#events tr[data-kind=action]')]"
            ".map(r => r.dataset.event).filter(e => e.startsWith('board_')).join(',')")
            == "board_up,board_down",
            timeout=ONE_PERIOD + 2, what="the board's down and up entries")
        self.browser.wait(lambda: not any("proc3" in r for r in self.browser.js(reasons)),
                          timeout=ONE_PERIOD + 2, what="proc3 gone from the health report")

    def test_fans_set_from_the_page_reach_the_six_reference_registers(self):
        field = self.browser.driver.find_element("id", "fans-input")
        field.clear()
        field.send_keys("2500")
        self.browser.driver.find_element("id", "fans-set").click()
        self.browser.wait(lambda: self.browser.js(
            "return document.getElementById('fans-message').dataset.result") == "ok",
            what="the page to report the fans set")
        self.assertEqual(fan_counts(self.daemon), [774] * 6)  # 1935483 / 2500 RPM

    def test_write_from_a_page_of_another_origin_is_refused(self):
        self.daemon.set("fans", 3000)
        before = fan_counts(self.daemon)
        # The server's own check, with the Origin a browser would send from another site.
        status, body = self.daemon.request(
            "PUT", "/api/v1/nodes/fans", body={"value": 6000},
            headers={"Origin": "http://127.0.0.1:%d" % free_port()}, source="127.0.0.1")
        self.assertEqual(status, 403, body)
        # And in the browser: a page of another origin that tries the same write.
        other = OtherSite(self.daemon.port)
        try:
            self.browser.driver.get(other.url)
            outcome = self.browser.wait(lambda: self.browser.js("return window.outcome"),
                                        what="the other site's write to end")
        finally:
            other.close()
        self.assertNotEqual(outcome, "written", outcome)
        self.assertEqual(fan_counts(self.daemon), before)


class OtherSite:
    """A page of another origin (another port) that tries to set the fans of the daemon."""

    def __init__(self, daemon_port):
        page = ("<!DOCTYPE html><script>fetch('http://127.0.0.1:%d/api/v1/nodes/fans', {method: 'PUT',"
                " headers: {'Content-Type': 'application/json'}, body: '{\"value\": 6000}'})"
                ".then(r => { window.outcome = r.ok ? 'written' : 'status ' + r.status; })"
                ".catch(e => { window.outcome = 'refused: ' + e; });</script>" % daemon_port).encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(timeout=5)


class PageFromAnUntrustedAddress(unittest.TestCase):
    """The browser's address is not trusted: its writes need the token.

    Connections to any 127/8 address leave from 127.0.0.1, so the trusted network is another
    loopback address, one the browser does not use."""

    TOKEN = "s3cret-page-token"

    def setUp(self):
        self.tokens = tempfile.TemporaryDirectory(prefix="talvor-token-")
        self.addCleanup(self.tokens.cleanup)
        token_file = os.path.join(self.tokens.name, "token")
        with open(os.open(token_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(self.TOKEN + "\n")
        registry = ('<registry listen="127.0.0.1" trusted="127.0.0.2/32" token-file="%s"/>'
                    % token_file)
        self.daemon = Daemon(elements=ELEMENTS, registry=registry)
        self.addCleanup(self.daemon.close)
        self.daemon.start()
        self.browser = Browser()
        self.addCleanup(self.browser.close)

    def test_page_asks_for_the_token_refuses_a_wrong_one_and_keeps_the_right_one_for_the_tab(self):
        browser = self.browser
        browser.open("http://127.0.0.1:%d/" % self.daemon.port)
        token_form = browser.driver.find_element("id", "token-form")
        self.assertFalse(token_form.is_displayed())

        field = browser.driver.find_element("id", "fans-input")
        field.clear()
        field.send_keys("2500")
        browser.driver.find_element("id", "fans-set").click()
        browser.wait(token_form.is_displayed, what="the page to ask for the token")

        browser.driver.find_element("id", "token-input").send_keys("wrong-token")
        browser.driver.find_element("css selector", "#token-form button[type=submit]").click()
        browser.wait(lambda: "refused" in browser.driver.find_element("id", "token-message").text,
                     what="the wrong token to be refused")
        self.assertTrue(token_form.is_displayed())
        self.assertIsNone(browser.js("return sessionStorage.getItem('talvor-token')"))
        self.assertNotIn(774, fan_counts(self.daemon))

        browser.driver.find_element("id", "token-input").send_keys(self.TOKEN)
        browser.driver.find_element("css selector", "#token-form button[type=submit]").click()
        browser.wait(lambda: browser.js(
            "return document.getElementById('fans-message').dataset.result") == "ok",
            what="the fans set with the token")
        self.assertEqual(fan_counts(self.daemon), [774] * 6)
        self.assertEqual(browser.js("return sessionStorage.getItem('talvor-token')"), self.TOKEN)
        self.assertEqual(browser.js("return localStorage.length"), 0)


if __name__ == "__main__":
    unittest.main()
