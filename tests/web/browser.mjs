// Drives the settings page in real Chromium (playwright-core from tests/node). Started by
// browser_itest.cpp, which runs the server and checks what the page changed afterwards.
//
//   node browser.mjs flow  <page URL> <pairing code> <service URL> <artifact dir>
//   node browser.mjs looks <page URL> <artifact dir>
//
// Prints one line per step; exits 1 with the reason on the first failure.
import { createRequire } from 'node:module';
import { mkdirSync } from 'node:fs';

const require = createRequire(new URL('../node/package.json', import.meta.url));
const { chromium } = require('playwright-core');

const [mode, ...args] = process.argv.slice(2);

function check(cond, what) {
  if (!cond) throw new Error(what);
  console.log('ok: ' + what);
}

async function launch() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--no-first-run', '--headless',
      // A name of another site that resolves to this computer, as in DNS rebinding.
      '--host-resolver-rules=MAP rebind.test 127.0.0.1',
    ],
  });
}

async function message(page) {
  const box = page.locator('[role=status]');
  return (await box.count()) ? (await box.textContent()) : null;
}

// Reloads until `pred` holds (the coordinator acts on nudges a moment after the redirect).
async function reloadUntil(page, pred, what) {
  for (let i = 0; i < 50; i++) {
    if (await pred()) return check(true, what);
    await page.waitForTimeout(200);
    await page.reload();
  }
  check(false, what);
}

async function shoot(page, dir, name) {
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.screenshot({ path: `${dir}/${name}-${scheme}.png`, fullPage: true });
  }
  await page.emulateMedia({ colorScheme: 'light' });
  console.log(`shot: ${name}`);
}

function watchProblems(page, problems) {
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push({ text: m.text(), url: m.location().url || '' });
  });
  page.on('pageerror', (e) => problems.push({ text: String(e), url: '' }));
}

// The problems left once the failed loads of addresses refused on purpose are set aside: the
// browser logs each such 403 as an error, at some moment after the answer has arrived.
function unexpected(problems, refused = []) {
  return problems
    .filter((p) => !(p.text.includes('status of 403') && refused.some((u) => p.url.startsWith(u))))
    .map((p) => p.text);
}

