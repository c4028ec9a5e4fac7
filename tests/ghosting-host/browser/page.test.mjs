// ghosting-host's interactive page (--html) in headless chromium, driven by
// playwright-core, and its glTF file (--gltf) through the Khronos validator.
// Every request the page makes is routed here and fails the test; the
// page's scene, read through its read-only hook window.__scene, must hold
// each part in the look that the same run's --json gives, in every state;
// clicks are real mouse clicks at the places the page names.
//
// Run by CTest (node --test) with GHOSTING_HOST (the program),
// GHOSTING_HOST_EXAMPLES (its example scenes), GHOSTING_HOST_NODE_MODULES
// (page/node_modules) and, when the program reads
// STEP files, GHOSTING_HOST_STEP (a STEP assembly). KEPMRL_CHROMIUM names the
// browser, else chromium on PATH.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const required = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run this through ctest`);
  return value;
};
const host = required('GHOSTING_HOST');
const require = createRequire(path.join(required('GHOSTING_HOST_NODE_MODULES'), 'index.js'));
const { chromium } = require('playwright-core');
const validator = require('gltf-validator');
const step = process.env.GHOSTING_HOST_STEP || '';
const examples = required('GHOSTING_HOST_EXAMPLES');

const GROUND = [238, 240, 243];
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'ghosting-page-'));
let browser;

function chromiumPath() {
  if (process.env.KEPMRL_CHROMIUM) return process.env.KEPMRL_CHROMIUM;
  for (const dir of (process.env.PATH || '').split(':'))
    for (const name of ['chromium', 'chromium-browser'])
      if (dir && fs.existsSync(path.join(dir, name))) return path.join(dir, name);
  throw new Error('chromium is not installed: scripts/install-deps installs Debian\'s');
}

before(async () => {
  browser = await chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    // Without a GPU, software WebGL has to be asked for.
    args: ['--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--disable-background-networking',
      '--disable-component-update'],
  });
});
after(async () => {
  await browser?.close();
  fs.rmSync(work, { recursive: true, force: true });
});

let runs = 0;
// One run of ghosting-host: its page, its glTF file and its --json output.
function ghostingHost(args) {
  const name = `run${++runs}`;
  const html = path.join(work, name + '.html'), glb = path.join(work, name + '.glb');
  const out = execFileSync(host, ['--render-map', '--json', '--html', html, '--gltf', glb, ...args],
    { encoding: 'utf8', maxBuffer: 1 << 28, stdio: ['ignore', 'pipe', 'pipe'] });
  return { html, glb, run: JSON.parse(out) };
}

// The run's tables, one per state the page shows: before, after each command.
function tables(run) {
  const all = [];
  if (run.before !== null) all.push(run.before);
  for (const command of run.commands) if (command.table !== null) all.push(command.table);
  if (all.length === 0) all.push(run.final);
  return all;
}

