#!/usr/bin/env python3
"""Drives the operator's console in headless Chromium (Debian's chromium,
chromium-driver and python3-selenium): logs in, watches a running mapping's
traffic grow while this script, as the visitor, sends bytes to its public port,
kicks the mapping's client and sees it leave the list, disables the mapping and
sees it marked. Takes a screenshot of each page into --shots. Started by the
console's test program; exits 0 when every step was seen."""
import argparse
import os
import socket
import sys

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

DEADLINE = 20


# The page redraws its tables every two seconds: an element found just before a
# redraw is gone when it is used, so every look-up is tried again.
FLEETING = (NoSuchElementException, StaleElementReferenceException)


def click(wait, selector):
    def attempt(d):
        d.find_element(By.CSS_SELECTOR, selector).click()
        return True
    wait.until(attempt)


def step(text):
    print("[browser] " + text, flush=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--url", required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--password-file", required=True)
    p.add_argument("--visitor-port", type=int, required=True)
    p.add_argument("--mapping", required=True)
    p.add_argument("--account", required=True)
    p.add_argument("--shots", required=True)
    a = p.parse_args()
    with open(a.password_file) as f:
        password = f.read().strip()

    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                 "--window-size=1400,900", "--lang=zh-CN", "--no-proxy-server"):
        options.add_argument(flag)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    wait = WebDriverWait(driver, DEADLINE, ignored_exceptions=FLEETING)
    visitor = None
    try:
        driver.get(a.url + "/")
        wait.until(lambda d: d.find_element(By.ID, "login-form").is_displayed())
        driver.save_screenshot(os.path.join(a.shots, "console-login.png"))
        driver.find_element(By.ID, "login-name").send_keys(a.user)
        driver.find_element(By.ID, "login-password").send_keys(password)
        driver.find_element(By.ID, "login-button").click()
        wait.until(lambda d: d.find_element(By.ID, "app").is_displayed())
        step("logged in")

        row = "#mappings-table tr[data-id='%s']" % a.mapping
        driver.get(a.url + "/#mappings")
        wait.until(lambda d: "运行中" in d.find_element(By.CSS_SELECTOR, row).text)
        step("the mapping runs")
        cell = row + " td[data-col='in']"
        visitor = socket.create_connection(("127.0.0.1", a.visitor_port), timeout=DEADLINE)
        seen = wait.until(lambda d: d.find_element(By.CSS_SELECTOR, cell).text)
        for round_no in range(3):
            visitor.sendall(b"v" * (512 << 10))
            wait.until(lambda d: d.find_element(By.CSS_SELECTOR, cell).text != seen)
            now = wait.until(lambda d: d.find_element(By.CSS_SELECTOR, cell).text)
            step("traffic in grew from %s to %s" % (seen, now))
            seen = now
        driver.save_screenshot(os.path.join(a.shots, "console-mappings.png"))

        driver.get(a.url + "/#overview")
        wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#graph-hour rect")) > 0)
        driver.save_screenshot(os.path.join(a.shots, "console-overview.png"))
        driver.get(a.url + "/#nodes")
        wait.until(lambda d: "在线" in d.find_element(By.ID, "nodes-table").text)
        driver.save_screenshot(os.path.join(a.shots, "console-nodes.png"))
        driver.get(a.url + "/#accounts")
        wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#plans-table tbody tr")) > 0)
        driver.save_screenshot(os.path.join(a.shots, "console-accounts.png"))

        client = "#clients-table tr[data-account='%s']" % a.account
        driver.get(a.url + "/#clients")
        wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, client))
        driver.save_screenshot(os.path.join(a.shots, "console-clients.png"))
        click(wait, client + " button[data-act='offline']")
        wait.until(lambda d: not d.find_elements(By.CSS_SELECTOR, client))
        step("the client was kicked and left the list")

        driver.get(a.url + "/#mappings")
        wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, row + " button[data-act='disable']"))
        click(wait, row + " button[data-act='disable']")
        wait.until(lambda d: "已停用" in d.find_element(By.CSS_SELECTOR, row).text)
        step("the mapping is disabled")
        return 0
    except Exception as e:  # the test prints this and fails
        step("failed: %r" % (e,))
        driver.save_screenshot(os.path.join(a.shots, "console-failure.png"))
        return 1
    finally:
        if visitor:
            visitor.close()
        driver.quit()


if __name__ == "__main__":
    sys.exit(main())
