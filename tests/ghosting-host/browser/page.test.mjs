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

const GROUND = [212, 217, 224];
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
  const tip = await page.evaluate(() => window.__scene.tip());
  await page.mouse.click(aim.x, aim.y);
  return { ...aim, hovered, tip, selected: await page.evaluate(() => window.__scene.selected()) };
}

const rowOf = (table, name) => {
  const row = table.rows.find((r) => r.name === name);
  assert.ok(row, `no row ${name}`);
  return row;
};

// The colours at the given points of a screenshot, decoded by the browser
// in a page of its own.
async function pixelsAt(context, shot, points) {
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
  }, { png: shot.toString('base64'), points });
  await reader.close();
  return pixels;
}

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
      assert.equal(click.selected, ghostSelected ? click.ghost : click.behind);
      assert.equal(click.hovered, click.selected, 'hovering marks the part a click selects');
      assert.ok(click.tip.startsWith(click.ghost), click.tip);
      assert.equal(click.tip.includes('cannot be picked; a click selects ' + click.behind), !ghostSelected, click.tip);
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
    const pixels = await pixelsAt(context, await page.screenshot(), parts.map((part) => part.top));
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

// What a box standing for the parts left out below an assembly must show,
// from the run's table: those parts counted by how they are drawn; solid in
// their commonest solid colour when any is solid, else see-through in the
// commonest look of their ghosts.
function summedUp(table, name) {
  if (!table.below) {
    table.below = new Map();
    for (const row of table.rows) if (row.parent !== null) {
      if (!table.below.has(row.parent)) table.below.set(row.parent, []);
      table.below.get(row.parent).push(row);
    }
  }
  const below = table.below;
  const parts = [];
  for (const stack = [...(below.get(name) || [])]; stack.length;) {
    const row = stack.shift();
    if (row.kind === 'part') parts.push(row);
    stack.unshift(...(below.get(row.name) || []));
  }
  const drawn = parts.filter((row) => row.shown && row.opacity > 0);
  const solid = drawn.filter((row) => row.opacity >= 100), ghosted = drawn.filter((row) => row.opacity < 100);
  const commonest = (rows) => {
    const counts = new Map();
    for (const row of rows) { const key = row.colour + ' ' + row.opacity; counts.set(key, (counts.get(key) || 0) + 1); }
    const [key] = [...counts].reduce((best, entry) => (entry[1] > best[1] ? entry : best));
    const [colour, opacity] = key.split(' ');
    return { colour, opacity: Number(opacity) };
  };
  const giving = solid.length ? solid : ghosted;
  return {
    leftOut: { solid: solid.length, ghosted: ghosted.length, hidden: parts.length - drawn.length },
    drawn: giving.length ? commonest(giving) : null,
    pickable: giving.some((row) => row.pickable),
  };
}

