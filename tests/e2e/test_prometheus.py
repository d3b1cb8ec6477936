"""A real Prometheus scrapes the real daemon on the simulated rack, with the shipped alert rules;
promtool checks both scrapes (readings, thresholds) and the rules; every metric the rules and the
dashboard name is exported.
"""

import gzip
import json
import os
import re
import subprocess
import unittest

from harness import SOURCE_DIR, DaemonTestCase, wait_until
from monitoring import RULES, Prometheus, tool

RULES_TEST = os.path.join(SOURCE_DIR, "tests", "e2e", "prometheus", "talvor-rules-test.yml")
DASHBOARD = os.path.join(SOURCE_DIR, "etc", "grafana", "talvor-overview.json")
HISTOGRAM_SUFFIXES = ("_bucket", "_sum", "_count")


def named_metrics(expr):
    """The talvor_ metric names EXPR selects, a regular expression's alternatives spelt out
    (talvor_sensor_(volts|watts) names talvor_sensor_volts and talvor_sensor_watts)."""
    names = set()
    for prefix, alternatives in re.findall(r"\b(talvor_[a-z0-9_]*)\(([a-z0-9_|]+)\)", expr):
        names.update(prefix + a for a in alternatives.split("|"))
    expr = re.sub(r"\btalvor_[a-z0-9_]*\([a-z0-9_|]+\)", "", expr)
    names.update(re.findall(r"\btalvor_[a-z0-9_]+", expr))
    return names


def exported_families(scrape):
    """Family name -> type, from the TYPE lines of a scrape."""
    return dict(re.findall(r"^# TYPE (\S+) (\S+)$", scrape, re.M))


def is_exported(name, families):
    if name in families:
        return True
    for suffix in HISTOGRAM_SUFFIXES:
        base = name[: -len(suffix)]
        if name.endswith(suffix) and families.get(base) == "histogram":
            return True
    return False


class PrometheusScrapesTheDaemon(DaemonTestCase):
    ELEMENTS = ('<monitor><frequency>1</frequency></monitor>'
                '<damage_protection><frequency>1</frequency></damage_protection>')

    def setUp(self):
        self.daemon = self.start_daemon()
        self.daemon.set("simulator/thermal", 0)  # readings hold still to be compared
        self.prometheus = Prometheus(["127.0.0.1:%d" % self.daemon.port])
        self.addCleanup(self.prometheus.close)

    def scrape(self):
        status, body = self.daemon.request("GET", "/metrics")
        self.assertEqual(status, 200)
        return body.decode()

    def test_scrape_values_and_the_hnc_alert(self):
        wait_until(lambda: [r for r in self.prometheus.query('up{job="talvor"}') if r["value"][1] == "1"],
                   timeout=20, what="up == 1")

        sensor = 'talvor_sensor_temperature_celsius{board="proc1",sensor="2"}'
        registry = self.daemon.value("boards/proc1/sensors/ID_2/value")
        wait_until(lambda: [r for r in self.prometheus.query(sensor) if float(r["value"][1]) == registry],
                   timeout=10, what="%s == %s (the registry's value)" % (sensor, registry))

        hnc = self.daemon.value("boards/proc1/sensors/ID_2/hnc")
        hc = self.daemon.value("boards/proc1/sensors/ID_2/hc")
        self.daemon.set("simulator/boards/proc1/sensors/ID_2/value", (hnc + hc) / 2)
        firing = ('ALERTS{alertstate="firing",alertname="TalvorSensorAboveHighNonCritical",'
                  'board="proc1",sensor="2"}')
        wait_until(lambda: self.prometheus.query(firing), timeout=20, what=firing)
        self.assertEqual(self.prometheus.query('ALERTS{alertname="TalvorSensorAboveHighCritical"}'), [])

    def test_promtool_accepts_both_scrapes_the_rules_and_their_tests(self):
        wait_until(lambda: "talvor_sensor_volts{" in self.scrape(), what="sensor samples")
        self.assertEqual(self.daemon.request("GET", "/no/such/route")[0], 404)
        scrape = self.scrape()
        self.assertIn('talvor_http_requests_total{route="none",status="404"} 1\n', scrape)
        self.assertRegex(scrape, r'talvor_http_requests_total\{route="/metrics",status="200"\} [1-9]')
        promtool = tool("promtool")
        status, thresholds = self.daemon.request("GET", "/metrics/thresholds")
        self.assertEqual(status, 200)
        self.assertIn('talvor_sensor_threshold_volts{board="icb",sensor="5",name="12V main",level="lc"} 11.04\n',
                      thresholds.decode())
        for text in (self.scrape(), thresholds.decode()):
            checked = subprocess.run([promtool, "check", "metrics"], input=text,
                                     capture_output=True, text=True, timeout=30)
            self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
            self.assertEqual(checked.stdout + checked.stderr, "")  # no lint remarks either
        for args in (["check", "rules", RULES], ["test", "rules", RULES_TEST]):
            done = subprocess.run([promtool] + args, capture_output=True, text=True, timeout=30,
                                  cwd=os.path.dirname(RULES_TEST))
            self.assertEqual(done.returncode, 0, " ".join(args) + ":\n" + done.stdout + done.stderr)

    def test_a_scrape_that_asks_for_gzip_gets_the_same_families_compressed(self):
        wait_until(lambda: "talvor_sensor_volts{" in self.scrape(), what="sensor samples")
        status, body = self.daemon.request("GET", "/metrics", headers={"Accept-Encoding": "gzip"})
        self.assertEqual(status, 200)
        text = gzip.decompress(body).decode()
        self.assertEqual(exported_families(text), exported_families(self.scrape()))
        self.assertLess(len(body) * 4, len(text))

    def test_every_metric_of_the_rules_and_the_dashboard_is_exported(self):
        wait_until(lambda: "talvor_sensor_volts{" in self.scrape(), what="sensor samples")
        status, thresholds = self.daemon.request("GET", "/metrics/thresholds")
        families = exported_families(self.scrape() + thresholds.decode())
        with open(RULES) as f:
            rules = f.read()
        with open(DASHBOARD) as f:
            dashboard = json.load(f)
        exprs = [rule for rule in re.findall(r"^\s*expr: (.*)$", rules, re.M)]
        exprs += [t["expr"] for panel in dashboard["panels"] for t in panel["targets"]]
        exprs += [v["definition"] for v in dashboard["templating"]["list"] if "definition" in v]
        named = {name for expr in exprs for name in named_metrics(expr)}
        self.assertGreater(len(named), 10)
        # The watchdog's gauge is there only under a service manager's watchdog.
        missing = sorted(name for name in named - {"talvor_watchdog_fed"}
                         if not is_exported(name, families))
        self.assertEqual(missing, [], "named in the rules or the dashboard, not exported")


if __name__ == "__main__":
    unittest.main()