async function flow(base, code, service, dir) {
  const browser = await launch();
  const problems = [];
  try {
    const context = await browser.newContext({ colorScheme: 'light', viewport: { width: 800, height: 900 } });
    const page = await context.newPage();
    watchProblems(page, problems);
    const port = new URL(base).port;

    let res = await page.goto(base);
    check(res.status() === 200, 'the page loads at 127.0.0.1');
    check((await page.title()) === 'Belvane', 'title is Belvane');
    check((await message(page)) === null, 'no message box without a message');
    check(await page.locator('form[action="/pair"] input[name=code]').isVisible(), 'pairing form shown');
    await shoot(page, dir, 'not-paired');

    res = await page.goto(`http://localhost:${port}/`);
    check(res.status() === 200, 'the page loads at localhost');
    res = await page.goto(`http://rebind.test:${port}/`);
    check(res.status() === 403, 'the page refuses another name for this computer');
    check((await page.textContent('body')).includes('Only this computer can change the comms bridge.'),
      'the refusal says why');

    await page.goto(base);
    await page.click('summary');
    const address = page.locator('input[name=quoril]');
    await address.fill(service + '/some/path/');
    await Promise.all([page.waitForURL(/\?msg=/), page.locator('form[action="/quoril"] button').click()]);
    check((await message(page)) === 'Saved.', 'the service address is saved');
    check(new URL(page.url()).search === '?msg=Saved.', 'the redirect carries ?msg=Saved.');
    await page.click('summary');
    check((await address.inputValue()) === service, 'the stored address is scheme and host only');

    const codeField = page.locator('input[name=code]');
    const before = page.url();
    await page.locator('form[action="/pair"] button').click();
    await page.waitForTimeout(300);
    check(page.url() === before && (await message(page)) === 'Saved.', 'an empty code is not submitted');
    check(await codeField.evaluate((e) => e.matches(':invalid')), 'the empty code field is invalid');
    await codeField.pressSequentially('ABCDEFGHIJKLMNOPQRST');
    check((await codeField.inputValue()).length === 12, 'the code field takes at most 12 characters');
    await codeField.fill('');
    await codeField.pressSequentially('999999');
    await Promise.all([page.waitForURL(/\?msg=/), page.locator('form[action="/pair"] button').click()]);
    check((await message(page)) === 'That pairing code is not valid.', 'a wrong code is refused: ' + (await message(page)));
    check(await codeField.isVisible(), 'still not paired');

    await codeField.pressSequentially(code);
    await Promise.all([page.waitForURL(/\?msg=/), page.locator('form[action="/pair"] button').click()]);
    check((await message(page)) === 'Paired.', 'pairing through the form says Paired.');
    const pairedLine = page.locator('p', { hasText: 'Paired with' });
    const church = await pairedLine.locator('b').textContent();
    check(church === 'St. Mark\'s <Chapel> & "Hall"', 'the church name is shown as text: ' + church);
    check((await pairedLine.locator('chapel').count()) === 0, 'the church name adds no markup');
    check(await page.locator('form[action="/unpair"] button').isVisible(), 'the unpair button is shown');

    await reloadUntil(page, async () => (await page.locator('li').count()) === 1, 'the planned feed is listed');
    const feed = await page.locator('li').textContent();
    check(feed === 'Pulpit <mic> & "Band": live', 'the feed row is its label and live: ' + feed);

    const options = await page.locator('select[name=device] option').allTextContents();
    check(options.join('|') === 'Choose…|Dante Virtual Soundcard|MacBook Pro Microphone',
      'the inputs are those ffmpeg lists: ' + options.join('|'));
    await page.selectOption('select[name=device]', 'Dante Virtual Soundcard');
    await Promise.all([page.waitForURL(/\?msg=/), page.locator('form[action="/device"] button').click()]);
    check((await message(page)) === 'Saved.', 'the input choice is saved');
    check((await page.locator('select[name=device]').inputValue()) === 'Dante Virtual Soundcard',
      'the chosen input is selected');
    await reloadUntil(page, async () => (await page.textContent('body')).includes('64 channels.'),
      'the chosen input\'s channels are counted');
    await page.goto(base + '?msg=Saved.');
    await shoot(page, dir, 'paired');

    // Another site's page posting to the bridge, as a browser sends it.
    const attacker = await context.newPage();
    await attacker.route('http://attacker.test/**', (route) => route.fulfill({
      contentType: 'text/html',
      body: `<form method="post" action="${base}unpair"><button>Win a prize</button></form>` +
            `<form method="post" action="${base}quoril"><input name="quoril" value="https://evil.example"><button id="q">Q</button></form>`,
    }));
    await attacker.goto('http://attacker.test/');
    let [posted] = await Promise.all([
      attacker.waitForResponse((r) => r.url() === base + 'unpair'),
      attacker.click('text=Win a prize'),
    ]);
    check(posted.status() === 403, 'a cross-site unpair is refused');
    check((await posted.text()) === 'Only this computer can change the comms bridge.\n', 'with the refusal text');
    await attacker.goto('http://attacker.test/');
    [posted] = await Promise.all([
      attacker.waitForResponse((r) => r.url() === base + 'quoril'),
      attacker.click('#q'),
    ]);
    check(posted.status() === 403, 'a cross-site address change is refused');
    res = await attacker.goto(base + 'status.json');
    const status = await res.json();
    check(status.paired === true && status.quoril === service, 'the bridge is still paired to the same service');
    check(res.headers()['content-type'] === 'application/json', 'status.json is application/json');
    await attacker.close();

    await page.goto(base);
    await Promise.all([page.waitForURL(/\?msg=/), page.locator('form[action="/unpair"] button').click()]);
    check((await message(page)) === 'This computer is no longer the church\'s comms bridge.', 'unpairing says so');
    check(await page.locator('input[name=code]').isVisible(), 'the pairing form is back');
    await reloadUntil(page, async () => (await page.locator('li').count()) === 0 &&
      (await page.textContent('body')).includes('No feeds right now.'), 'the feeds stop after unpairing');
    await shoot(page, dir, 'unpaired');
    const left = unexpected(problems, [`http://rebind.test:${port}/`]);
    check(left.length === 0, 'no console errors or policy violations: ' + left.join('; '));
  } finally {
    await browser.close();
  }
}