describe('a large scene cut to its upper levels', () => {
  // 8,421 occurrences: the page keeps 5,000, and 171 assemblies become
  // boxes for their parts; asm_420, the last, is one of them.
  for (const mode of ['--render-map', '--legacy'])
  test(`each box for parts left out shows them summed up as the run says (${mode})`, async () => {
    const { html, run } = ghostingHost([mode, '--balanced', '20', '3', '--each', '--rows', '0',
      'ghost-all-except root asm_420', 'unghost-all']);
    const { page, context, problems } = await open(html);
    for (const [index, table] of tables(run).entries()) {
      await chooseState(page, index);
      const boxes = (await page.evaluate(() => window.__scene.parts())).filter((part) => part.leftOut);
      assert.ok(boxes.length > 100, `state ${index}: ${boxes.length} boxes for parts left out`);
      for (const box of boxes) {
        const want = summedUp(table, box.name);
        assert.deepEqual(box.leftOut, want.leftOut, `state ${index}: ${box.name}`);
        assert.deepEqual(box.drawn, want.drawn, `state ${index}: ${box.name}`);
        assert.equal(box.pickable, want.pickable, `state ${index}: ${box.name}`);
      }
      const kept = boxes.find((box) => box.name === 'asm_420');
      assert.ok(kept, 'asm_420 is a box');
      assert.equal(kept.drawn.opacity, 100, `state ${index}: the kept assembly's parts are solid`);
      if (index === 1)
        assert.ok(boxes.every((box) => box === kept || box.drawn.opacity < 100), 'the others are ghosted');
    }
    assert.match(await page.locator('#legend').innerText(), /a box for parts left out: their look summed up/);
    const notes = await page.locator('#notes').textContent();
    assert.match(notes, /A box that stands for an assembly whose parts are left out shows those parts summed up/);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('in the glTF file, the kept assembly\'s box is solid, the others see-through', () => {
    const gltf = glbJson(ghostingHost(['--balanced', '20', '3', 'ghost-all-except root asm_420']).glb);
    const node = gltf.nodes.find((n) => n.name === 'asm_420');
    assert.deepEqual(node.extras.leftOut, { solid: 20, ghosted: 0, hidden: 0 });
    const material = (n) => gltf.materials[gltf.meshes[n.mesh].primitives[0].material];
    assert.equal(material(node).alphaMode, 'OPAQUE');
    const ghosted = gltf.nodes.filter((n) => n.extras.leftOut && n.extras.leftOut.solid === 0 && n.mesh !== undefined);
    assert.ok(ghosted.length > 100);
    for (const box of ghosted) assert.equal(material(box).alphaMode, 'BLEND', box.name);
  });

  // The page of 5,000 of 111,111 occurrences, 4,500 of them boxes for the
  // parts left out: drawing is by batch, a frame a few draw calls in every
  // state rather than one or two a part. The script time of a frame (the
  // view turned 40 times) and of a state switch is measured and reported;
  // docs/performance.md quotes it.
  test('the 5,000-occurrence page draws by batch in every state', async (t) => {
    const { html, run } = ghostingHost(['--balanced', '10', '5', '--each', 'ghost-all-except root asm_1,asm_23', 'unghost-all']);
    const { page, context, problems } = await open(html);
    const figures = [];
    for (const index of tables(run).keys()) {
      await chooseState(page, index);
      const calls = await page.evaluate(() => window.__scene.drawCalls());
      assert.ok(calls <= 12, `state ${index}: ${calls} draw calls for 5000 occurrences`);
      const frame = await page.evaluate(() => window.__scene.timeFrames(40));
      figures.push({ state: index, calls, frameMedian: frame.median, frameP90: frame.p90, frameMax: frame.max });
    }
    for (const index of [1, 2, 0, 1]) figures.push({ switchTo: index, ms: await page.evaluate((i) => window.__scene.timeSwitch(i), index) });
    t.diagnostic('script time, ms: ' + JSON.stringify(figures));
    assert.deepEqual(problems, []);
    await context.close();
  });
});

// The JSON chunk of a glTF binary.
function glbJson(file) {
  const bytes = fs.readFileSync(file);
  const length = bytes.readUInt32LE(12);
  return JSON.parse(bytes.subarray(20, 20 + length).toString('utf8'));
}

describe('the viewer\'s tools', () => {
  const rowsShown = (page) => page.evaluate(() => [...document.querySelectorAll('#rows tr')]
    .filter((tr) => !tr.hidden).map((tr) => tr.querySelector('.name').title));
  const drawnNames = async (page) => (await page.evaluate(() => window.__scene.parts()))
    .filter((part) => part.drawn).map((part) => part.name).sort();

  test('the legend, a highlight that shows on every colour, Escape, fit to the selection, hide, isolate and show all', async () => {
    const { html, run } = ghostingHost([]);
    const { page, context, problems } = await open(html, 'state=0');
    const legend = await page.locator('#legend').innerText();
    for (const meaning of ['see-through', 'render map', 'selected', 'a click would select', '*'])
      assert.ok(legend.includes(meaning), `the legend says what ${meaning} means`);
    assert.ok(!legend.includes('left out'), 'no box stands for parts left out here');

    // Selected, every part is drawn far from its own colour, whatever it is.
    const parts = await page.evaluate(() => window.__scene.parts());
    const rgb = (hex) => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
    for (const [row, node] of (await page.evaluate(() => window.__viewer.nodes)).entries()) {
      if (node.kind !== 'part') continue;
      await page.evaluate((r) => window.__viewer.setSelection([r]), row);
      const drawn = (await page.evaluate(() => window.__scene.parts())).find((part) => part.name === node.name).drawn;
      const own = parts.find((part) => part.name === node.name).drawn;
      const [a, b] = [rgb(drawn.colour), rgb(own.colour)];
      assert.ok(Math.hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]) >= 100, `${node.name}: ${own.colour} selected is ${drawn.colour}`);
    }
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => window.__scene.selected()), null, 'Escape clears the selection');
    assert.deepEqual(await page.evaluate(() => window.__viewer.selection()), []);

    // Fit to the selection: the small gasket fills the view.
    await page.locator('#rows tr', { hasText: 'gasket' }).click();
    assert.equal(await page.evaluate(() => window.__scene.selected()), 'gasket');
    const before = await page.evaluate(() => window.__scene.extent(['gasket']));
    await page.click('#fit-selection');
    const after = await page.evaluate(() => window.__scene.extent(['gasket']));
    const share = (e) => Math.max((e.x1 - e.x0) / (e.view.x1 - e.view.x0), (e.y1 - e.y0) / (e.view.y1 - e.view.y0));
    assert.ok(share(after) > 0.6 && share(after) < 1.01, `the gasket spans ${share(after)} of the view`);
    assert.ok(share(after) > 2 * share(before));

    // Hide the selection; isolate a branch (a click on its name selects the
    // subtree); show all again.
    const all = await drawnNames(page);
    await page.keyboard.press('h');
    assert.deepEqual(await drawnNames(page), all.filter((name) => name !== 'gasket'));
    await page.locator('#rows tr', { hasText: 'input_stage' }).locator('.name').click();
    assert.deepEqual(await page.evaluate(() => window.__viewer.selection()), [9, 10, 11, 12]);
    await page.click('#isolate');
    const inputStage = run.final.rows.filter((row) => row.parent === 'input_stage').map((row) => row.name).sort();
    assert.deepEqual(await drawnNames(page), inputStage);
    await page.click('#show-all');
    assert.deepEqual(await drawnNames(page), all);

    // An alt-drag round the whole view selects every part drawn.
    await page.click('#fit');
    const view = await page.locator('#canvas').boundingBox();
    await page.keyboard.down('Alt');
    await page.mouse.move(view.x + 2, view.y + 2);
    await page.mouse.down();
    await page.mouse.move(view.x + view.width - 2, view.y + view.height - 2, { steps: 5 });
    await page.mouse.up();
    await page.keyboard.up('Alt');
    const nodes = await page.evaluate(() => window.__viewer.nodes);
    assert.deepEqual((await page.evaluate(() => window.__viewer.selection())).map((r) => nodes[r].name).sort(), all);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('the tree filters by name, expands and collapses, and its width is dragged', async () => {
    const { html } = ghostingHost([]);
    const { page, context, problems } = await open(html);
    await page.fill('#filter', 'GEAR');
    assert.deepEqual(await rowsShown(page), ['gearbox', 'input_stage', 'input_gear', 'output_stage', 'output_gear']);
    await page.fill('#filter', '');
    assert.equal((await rowsShown(page)).length, 20);
    const housing = page.locator('#rows tr', { hasText: 'housing' }).first();
    await housing.locator('.toggle').click();
    assert.deepEqual((await rowsShown(page)).slice(0, 3), ['gearbox', 'housing', 'input_stage']);
    await housing.locator('.toggle').click();
    assert.equal((await rowsShown(page)).length, 20);

    const width = async () => (await page.locator('#tree').boundingBox()).width;
    const was = await width();
    const bar = await page.locator('#splitter').boundingBox();
    await page.mouse.move(bar.x + 2, bar.y + 100);
    await page.mouse.down();
    await page.mouse.move(bar.x - 198, bar.y + 100, { steps: 4 });
    await page.mouse.up();
    assert.ok(Math.abs(await width() - (was + 200)) <= 3, `the tree is ${await width()} wide, was ${was}`);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('states step back and forth, are kept in the address, and say what each command did and what was left out', async () => {
    const commands = ['bolt_1', 'bolt_2', 'bolt_3', 'bolt_4', 'gasket', 'housing_cover', 'input_gear', 'output_gear', 'oil_pump', 'drain_plug']
      .map((name) => 'ghost ' + name);
    const { html } = ghostingHost(['--each', ...commands]);
    const { page, context, problems } = await open(html);
    const items = page.locator('#timeline li');
    assert.equal(await items.count(), 8);
    assert.match(await items.nth(1).textContent(), /after ghost bolt_4.*0x00000000 S_OK.*4 rows changed/);
    assert.match(await items.nth(1).locator('.omitted').textContent(),
      /^3 states left out before it: after ghost bolt_1; after ghost bolt_2; after ghost bolt_3\./);
    await page.click('#next');
    await page.click('#next');
    assert.equal((await page.evaluate(() => window.__scene.state())).index, 2);
    assert.match(await page.evaluate(() => location.hash), /state=2/);
    await page.click('#previous');
    assert.equal((await page.evaluate(() => window.__scene.state())).title, 'after ghost bolt_4');
    await items.nth(7).click();
    assert.equal((await page.evaluate(() => window.__scene.state())).index, 7);
    assert.ok(await page.locator('#next').isDisabled());
    // The address opens the page in the state it names.
    const again = await open(html, await page.evaluate(() => location.hash.slice(1)));
    assert.equal((await again.page.evaluate(() => window.__scene.state())).index, 7);
    assert.deepEqual([...problems, ...again.problems], []);
    await again.context.close();
    await context.close();
  });

  test('the wheel zooms at the pointer, a section plane cuts the view and the picking, the dark theme darkens the ground', async () => {
    const { html } = ghostingHost([]);
    const { page, context, problems } = await open(html, 'state=0&canvas=800x600');
    const partAt = async (name) => (await page.evaluate(() => window.__scene.parts())).find((part) => part.name === name);
    // What lies under the pointer stays there as the view zooms in.
    const aim = await partAt('oil_pump');
    const width = async () => { const e = await page.evaluate(() => window.__scene.extent(['oil_pump'])); return e.x1 - e.x0; };
    const wide = await width();
    await page.mouse.move(aim.x, aim.y);
    for (let i = 0; i < 12; ++i) await page.mouse.wheel(0, -100);
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    const zoomed = await partAt('oil_pump');
    assert.ok(await width() > 1.5 * wide, 'zoomed in');
    assert.ok(Math.hypot(zoomed.x - aim.x, zoomed.y - aim.y) < 0.1 * wide + 4, `the pump moved from ${aim.x},${aim.y} to ${zoomed.x},${zoomed.y}`);

    // A section plane at the bottom cuts everything away: a click picks nothing.
    await page.mouse.click(zoomed.x, zoomed.y);
    assert.equal(await page.evaluate(() => window.__scene.selected()), 'oil_pump');
    await page.keyboard.press('Escape');
    await page.check('#section');
    await page.fill('#section-at', '0');
    await page.mouse.click(zoomed.x, zoomed.y);
    assert.equal(await page.evaluate(() => window.__scene.selected()), null);
    await page.uncheck('#section');
    await page.mouse.click(zoomed.x, zoomed.y);
    assert.equal(await page.evaluate(() => window.__scene.selected()), 'oil_pump');

    const corner = async () => (await pixelsAt(context, await page.screenshot(), [[790, 560]]))[0];
    assert.deepEqual(await corner(), GROUND);
    await page.click('#theme');
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    const dark = await corner();
    assert.ok(dark.every((c) => c < 60), `the dark ground is rgb(${dark})`);
    assert.match(await page.evaluate(() => location.hash), /theme=dark/);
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
      // Viewers strip '/' from names: a node is named by its path's last
      // step, its whole path in its extras.
      for (const node of glbJson(glb).nodes.filter((n) => n.extras)) {
        assert.ok(!node.name.includes('/') || !node.extras.path.includes(node.name + '/'), node.name);
        assert.ok(node.extras.path.endsWith(node.name), `${node.name} ends ${node.extras.path}`);
      }
    });
});
