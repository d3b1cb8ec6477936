"""The rack page says what is wrong at first sight: a board powered off by the damage protection
and a critical alarm, in headless Chromium on the real daemon. Leaves its screenshots (PNG,
1400 x 900) in the build tree's screenshots/ directory."""

import os
import socket
import struct
import unittest

from browser import DaemonPageCase
from harness import BIN_DIR

ELEMENTS = ('<monitor><frequency>1</frequency></monitor>'
            '<damage_protection><frequency>1</frequency></damage_protection>'
            '<temperature_control enabled="false"/>')
SCREENSHOTS = os.path.join(os.path.dirname(BIN_DIR), "screenshots")
WAIT = 15  # one pass of a second, the event, the page's batch; loaded machines take longer


class PageShowsWhatIsWrong(DaemonPageCase):
    ELEMENTS = ELEMENTS
    BROWSER_SIZE = {"width": 1400, "height": 900}

    def js(self, script, *args):
        return self.browser.js(script, *args)

    def board(self, name):
        return self.js(
            "const d = document.querySelector('details[data-board=' + arguments[0] + ']');"
            "const badge = d.querySelector('.board-state');"
            "return {state: d.dataset.state, text: badge.textContent,"
            " colour: getComputedStyle(badge).backgroundColor,"
            " red: getComputedStyle(document.querySelector('.legend-bands .band-non-recoverable'))"
            ".backgroundColor}", name)

    def size_viewport(self, width, height):
        """The window sized so that its viewport, what a screenshot shows, is WIDTH x HEIGHT."""
        driver = self.browser.driver
        driver.set_window_size(width, height)
        inner = self.js("return [window.innerWidth, window.innerHeight]")
        driver.set_window_size(2 * width - inner[0], 2 * height - inner[1])

    def screenshot(self, name):
        path = os.path.join(SCREENSHOTS, name)
        self.browser.driver.save_screenshot(path)
        with open(path, "rb") as f:
            self.assertEqual(struct.unpack(">II", f.read(24)[16:24]), (1400, 900), name)

    def alarm_rows(self):
        return self.js(
            "return [...document.querySelectorAll('#events tr[data-kind=alarm][data-state=open]')]"
            ".map(r => ({what: r.cells[2].textContent, bottom: r.getBoundingClientRect().bottom}))")

    def test_board_off_and_critical_alarm_show_above_the_fold_and_after_a_reload(self):
        os.makedirs(SCREENSHOTS, exist_ok=True)
        self.size_viewport(1400, 900)
        self.browser.open("http://127.0.0.1:%d/" % self.daemon.port)
        self.assertEqual(self.browser.driver.title, "Rack " + socket.gethostname())
        self.assertEqual(self.board("proc2")["state"], "up")
        self.assertEqual(self.js("return document.body.dataset.rackState"), "ok")

        self.daemon.set("simulator/boards/proc2/sensors/ID_1/value", 95)  # above HNR: off
        self.daemon.set("simulator/boards/proc1/sensors/ID_2/value", 85)  # between HC and HNR
        self.browser.wait(lambda: self.board("proc2")["state"] == "off", timeout=WAIT,
                          what="proc2 marked off")
        self.browser.wait(lambda: any("proc1 ID_2" in r["what"] for r in self.alarm_rows()),
                          timeout=WAIT, what="the critical alarm of proc1 ID_2")
        self.browser.wait(lambda: "1 board off" in self.js("return document.getElementById('rack-badge').textContent"),
                          timeout=WAIT, what="the rack state naming the board off")
        self.screenshot("rack-board-off-critical-alarm.png")
        self.js("document.querySelector('details[data-board=proc2]').scrollIntoView()")
        self.screenshot("rack-boards-proc2-off.png")
        self.js("window.scrollTo(0, 0)")

        for reloaded in (False, True):
            if reloaded:
                self.browser.open("http://127.0.0.1:%d/" % self.daemon.port)
                self.browser.wait(lambda: self.alarm_rows(), timeout=WAIT, what="the alarm again")
                # The last actions are read once the boards are.
                self.browser.wait(lambda: self.board("proc2")["text"].startswith("OFF: powered"),
                                  timeout=WAIT, what="proc2's reason again")
                self.screenshot("rack-after-reload.png")
            off = self.board("proc2")
            self.assertEqual(off["state"], "off", reloaded)
            self.assertTrue(off["text"].startswith("OFF: powered off by the damage protection, ID_1 read 95"),
                            off["text"])
            self.assertEqual(off["colour"], off["red"])
            rack = self.js("return [document.getElementById('rack-badge').textContent,"
                           " document.body.dataset.rackState]")
            # The monitor may also have read the HNR before the power-down: that alarm is worse.
            self.assertRegex(rack[0], r"worst (critical|non-recoverable)")
            self.assertIn("1 board off", rack[0])
            self.assertEqual(rack[1], "failing")
            height = self.js("return window.innerHeight")
            for row in self.alarm_rows():
                self.assertLessEqual(row["bottom"], height, "alarm below the fold: %s" % row)
            actions = self.js("return [...document.querySelectorAll('#events tr[data-kind=action]')]"
                              ".map(r => r.dataset.event)")
            self.assertEqual(actions.count("power_down"), 1, actions)

    def test_nothing_is_cut_off_at_1280_pixels(self):
        self.size_viewport(1280, 900)
        self.browser.open("http://127.0.0.1:%d/" % self.daemon.port)
        clipped = self.js(
            "return [...document.querySelectorAll('section')]"
            ".filter(s => s.scrollWidth > s.clientWidth).map(s => s.id)")
        self.assertEqual(clipped, [])
        self.assertLessEqual(self.js("return document.documentElement.scrollWidth"),
                             self.js("return window.innerWidth"))


if __name__ == "__main__":
    unittest.main()
