#!/usr/bin/python3
"""Drives the connections page in headless Chromium through Selenium: opens
the start file (which exchanges the token for the session cookie), lists,
creates, edits and deletes connections with the DOM checked after each step,
signs in through the OAuth flow, and then loads a page of another loopback
origin that must fail to read or change the connections. Screenshots go to
the folder given. Exit status 0 when all held, 1 on a failed check, 77 when
the browser cannot start."""
import argparse
import os
import sys

try:
    from selenium import webdriver
    from selenium.common.exceptions import WebDriverException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select, WebDriverWait
except ImportError as error:  # python3-selenium is missing
    print("selenium is not available: %s" % error)
    sys.exit(77)

WAIT = 20  # seconds: a bound against a hang, not a pause


def rows(driver):
    """(id, name, server) of every listed row, read in one go (the list is
    redrawn whole after each change)."""
    return driver.execute_script(
        "return Array.from(document.querySelectorAll('#drives tr')).map((r) => "
        "[r.dataset.id, r.querySelector('.c-name').textContent, r.querySelector('.c-host').textContent]);")


def names(driver):
    return [row[1] for row in rows(driver)]


def click(driver, drive_id, action):
    driver.find_element(By.CSS_SELECTOR, '#drives tr[data-id="%s"] .%s' % (drive_id, action)).click()


def fill(driver, values):
    for key, value in values.items():
        element = driver.find_element(By.ID, "f-" + key)
        if element.tag_name == "select":
            Select(element).select_by_visible_text(value)
        else:
            element.clear()
            element.send_keys(value)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--start-file", required=True)
    parser.add_argument("--foreign-page", required=True)
    parser.add_argument("--shots", required=True)
    args = parser.parse_args()
    os.makedirs(args.shots, exist_ok=True)

    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1100,900", "--no-first-run", "--disable-extensions"]:
        options.add_argument(argument)
    try:
        driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    except WebDriverException as error:
        print("chromium cannot start: %s" % error.msg)
        return 77
    wait = WebDriverWait(driver, WAIT)
    step = [0]

    def shot(name):
        step[0] += 1
        driver.save_screenshot(os.path.join(args.shots, "%02d-%s.png" % (step[0], name)))

    def check(condition, what):
        if not condition:
            shot("failed")
            raise AssertionError(what)

    try:
        # The start file posts the token; the page lands with its cookie.
        driver.get("file://" + args.start_file)
        wait.until(lambda d: d.current_url.endswith("/drives"))
        wait.until(lambda d: "version" in d.find_element(By.ID, "about").text)
        check(names(driver) == ["Existing"], "the list shows the stored connection: %s" % names(driver))
        origin = driver.current_url[: -len("/drives")]
        shot("listed")

        # Create.
        fill(driver, {"name": "Photos", "type": "s3", "host": "s3.example", "username": "alice", "password": "pw-1"})
        driver.find_element(By.ID, "save").click()
        wait.until(lambda d: "Photos" in names(d))
        check(names(driver) == ["Existing", "Photos"], "created: %s" % names(driver))
        photos = [row for row in rows(driver) if row[1] == "Photos"][0]
        check(photos[2] == "s3.example", "the new row shows its server")
        check(len(photos[0]) == 10, "the new row has its id")
        shot("created")

        # Edit.
        click(driver, photos[0], "edit")
        check(driver.find_element(By.ID, "f-name").get_attribute("value") == "Photos", "the editor holds the row")
        fill(driver, {"name": "Holiday Photos"})
        driver.find_element(By.ID, "save").click()
        wait.until(lambda d: "Holiday Photos" in names(d))
        check(names(driver) == ["Existing", "Holiday Photos"], "edited: %s" % names(driver))
        shot("edited")

        # Delete the first one.
        click(driver, rows(driver)[0][0], "delete")
        wait.until(lambda d: names(d) == ["Holiday Photos"])
        shot("deleted")

        # OAuth sign-in: the window goes to the authorize address, comes back
        # to /oauth, and the page exchanges the code through the relay.
        main_window = driver.current_window_handle
        fill(driver, {"type": "gdrive"})
        driver.find_element(By.ID, "signin").click()
        wait.until(lambda d: d.find_element(By.ID, "token").text.startswith("Signed in: "))
        check("access" in driver.find_element(By.ID, "token").text, "the token is in the page")
        driver.switch_to.window(main_window)
        shot("signed-in")

        # A page of another loopback origin, with the session cookie in the
        # browser, can neither read nor change the connections.
        driver.get(args.foreign_page + "#" + origin)
        wait.until(lambda d: d.find_element(By.ID, "done").text == "done")
        results = {element.get_attribute("id"): element.text
                   for element in driver.find_elements(By.CSS_SELECTOR, "#results p")}
        shot("foreign-origin")
        for name, text in results.items():
            check(text.startswith("blocked"), "%s from another origin: %s" % (name, text))
        check(len(results) >= 3, "every foreign attempt reported: %s" % results)
        print("browser checks passed; screenshots in %s" % args.shots)
        return 0
    except AssertionError as error:
        print("browser check failed: %s" % error)
        return 1
    finally:
        driver.quit()


if __name__ == "__main__":
    sys.exit(main())
