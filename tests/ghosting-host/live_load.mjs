// A bounded load on a live session (ghosting-host --serve): a fixed number of
// operations from several clients at once, to the loopback address only, and
// then it stops by itself. Each client ghosts and unghosts a part of its own
// on the sample, one request after the other, so that every answer can be
// checked whatever the others do: its status, the one look that changed and
// what it changed to. The session applies them one at a time: the versions
// of all the answers are 1 to N, each once. At the end the looks are those of
// the start and the teardown leaves nothing alive (and, in the sanitised
// build, nothing leaked: the program's exit status says so).
//
// node live_load.mjs [OPERATIONS [CLIENTS]]   (default 10000 over 4)
// with GHOSTING_HOST set; prints the latency of one operation.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import http from 'node:http';

const host = process.env.GHOSTING_HOST;
if (!host) throw new Error('GHOSTING_HOST is not set: run this through ctest');
const operations = parseInt(process.argv[2] || '10000', 10);
const clients = parseInt(process.argv[3] || '4', 10);
const PARTS = ['bolt_1', 'bolt_2', 'bolt_3', 'bolt_4', 'input_gear', 'output_gear', 'oil_pump', 'gasket'];
assert.ok(clients >= 1 && clients <= PARTS.length, `1 to ${PARTS.length} clients`);

const child = spawn(host, ['--render-map', '--serve', '127.0.0.1:0'], { stdio: ['ignore', 'pipe', 'pipe'] });
let out = '', err = '';
child.stdout.on('data', (d) => { out += d; });
child.stderr.on('data', (d) => { err += d; });
const ended = new Promise((done) => child.on('exit', (code) => done(code)));
// Whatever happens, the session does not outlive the test.
const guard = setTimeout(() => { child.kill('SIGKILL'); console.error('the load test took too long'); process.exit(1); }, 540000);

const url = await new Promise((done, fail) => {
  const look = () => {
    const found = /^live session: open (http:\/\/\S+) /m.exec(out);
    if (found) done(new URL(found[1])); else if (child.exitCode !== null) fail(new Error(out + err)); else setTimeout(look, 20);
  };
  look();
});
assert.equal(url.hostname, '127.0.0.1');
const token = url.searchParams.get('token');
// One connection a client, kept alive, as a page's are.
const agents = Array.from({ length: clients }, () => new http.Agent({ keepAlive: true, maxSockets: 1 }));

function call(client, method, path, body) {
  return new Promise((done, fail) => {
    const headers = { 'X-Ghosting-Token': token };
    if (body !== undefined) Object.assign(headers, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
    const req = http.request({ host: '127.0.0.1', port: url.port, method, path, headers, agent: agents[client] }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => done({ status: res.statusCode, json: JSON.parse(text) }));
    });
    req.on('error', fail);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

const start = (await call(0, 'GET', '/api/state?since=-1')).json;
const rowOf = new Map();
const page = await new Promise((done, fail) => http.get({ host: '127.0.0.1', port: url.port, path: '/?token=' + token,
  agent: agents[0] }, (res) => { let t = ''; res.on('data', (d) => { t += d; }); res.on('end', () => done(t)); }).on('error', fail));
const nodes = JSON.parse(/<script type="application\/json" id="ghosting-data">(.*?)<\/script>/s.exec(page)[1]).nodes;
nodes.forEach((node, row) => rowOf.set(node.name, row));

const latencies = [];
const versions = [];
async function client(i) {
  const part = PARTS[i], row = rowOf.get(part);
  const own = start.state.looks[row];
  const count = Math.floor(operations / clients) + (i < operations % clients ? 1 : 0);
  let last = 0;
  for (let k = 0; k < count; ++k) {
    const ghost = k % 2 === 0;
    const text = (ghost ? 'ghost ' : 'unghost ') + part;
    const began = process.hrtime.bigint();
    const { status, json } = await call(i, 'POST', '/api/command', JSON.stringify({ command: text }));
    latencies.push(Number(process.hrtime.bigint() - began) / 1e6);
    assert.equal(status, 200, text);
    assert.equal(json.status, 'S_OK', text);
    assert.equal(json.command, text);
    assert.deepEqual(json.changed, [{ row, name: part, look: ghost ? [25, 0, '#ffffff', 0, 1] : own }], text);
    // One client's requests are applied in the order it sent them.
    assert.ok(json.version > last, `${text}: version ${json.version} after ${last}`);
    last = json.version;
    versions.push(json.version);
  }
  // An odd count leaves the part ghosted: undone, so that the end is the start.
  if (count % 2 === 1) assert.equal((await call(i, 'POST', '/api/command', JSON.stringify({ command: 'unghost ' + part }))).status, 200);
}
await Promise.all(Array.from({ length: clients }, (_, i) => client(i)));

const applied = versions.length + Array.from({ length: clients }, (_, i) => Math.floor(operations / clients) + (i < operations % clients ? 1 : 0)).filter((c) => c % 2 === 1).length;
const end = (await call(0, 'GET', '/api/state?since=-1')).json;
assert.equal(end.version, applied, 'every operation applied once');
assert.deepEqual([...new Set(versions)].length, versions.length, 'one version an operation');
assert.deepEqual(end.state.looks, start.state.looks, 'the end looks as the start');
assert.equal((await call(0, 'POST', '/api/stop', '{}')).status, 200);
for (const agent of agents) agent.destroy();
const code = await ended;
clearTimeout(guard);
assert.equal(code, 0, err);
assert.match(out, /still alive: nothing\n$/);

latencies.sort((a, b) => a - b);
const at = (q) => latencies[Math.min(latencies.length - 1, Math.floor(q * latencies.length))];
console.log(`${latencies.length} operations over ${clients} clients: one operation took ` +
  `${at(0.5).toFixed(3)} ms (median), ${at(0.99).toFixed(3)} ms (99th percentile), ${latencies[latencies.length - 1].toFixed(3)} ms at most`);