// Computed styles of the page in both colour schemes, against the roles and measures.
async function looks(base, dir) {
  const browser = await launch();
  const problems = [];
  try {
    const context = await browser.newContext({ viewport: { width: 800, height: 900 } });
    const page = await context.newPage();
    watchProblems(page, problems);
    await page.goto(base + '?msg=Saved.');
    await page.click('summary');
    const roles = {
      light: { ink: 'rgb(31, 41, 55)', muted: 'rgb(107, 114, 128)', rule: 'rgb(229, 231, 235)',
        bg: 'rgb(249, 250, 251)', card: 'rgb(255, 255, 255)', accent: 'rgb(37, 99, 235)' },
      dark: { ink: 'rgb(243, 244, 246)', muted: 'rgb(156, 163, 175)', rule: 'rgb(55, 65, 81)',
        bg: 'rgb(17, 24, 39)', card: 'rgb(31, 41, 55)', accent: 'rgb(96, 165, 250)' },
    };
    const green = 'rgb(22, 163, 74)';
    const red = 'rgb(220, 38, 38)';
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      const c = roles[scheme];
      const style = (sel, props) => page.locator(sel).first().evaluate((e, ps) => {
        const s = getComputedStyle(e);
        return Object.fromEntries(ps.map((p) => [p, s.getPropertyValue(p)]));
      }, props);
      const expect = async (sel, want) => {
        const got = await style(sel, Object.keys(want));
        for (const [k, v] of Object.entries(want)) {
          check(got[k] === v, `${scheme}: ${sel} ${k} is ${v} (got ${got[k]})`);
        }
      };
      await expect('body', { 'background-color': c.bg, color: c.ink, 'font-size': '15px',
        'line-height': '22.5px', 'margin-top': '0px', 'margin-left': '0px' });
      check((await style('body', ['font-family']))['font-family'].includes('"Segoe UI", sans-serif'), 'system font stack');
      await expect('main', { 'max-width': '640px', 'padding-top': '24px', 'padding-bottom': '24px',
        'padding-left': '16px', 'padding-right': '16px' });
      await expect('h1', { 'font-size': '22px', 'margin-bottom': '4px' });
      await expect('section', { 'background-color': c.card, 'border-top-width': '1px',
        'border-top-color': c.rule, 'border-top-style': 'solid', 'border-top-left-radius': '10px',
        'padding-top': '16px', 'padding-left': '16px', 'margin-top': '16px', 'margin-bottom': '16px' });
      await expect('h2', { 'font-size': '16px', 'margin-bottom': '8px' });
      await expect('section p', { 'margin-top': '6px', 'margin-bottom': '6px' });
      await expect('.muted', { color: c.muted, 'font-size': '13px' });
      await expect('summary', { color: c.muted });
      await expect('.good', { color: green });
      await expect('.bad', { color: red });
      await expect('form[action="/device"] button', { 'background-color': c.accent,
        color: 'rgb(255, 255, 255)', 'padding-top': '6px', 'padding-left': '14px',
        'border-top-width': '0px', 'border-top-left-radius': '6px', cursor: 'pointer', 'font-size': '15px' });
      await expect('button.plain', { 'background-color': 'rgba(0, 0, 0, 0)', color: c.ink,
        'border-top-width': '1px', 'border-top-color': c.rule });
      await expect('select', { 'background-color': c.card, color: c.ink, 'padding-top': '6px',
        'padding-left': '8px', 'border-top-width': '1px', 'border-top-color': c.rule,
        'border-top-left-radius': '6px', 'font-size': '15px' });
      await expect('input[name=quoril]', { 'background-color': c.card, color: c.ink,
        'padding-top': '6px', 'padding-left': '8px', 'border-top-color': c.rule });
      await expect('[role=status]', { 'background-color': c.card, 'border-top-color': c.accent,
        'border-top-width': '1px', 'border-top-left-radius': '6px', 'padding-top': '8px', 'padding-left': '12px' });
      await expect('ul', { 'padding-left': '18px', 'margin-top': '4px', 'margin-bottom': '4px' });
    }
    await page.emulateMedia({ colorScheme: 'light' });
    await page.goto(base);
    await page.click('summary');
    await shoot(page, dir, 'mixed');
    const left = unexpected(problems);
    check(left.length === 0, 'no console errors or policy violations: ' + left.join('; '));
  } finally {
    await browser.close();
  }
}

try {
  if (mode === 'flow') {
    mkdirSync(args[3], { recursive: true });
    await flow(args[0], args[1], args[2], args[3]);
  } else if (mode === 'looks') {
    mkdirSync(args[1], { recursive: true });
    await looks(args[0], args[1]);
  } else {
    throw new Error('usage: browser.mjs flow|looks ...');
  }
} catch (e) {
  console.log('FAILED: ' + (e && e.message ? e.message : e));
  process.exit(1);
}
