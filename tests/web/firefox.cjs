// Firefox ESR for the browser tests (web_test.py), driven through its own
// WebDriver BiDi by puppeteer-core, pinned in package.json beside this file
// (Debian has no geckodriver). web_test.py starts this with node and sends
// one command a line as JSON, {"cmd": ..., ...}; each answer is one line,
// {"ok": true, "value": ...} or {"ok": false, "error": "..."}.
//   launch {width, height, profile}   headless, a fresh profile of the test's
//   goto {url}  reload  eval {script, args} (a function body, as Selenium's)
//   key {how: "down"|"up"|"press", key}  click {x, y} (CSS pixels)
//   screenshot (PNG, base64)  errors (the console's errors since the start)
//   close
"use strict";
const readline = require("readline");
const puppeteer = require("puppeteer-core");

let browser, page;
const errors = [];

const commands = {
  async launch({width, height, profile}) {
    browser = await puppeteer.launch({
      browser: "firefox",
      executablePath: "/usr/bin/firefox-esr",
      headless: true,
      userDataDir: profile,
      defaultViewport: {width, height},
      args: [`--width=${width}`, `--height=${height}`],
    });
    page = (await browser.pages())[0] || await browser.newPage();
    page.on("console", (m) => m.type() === "error" && errors.push(m.text()));
    page.on("pageerror", (e) => errors.push(String(e.message || e)));
    return (await browser.version());
  },
  async goto({url}) {
    await page.goto(url, {waitUntil: "load"});
  },
  async reload() {
    await page.reload({waitUntil: "load"});
  },
  // Through BiDi's script.callFunction itself: puppeteer's evaluate would
  // give the page a user activation with every call, and so let its sound
  // start without a key.
  async eval({script, args}) {
    const realm = page.mainFrame().mainRealm().realm;
    const answer = await realm.callFunction(
      "(body, list) => Promise.resolve(new Function(body).apply(null, JSON.parse(list)))" +
        ".then((v) => JSON.stringify(v === undefined ? null : v))",
      true, {
        arguments: [{type: "string", value: script}, {type: "string", value: JSON.stringify(args || [])}],
        resultOwnership: "none",
        userActivation: false,
      });
    if (answer.type === "exception") throw new Error(answer.exceptionDetails.text);
    return JSON.parse(answer.result.value);
  },
  async key({how, key}) {
    await page.keyboard[how](key);
  },
  async click({x, y}) {
    await page.mouse.click(x, y);
  },
  async screenshot() {
    return page.screenshot({encoding: "base64"});
  },
  async errors() {
    return errors;
  },
  async close() {
    if (browser) await browser.close();
    browser = null;
  },
};

const lines = readline.createInterface({input: process.stdin});
let queue = Promise.resolve();
lines.on("line", (line) => {
  queue = queue.then(async () => {
    let answer;
    try {
      const {cmd, ...args} = JSON.parse(line);
      if (!commands[cmd]) throw new Error(`unknown command ${cmd}`);
      const value = await commands[cmd](args);
      answer = {ok: true, value: value === undefined ? null : value};
    } catch (e) {
      answer = {ok: false, error: String(e && e.stack || e)};
    }
    process.stdout.write(JSON.stringify(answer) + "\n");
  });
});
lines.on("close", () => queue.then(() => commands.close()).then(() => process.exit(0)));
