// ghosting-host --serve, as a person uses it: a live session started on a
// free port, its printed address opened in headless chromium (playwright-
// core), parts clicked in the 3D view and the operations applied with the
// page's buttons. What the three.js scene then holds is checked against the
// session's own state and against the same commands run as a script with
// --json; two pages on one session follow each other; requests that a
// reviewer would refuse are refused and change nothing; and stopping the
// session tears the scene down with nothing left alive.
//
// Run by CTest (node --test) with GHOSTING_HOST and GHOSTING_HOST_NODE_MODULES.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

const required = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run this through ctest`);
  return value;
};
const host = required('GHOSTING_HOST');
const require = createRequire(path.join(required('GHOSTING_HOST_NODE_MODULES'), 'index.js'));
const { chromium } = require('playwright-core');

function chromiumPath() {
  if (process.env.KEPMRL_CHROMIUM) return process.env.KEPMRL_CHROMIUM;
  for (const dir of (process.env.PATH || '').split(':'))
    for (const name of ['chromium', 'chromium-browser'])
      if (dir && fs.existsSync(path.join(dir, name))) return path.join(dir, name);
  throw new Error('chromium is not installed: scripts/install-deps installs Debian\'s');
}

let browser;
before(async () => {
  browser = await chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: ['--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--disable-background-networking',
      '--disable-component-update'],
  });
});
const sessions = [];
after(async () => {
  await browser?.close();
  for (const child of sessions) if (child.exitCode === null) child.kill('SIGKILL');  // a failed test's
});

// A session on a free port: its address as printed, and how it ended.
async function serve(args = [], address = '0') {
  const child = spawn(host, ['--serve', address, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  sessions.push(child);
  let out = '', err = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { err += d; });
  const ended = new Promise((done) => child.on('exit', (code, signal) => done({ code, signal, out, err })));
  const url = await new Promise((done, fail) => {
    const timer = setTimeout(() => fail(new Error('no address printed: ' + out + err)), 60000);
    const look = () => {
      const found = /^live session: open (http:\/\/\S+) \(Ctrl-C stops it\)$/m.exec(out);
      if (found) { clearTimeout(timer); done(found[1]); } else setTimeout(look, 50);
    };
    look();
    child.on('exit', () => fail(new Error('the session ended before it served: ' + out + err)));
  });
  const at = new URL(url);
  return { child, url, origin: at.origin, port: at.port, token: at.searchParams.get('token'),
    ended: async () => { const end = await ended; return { ...end, out, err }; } };
}

// One HTTP request as any client can make it, Host and Origin included.
function request(session, { method = 'GET', path: at = '/api/state', headers = {}, body } = {}) {
  return new Promise((done, fail) => {
    const length = body === undefined ? {} : { 'Content-Length': Buffer.byteLength(body) };
    const req = http.request({ host: '127.0.0.1', port: session.port, method, path: at, agent: false,
      headers: { 'X-Ghosting-Token': session.token, ...length, ...headers } }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => {
        let json = null;
        try { json = JSON.parse(text); } catch { /* the page is HTML */ }
        done({ status: res.statusCode, headers: res.headers, text, json });
      });
    });
    req.on('error', fail);
    if (body !== undefined) req.write(body);
    req.end();
  });
}
const command = (session, text) => request(session, { method: 'POST', path: '/api/command', body: JSON.stringify({ command: text }) });
const sessionState = async (session) => (await request(session, { path: '/api/state?since=-1' })).json;

// The page of the session; any request that leaves its origin fails the test.
async function open(session) {
  const context = await browser.newContext({ viewport: { width: 1400, height: 850 } });
  const problems = [];
  await context.route('**/*', (route) => {
    if (new URL(route.request().url()).origin === session.origin) return route.continue();
    problems.push('request: ' + route.request().url());
    return route.abort();
  });
  const page = await context.newPage();
  page.on('console', (message) => { if (message.type() === 'error') problems.push('console: ' + message.text()); });
  page.on('pageerror', (error) => problems.push('page error: ' + error.message));
  await page.goto(session.url);
  await page.waitForFunction(() => window.__scene && window.__scene.ready && window.__live);
  assert.equal(await page.evaluate(() => window.__scene.webgl), 'webgl2');
  return { page, context, problems };
}

// The state shown once the page has caught up with `version`.
async function shownAt(page, version) {
  await page.waitForFunction((v) => window.__live.version() >= v && !window.__live.busy(), version, { timeout: 10000 });
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
}

// Every part as the three.js scene draws it, unhighlighted.
async function drawn(page) {
  await page.mouse.move(1, 1);
  const selection = await page.evaluate(() => window.__viewer.selection());
  await page.evaluate(() => window.__viewer.setSelection([]));
  const parts = await page.evaluate(() => window.__scene.parts());
  await page.evaluate((rows) => window.__viewer.setSelection(rows), selection);
  return new Map(parts.map((p) => [p.name, { drawn: p.drawn, pickable: p.pickable }]));
}

// A look as the page draws it: [opacity, pick, colour, render map, shown].
const asDrawn = (look) => ({ drawn: look[4] === 1 && look[0] > 0 ? { colour: look[2], opacity: look[0] } : null,
  pickable: look[1] === 1 });
const rowAsDrawn = (row) => ({ drawn: row.shown && row.opacity > 0 ? { colour: row.colour, opacity: row.opacity } : null,
  pickable: row.pickable });

// The scene, the session and the script agree on every part.
function expectSame(scene, nodes, looks, table, when) {
  const parts = table.rows.filter((row) => row.kind === 'part');
  assert.equal(scene.size, parts.length, when);
  for (const row of parts) {
    const at = nodes.findIndex((n) => n.name === row.name);
    assert.deepEqual(asDrawn(looks[at]), rowAsDrawn(row), `${when}: ${row.name}, the session against the script`);
    assert.deepEqual(scene.get(row.name), rowAsDrawn(row), `${when}: ${row.name}, the page against the script`);
  }
}

// The tables of a script run with --each: before, then after each command.
function script(commands) {
  const run = JSON.parse(execFileSync(host, ['--render-map', '--json', '--each', ...commands], { encoding: 'utf8' }));
  return [run.before, ...run.commands.map((c) => c.table)];
}

// A part that a click at its centre lands on.
async function clickablePart(page, avoid = []) {
  for (const part of await page.evaluate(() => window.__scene.parts())) {
    if (!part.drawn || !part.pickable || avoid.includes(part.name)) continue;
    await page.mouse.move(part.x, part.y);
    if (await page.evaluate(() => window.__scene.hovered()) === part.name) return part;
  }
  assert.fail('no part can be clicked');
}

describe('a live session', () => {
  test('a working round in the page: the scene, the session and a script agree, and undo goes back exactly', async () => {
    const session = await serve(['--render-map']);
    const { page, context, problems } = await open(session);
    const nodes = await page.evaluate(() => window.__viewer.nodes);
    const start = await drawn(page);

    // Click a part, ghost all but it with the button.
    const kept = await clickablePart(page);
    await page.mouse.click(kept.x, kept.y);
    const keptRow = nodes.findIndex((n) => n.name === kept.name);
    assert.deepEqual(await page.evaluate(() => window.__viewer.selection()), [keptRow]);
    await page.click('#live-all-but');
    await shownAt(page, 1);
    // The kept part is still there to click: the render map draws it as its own.
    const other = await clickablePart(page, [kept.name]).catch(() => null);
    assert.equal(other, null, 'after ghost all but one part, only that part can be picked');
    await page.mouse.click(kept.x, kept.y);
    assert.deepEqual(await page.evaluate(() => window.__viewer.selection()), [keptRow]);

    // Another part, through the tree, ghosted in blue with a key.
    const tinted = nodes.findIndex((n, i) => n.kind === 'part' && i !== keptRow);
    await page.locator(`#rows tr[data-row="${tinted}"]`).click();
    await page.selectOption('#live-colour', 'blue');
    await page.keyboard.press('c');
    await shownAt(page, 2);
    // Undo that one, then all.
    await page.click('#live-unghost');
    await shownAt(page, 3);
    await page.click('#live-unghost-all');
    await shownAt(page, 4);

    const root = nodes[0].name;
    const commands = [`ghost-all-except ${root} ${kept.name} nopick`, `ghost-color blue ${nodes[tinted].name}`,
      `unghost ${nodes[tinted].name}`, 'unghost-all'];
    const history = (await sessionState(session)).history;
    assert.deepEqual(history.map((h) => [h.command, h.status]), commands.map((c) => [c, 'S_OK']));
    const tables = script(commands);
    // Each state the page received, shown again, against the session's and the script's.
    const answers = await page.evaluate(() => window.__live.answers());
    assert.equal(answers.length, 4);
    for (let i = 0; i <= 4; ++i) {
      await page.evaluate((s) => window.__viewer.showState(s), i);
      const looks = i === 0 ? (await page.evaluate(() => JSON.parse(document.getElementById('ghosting-data').textContent).states[0].looks))
        : answers[i - 1].answer.state.looks;
      expectSame(await drawn(page), nodes, looks, tables[i], i === 0 ? 'before' : 'after ' + commands[i - 1]);
    }
    assert.notDeepEqual(await (async () => { await page.evaluate(() => window.__viewer.showState(1)); return drawn(page); })(), start);
    await page.evaluate(() => window.__viewer.showState(4));
    assert.deepEqual(await drawn(page), start, 'undo all goes back to the start exactly');
    assert.equal(answers[0].answer.changed.length > 0, true);
    assert.ok(answers[0].answer.trace.some((line) => line.includes('PushType')), 'the answer carries the host calls');
    assert.deepEqual(answers[3].answer.state.looks, (await sessionState(session)).state.looks);

    // Stopped from the page: the run's report, nothing alive, exit 0. (A
    // poll under way may then find nobody: no fault of the page's.)
    const seen = [...problems];
    await page.click('#live-stop');
    const end = await session.ended();
    assert.equal(end.code, 0, end.err);
    assert.match(end.out, /still alive: nothing\n$/);
    await page.waitForFunction(() => window.__live.ended());
    assert.deepEqual(seen, []);
    await context.close();
  });

  test('two pages on one session see each other\'s changes within a second', async () => {
    const session = await serve(['--render-map']);
    const a = await open(session), b = await open(session);
    const nodes = await a.page.evaluate(() => window.__viewer.nodes);
    const part = nodes.findIndex((n) => n.kind === 'part');
    await a.page.evaluate((r) => window.__viewer.setSelection([r]), part);
    await a.page.click('#live-ghost');
    const seen = Date.now();
    await b.page.waitForFunction(() => window.__live.version() >= 1, null, { timeout: 1000 });
    assert.ok(Date.now() - seen <= 1000);
    await shownAt(a.page, 1);
    await shownAt(b.page, 1);
    assert.deepEqual(await drawn(b.page), await drawn(a.page));
    assert.equal((await drawn(b.page)).get(nodes[part].name).drawn.opacity, 25);
    await b.page.keyboard.press('Shift+U');
    await a.page.waitForFunction(() => window.__live.version() >= 2, null, { timeout: 1000 });
    await shownAt(a.page, 2);
    assert.deepEqual(await drawn(a.page), await drawn(b.page));
    assert.equal((await drawn(a.page)).get(nodes[part].name).drawn.opacity, 100);
    // SIGTERM stops it as the page's stop does; the pages' polls then find
    // nobody (the browser says so on the console, which is no fault).
    const problems = [...a.problems, ...b.problems];
    session.child.kill('SIGTERM');
    const end = await session.ended();
    assert.equal(end.code, 0, end.err);
    assert.match(end.out, /still alive: nothing\n/);
    await b.page.waitForFunction(() => window.__live.ended(), null, { timeout: 5000 });
    assert.deepEqual(problems, []);
    await a.context.close();
    await b.context.close();
  });

  test('requests a reviewer would refuse are refused, with the command line\'s message, and change nothing', async () => {
    const session = await serve(['--render-map']);
    assert.equal((await command(session, 'ghost bolt_1')).status, 200);
    const before = await sessionState(session);
    const big = JSON.stringify({ command: 'ghost ' + 'x'.repeat(100 * 1024) });
    const cases = [
      ['no token', { headers: { 'X-Ghosting-Token': '' } }, 403],
      ['a wrong token', { headers: { 'X-Ghosting-Token': session.token.replace(/.$/, (c) => (c === '0' ? '1' : '0')) } }, 403],
      ['the page without its token', { path: '/' }, 403],
      ['a foreign Host', { headers: { Host: `attacker.example:${session.port}` } }, 403],
      ['a foreign Origin', { headers: { Origin: 'http://attacker.example' } }, 403],
      ['an Origin on another port', { headers: { Origin: 'http://127.0.0.1:1' } }, 403],
      ['a path that is not served', { path: '/../../etc/passwd' }, 404],
      ['a file', { path: '/viewer.js' }, 404],
      ['another method', { method: 'DELETE', path: '/api/command' }, 405],
      ['a command by GET', { path: '/api/command' }, 405],
      ['malformed JSON', { method: 'POST', path: '/api/command', body: '{"command": ' }, 400],
      ['no command', { method: 'POST', path: '/api/command', body: '{"text": "ghost bolt_2"}' }, 400],
      ['an oversized body', { method: 'POST', path: '/api/command', body: big }, 413],
    ];
    for (const [what, req, status] of cases) {
      const [method, at] = [req.method || 'GET', req.path || '/api/state'];
      const answer = await request(session, { ...req, method, path: at,
        body: req.body ?? (method === 'POST' ? '{"command": "ghost bolt_2"}' : undefined) });
      assert.equal(answer.status, status, what);
      assert.ok(answer.json && typeof answer.json.error === 'string', `${what}: a one-line reason`);
    }
    // A bad command gets the command line's own message for it.
    for (const text of ['gost bolt_2', 'ghost no_such_part', 'ghost-color purple bolt_2', 'set-opacity 101 bolt_2', 'unghost-all now']) {
      const answer = await command(session, text);
      assert.equal(answer.status, 400, text);
      const line = spawnSync(host, [text], { encoding: 'utf8' });
      assert.equal(line.status, 2);
      const said = /^ghosting-host: command 1: (.*)$/m.exec(line.stderr)[1];
      assert.equal(answer.json.error.replace(/^request \d+: /, ''), said, text);
    }
    const now = await sessionState(session);
    assert.equal(now.version, before.version, 'nothing was applied');
    assert.deepEqual(now.state.looks, before.state.looks);
    // A call that fails is no bad request: applied, and its status named.
    const failed = await command(session, 'ghost @null bolt_2');
    assert.equal(failed.status, 200);
    assert.equal(failed.json.status, 'E_FAIL');
    assert.deepEqual(failed.json.calls.map((c) => c.name), ['E_FAIL', 'S_OK']);
    assert.equal((await command(session, 'unghost bolt_2')).json.status, 'S_OK');
    // A client that connects and says nothing is dropped after the time-out,
    // and the session goes on meanwhile.
    const { Socket } = await import('node:net');
    const silent = new Socket();
    const dropped = new Promise((done) => silent.on('close', () => done(Date.now())));
    const since = Date.now();
    silent.connect(Number(session.port), '127.0.0.1');
    assert.equal((await command(session, 'unghost bolt_1')).status, 200);
    const waited = (await dropped) - since;
    assert.ok(waited < 15000, `a silent client held on for ${waited} ms`);
    assert.equal((await request(session, { method: 'POST', path: '/api/stop', body: '{}' })).status, 200);
    const end = await session.ended();
    assert.equal(end.code, 0, end.err);
    assert.match(end.out, /still alive: nothing\n/);
  });

  test('a burst of connections at once is served whole, one command at a time', async () => {
    const session = await serve(['--render-map']);
    const parts = ['bolt_1', 'bolt_2', 'bolt_3', 'bolt_4'];
    // 300 connections opened together, each one command: they wait in the
    // bounded queues (and the listen backlog), none is lost.
    const answers = await Promise.all(Array.from({ length: 300 }, (_, i) =>
      command(session, `${i % 8 < 4 ? 'ghost' : 'unghost'} ${parts[i % 4]}`)));
    const served = answers.filter((a) => a.status === 200);
    assert.deepEqual(answers.filter((a) => a.status !== 200 && a.status !== 503), [], 'only answers, or busy');
    assert.ok(served.length > 0);
    assert.deepEqual(served.map((a) => a.json.version).sort((x, y) => x - y), served.map((_, i) => i + 1),
      'each applied once, one after the other');
    // The session is whole: undone, it is the start again.
    assert.equal((await command(session, 'unghost-all')).json.status, 'S_OK');
    const page = (await request(session, { path: '/?token=' + session.token })).text;
    const start = JSON.parse(/<script type="application\/json" id="ghosting-data">(.*?)<\/script>/s.exec(page)[1]).states[0];
    assert.deepEqual((await sessionState(session)).state.looks, start.looks);
    assert.equal((await request(session, { method: 'POST', path: '/api/stop', body: '{}' })).status, 200);
    assert.equal((await session.ended()).code, 0);
  });

  test('an exception that escapes the plug-in is answered plainly, the session goes on, and its end reports it', async () => {
    const session = await serve(['--render-map', '--fault', 'SetVisProperties:1:throw']);
    const threw = await command(session, 'ghost bolt_1');
    assert.equal(threw.status, 200);
    assert.equal(threw.json.status, 'exception');
    assert.ok(threw.json.exception.length > 0);
    const next = await command(session, 'ghost bolt_2');
    assert.equal(next.json.status, 'S_OK');
    assert.deepEqual(next.json.changed.map((c) => [c.name, c.look[0]]), [['bolt_2', 25]]);
    assert.deepEqual((await sessionState(session)).history.map((h) => h.status), ['exception', 'S_OK']);
    assert.equal((await request(session, { method: 'POST', path: '/api/stop', body: '{}' })).status, 200);
    const end = await session.ended();
    // As a run that met the same exception ends.
    const run = spawnSync(host, ['--render-map', '--fault', 'SetVisProperties:1:throw', 'ghost bolt_1'], { encoding: 'utf8' });
    assert.equal(end.code, run.status);
    assert.equal(end.code, 3);
    assert.match(end.err, /an exception escaped the plug-in in 'ghost bolt_1': /);
    assert.match(end.out, /exit status 3\n$/);
    assert.match(end.out, /still alive: nothing\n/);
  });

  test('an address that is not loopback says what it exposes; a bad one changes nothing', async () => {
    const bad = spawnSync(host, ['--serve', 'example.com:80'], { encoding: 'utf8' });
    assert.equal(bad.status, 2);
    assert.match(bad.stderr, /^ghosting-host: --serve: 'example.com' is not an IP address/);
    assert.equal(bad.stdout, '');
    const session = await serve([], '0.0.0.0:0');
    const taken = spawnSync(host, ['--serve', session.port], { encoding: 'utf8' });
    assert.equal(taken.status, 2);
    assert.equal(taken.stderr, `ghosting-host: --serve: cannot listen on 127.0.0.1:${session.port}: Address already in use\n`);
    assert.equal(taken.stdout, '', 'nothing loaded, nothing said');
    const end = (session.child.kill('SIGINT'), await session.ended());
    assert.match(end.err, /warning: serving on 0\.0\.0\.0:\d+ exposes the live session/);
    assert.equal(end.code, 0);
  });
});