// The page opened in a fresh context; every request but the page's own
// document is refused and noted, as is every console error.
async function open(file, fragment = '') {
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
  const problems = [];
  const own = pathToFileURL(file).href;
  await context.route('**/*', (route) => {
    const url = route.request().url().replace(/#.*/, '');
    if (url === own) return route.continue();
    problems.push('request: ' + url);
    return route.abort();
  });
  const page = await context.newPage();
  page.on('request', (request) => {
    if (request.url().replace(/#.*/, '') !== own) problems.push('request: ' + request.url());
  });
  page.on('console', (message) => { if (message.type() === 'error') problems.push('console: ' + message.text()); });
  page.on('pageerror', (error) => problems.push('page error: ' + error.message));
  await page.goto(own + (fragment ? '#' + fragment : ''));
  await page.waitForFunction(() => window.__scene && window.__scene.ready);
  assert.equal(await page.evaluate(() => window.__scene.webgl), 'webgl2', 'the browser gave the page no WebGL 2');
  return { page, context, problems };
}

async function chooseState(page, index) {
  await page.selectOption('#state', String(index));
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
}

const drawnAsTheRunSays = (row) => row.kind === 'part' && row.shown && row.opacity > 0;

// In every state, chosen through the page's selector: one scene part for
// each part row, drawn in the row's colour at its opacity, or not drawn.
async function expectStatesAsTheRunSays(page, run) {
  const states = tables(run);
  assert.equal(await page.locator('#state option').count(), states.length);
  const seen = [];
  for (const [index, table] of states.entries()) {
    await chooseState(page, index);
    const parts = await page.evaluate(() => window.__scene.parts());
    const rows = table.rows.filter((row) => row.kind === 'part');
    assert.equal(parts.length, rows.length, `state ${index}: one scene part a part row`);
    const byName = new Map(parts.map((part) => [part.name, part]));
    for (const row of rows) {
      const part = byName.get(row.name);
      assert.ok(part, `state ${index}: no scene part ${row.name}`);
      const want = drawnAsTheRunSays(row) ? { colour: row.colour, opacity: row.opacity } : null;
      assert.deepEqual(part.drawn, want, `state ${index}: ${row.name}`);
      assert.equal(part.pickable, row.pickable, `state ${index}: ${row.name} pickable`);
    }
    seen.push(JSON.stringify(parts.map((part) => part.drawn)));
  }
  return seen;
}

async function clickThroughGhost(page) {
  const aim = await page.evaluate(() => window.__scene.aimThroughGhost());
  assert.ok(aim, 'no ghost found in front of a solid part');
  await page.mouse.move(aim.x, aim.y);
  const hovered = await page.evaluate(() => window.__scene.hovered());
  await page.mouse.click(aim.x, aim.y);
  return { ...aim, hovered, selected: await page.evaluate(() => window.__scene.selected()) };
}

const rowOf = (table, name) => {
  const row = table.rows.find((r) => r.name === name);
  assert.ok(row, `no row ${name}`);
  return row;
};

// A box of colour C at opacity a over the ground, seen through its two
// faces: ground (1-a)^2 + C (1 - (1-a)^2).
function seenFromAbove(row) {
  const a = row.opacity / 100, ground = (1 - a) * (1 - a);
  const v = parseInt(row.colour.slice(1), 16);
  return [v >> 16 & 255, v >> 8 & 255, v & 255].map((c, i) => Math.round(GROUND[i] * ground + c * (1 - ground)));
}

describe('the sample', () => {
  test('loads clean, and every state looks as the run says', async () => {
    const { html, run } = ghostingHost([]);
    const { page, context, problems } = await open(html);
    const looks = await expectStatesAsTheRunSays(page, run);
    assert.notEqual(looks[1], looks[0], 'ghost-all-except changes the looks');
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('a click through a ghost follows its pick attribute', async () => {
    const picked = [];
    for (const [pick, ghostSelected] of [['nopick', false], ['pick', true]]) {
      const { html, run } = ghostingHost([`ghost output_stage,cooling,input_stage ${pick}`]);
      const { page, context, problems } = await open(html);
      const click = await clickThroughGhost(page);
      const ghost = rowOf(run.final, click.ghost), behind = rowOf(run.final, click.behind);
      assert.ok(ghost.opacity < 100 && behind.opacity === 100, JSON.stringify(click));
      assert.equal(ghost.pickable, ghostSelected);
      assert.equal(behind.pickable, true);
      assert.equal(click.hovered, click.ghost, 'hovering shows the nearest part\'s row');
      assert.equal(click.selected, ghostSelected ? click.ghost : click.behind);
      assert.deepEqual(problems, []);
      picked.push([click.ghost, click.behind]);
      await context.close();
    }
    assert.deepEqual(picked[0], picked[1], 'the same ghost before the same part');
  });

  test('after ghost-all-except, a screenshot shows the kept parts\' colours and the ghosts white', async () => {
    const { html, run } = ghostingHost([]);
    const during = tables(run)[1];
    const { page, context, problems } = await open(html, 'view=top&state=1&canvas=640x480');
    const parts = (await page.evaluate(() => window.__scene.parts())).filter((part) => part.drawn);
    const shot = await page.screenshot();
    // The browser decodes its own screenshot, in a page of its own.
    const reader = await context.newPage();
    const pixels = await reader.evaluate(async ({ png, points }) => {
      const image = new Image();
      image.src = 'data:image/png;base64,' + png;
      await image.decode();
      const canvas = document.createElement('canvas');
      canvas.width = image.width;
      canvas.height = image.height;
      const drawing = canvas.getContext('2d');
      drawing.drawImage(image, 0, 0);
      return points.map(([x, y]) => Array.from(drawing.getImageData(Math.round(x), Math.round(y), 1, 1).data.slice(0, 3)));
    }, { png: shot.toString('base64'), points: parts.map((part) => part.top) });
    let kept = 0, ghosts = 0;
    parts.forEach((part, i) => {
      const row = rowOf(during, part.name);
      const want = seenFromAbove(row);
      assert.ok(pixels[i].every((c, k) => Math.abs(c - want[k]) <= 3),
        `${part.name}: rgb(${pixels[i]}) is not rgb(${want})`);
      if (row.opacity === 100) {
        assert.notEqual(row.colour, '#ffffff');
        ++kept;
      } else {
        assert.equal(row.colour, '#ffffff', `${part.name} is ghosted white`);
        ++ghosts;
      }
    });
    assert.equal(kept, 7, 'the housing\'s parts');
    assert.equal(ghosts, 8);
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe('a STEP assembly', { skip: step ? false : 'ghosting-host reads no STEP files here' }, () => {
  test('loads clean, looks as the run says, and a click through a ghosted bolt selects the part behind', async () => {
    const { html, run } = ghostingHost(['--step', step, '--each', 'ghost ref:bolt']);
    const { page, context, problems } = await open(html);
    const looks = await expectStatesAsTheRunSays(page, run);
    assert.notEqual(looks[1], looks[0], 'ghosting the bolts changes the looks');
    await chooseState(page, 1);
    const click = await clickThroughGhost(page);
    assert.match(click.ghost, /\/bolt_/);
    assert.equal(rowOf(run.final, click.ghost).pickable, false);
    assert.equal(rowOf(run.final, click.behind).pickable, true);
    assert.equal(click.selected, click.behind);
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe('the glTF file', () => {
  const scenes = [['the sample', ['ghost-all-except gearbox housing']],
    ['a JSON scene', ['--scene', path.join(examples, 'bracket.json'), 'ghost arm']]];
  if (step) scenes.push(['a STEP assembly', ['--step', step, 'ghost ref:bolt']]);
  for (const [what, args] of scenes)
    test(`of ${what} passes the Khronos validator with no error`, async () => {
      const { glb } = ghostingHost(args);
      const report = await validator.validateBytes(new Uint8Array(fs.readFileSync(glb)));
      const errors = report.issues.messages.filter((message) => message.severity === 0);
      assert.equal(report.issues.numErrors, 0, JSON.stringify(errors, null, 1));
      assert.ok(report.info.totalVertexCount > 0, 'it holds geometry');
    });
});
