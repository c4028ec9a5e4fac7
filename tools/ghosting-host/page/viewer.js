// The assembly as displayed, drawn with three.js: geometry uploaded once,
// each state only a look per occurrence. Parts are drawn in batches by
// look, never one object a part: the solid ones instanced per shared mesh,
// the see-through ones instanced per mesh and opacity, without writing
// depth, all back faces of a batch before its front faces; edges are merged
// into one buffer for the ghosts and one for the marked parts. A state
// switch refills the batches; turning the view only draws them. Picking
// casts a ray over the placed triangles on the CPU, so that the pick
// attribute decides what a click lands on.
import * as THREE from 'three';
import { OrbitControls } from 'three/addons/controls/OrbitControls.js';
import { toCreasedNormals } from 'three/addons/utils/BufferGeometryUtils.js';

const errors = [];
window.addEventListener('error', (e) => errors.push('error: ' + e.message));
document.addEventListener('securitypolicyviolation', (e) =>
  errors.push('blocked by the page policy: ' + e.violatedDirective + ' ' + e.blockedURI));
const consoleError = console.error.bind(console);
console.error = (...args) => { errors.push('console: ' + args.join(' ')); consoleError(...args); };

const data = JSON.parse(document.getElementById('ghosting-data').textContent);
const params = new Map(location.hash.replace(/^#/, '').split('&').filter((p) => p)
  .map((p) => { const at = p.indexOf('='); return at < 0 ? [p, ''] : [p.slice(0, at), p.slice(at + 1)]; }));

const THEMES = {
  light: { ground: [212 / 255, 217 / 255, 224 / 255], edge: [0.30, 0.33, 0.38], frame: [0.55, 0.58, 0.63] },
  dark: { ground: [30 / 255, 34 / 255, 40 / 255], edge: [0.72, 0.76, 0.82], frame: [0.42, 0.46, 0.52] },
};
const RENDER_MAP = [0.85, 0.62, 0.0];
// The selection is marked in whichever of these lies farthest from the
// part's own colour, so that it shows on every colour.
const SELECTION = [[0.0, 0.78, 1.0], [1.0, 0.0, 0.85], [0.35, 1.0, 0.0]];
const HOVERED = [0.1, 0.45, 1.0];
const FOV = 40 * Math.PI / 180;
const CREASE = 30 * Math.PI / 180;

// ---- the data --------------------------------------------------------
const nodes = data.nodes;
const states = data.states;
function decodeFloats(text) {
  const bytes = atob(text);
  const buffer = new ArrayBuffer(bytes.length);
  const view = new Uint8Array(buffer);
  for (let i = 0; i < bytes.length; ++i) view[i] = bytes.charCodeAt(i);
  return new Float32Array(buffer);
}
function rgbOf(hex) {
  const v = parseInt(hex.slice(1), 16);
  return [(v >> 16 & 255) / 255, (v >> 8 & 255) / 255, (v & 255) / 255];
}
function hexOf(rgb) {
  return '#' + rgb.map((c) => Math.round(Math.min(1, Math.max(0, c)) * 255).toString(16).padStart(2, '0')).join('');
}
const mix = (a, b, t) => a.map((c, i) => c * (1 - t) + b[i] * t);
const distance3 = (a, b) => Math.hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);

// A triangle soup's bounds; three makes its normals and edges.
function prepareMesh(positions) {
  const low = [Infinity, Infinity, Infinity], high = [-Infinity, -Infinity, -Infinity];
  for (let i = 0; i < positions.length; i += 3)
    for (let a = 0; a < 3; ++a) { low[a] = Math.min(low[a], positions[i + a]); high[a] = Math.max(high[a], positions[i + a]); }
  return { positions, count: positions.length / 9, low, high };
}

const meshes = data.meshes.map((text) => prepareMesh(decodeFloats(text)));

function transform(m, p) {
  return [m[0] * p[0] + m[1] * p[1] + m[2] * p[2] + m[3],
    m[4] * p[0] + m[5] * p[1] + m[6] * p[2] + m[7],
    m[8] * p[0] + m[9] * p[1] + m[10] * p[2] + m[11]];
}
function inverseAffine(m) {
  const a = m[0], b = m[1], c = m[2], d = m[4], e = m[5], f = m[6], g = m[8], h = m[9], i = m[10];
  const det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
  if (Math.abs(det) < 1e-30) return null;
  const r = [(e * i - f * h) / det, (c * h - b * i) / det, (b * f - c * e) / det,
    (f * g - d * i) / det, (a * i - c * g) / det, (c * d - a * f) / det,
    (d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det];
  const t = [m[3], m[7], m[11]];
  return [r[0], r[1], r[2], -(r[0] * t[0] + r[1] * t[1] + r[2] * t[2]),
    r[3], r[4], r[5], -(r[3] * t[0] + r[4] * t[1] + r[5] * t[2]),
    r[6], r[7], r[8], -(r[6] * t[0] + r[7] * t[1] + r[8] * t[2])];
}

// One instance per occurrence that has a mesh: its placement, its world
// bounds, and what lies below it in the tree for highlighting.
const instances = [];
const instanceOf = new Array(nodes.length).fill(-1);
nodes.forEach((node, row) => {
  if (node.mesh < 0) return;
  const mesh = meshes[node.mesh];
  if (mesh.count === 0) return;
  const m = node.place;
  const low = [Infinity, Infinity, Infinity], high = [-Infinity, -Infinity, -Infinity];
  for (let k = 0; k < 8; ++k) {
    const p = transform(m, [k & 1 ? mesh.high[0] : mesh.low[0], k & 2 ? mesh.high[1] : mesh.low[1], k & 4 ? mesh.high[2] : mesh.low[2]]);
    for (let a = 0; a < 3; ++a) { low[a] = Math.min(low[a], p[a]); high[a] = Math.max(high[a], p[a]); }
  }
  instanceOf[row] = instances.length;
  instances.push({ row, mesh: node.mesh, m, inverse: inverseAffine(m), low, high,
    centre: [(low[0] + high[0]) / 2, (low[1] + high[1]) / 2, (low[2] + high[2]) / 2] });
});
const childrenOf = nodes.map(() => []);
nodes.forEach((node, row) => { if (node.parent >= 0) childrenOf[node.parent].push(row); });
// A row and every row below it, in tree order.
function subtreeRows(row) {
  const found = [];
  const stack = [row];
  while (stack.length) {
    const r = stack.pop();
    found.push(r);
    for (let c = childrenOf[r].length - 1; c >= 0; --c) stack.push(childrenOf[r][c]);
  }
  return found;
}

// ---- state, selection, what the person hid -----------------------------
let stateIndex = Math.min(states.length - 1, Math.max(0, parseInt(params.get('state') || '0', 10) || 0));
let selection = new Set();    // rows
let hoveredRow = -1;
let highlighted = new Set();  // instances of the selected rows and below them
const userHidden = new Set(); // rows hidden by hand (hide, isolate)
const selectionListeners = [];
const lookOf = (row) => states[stateIndex].looks[row];
// The look a row's mesh is drawn in: for a box standing for parts left out
// below it, theirs summed up; else its own.
const drawnLookOf = (row) => { const l = lookOf(row); return l.length > 5 ? l[5][3] : l; };
const drawnLook = (row) => { const l = drawnLookOf(row); return l[4] === 1 && l[0] > 0 && !userHidden.has(row); };

function instancesBelow(rows) {
  const found = new Set();
  for (const row of rows)
    for (const r of subtreeRows(row)) if (instanceOf[r] >= 0) found.add(instanceOf[r]);
  return found;
}

// ---- the tree ----------------------------------------------------------
const tbody = document.getElementById('rows');
const collapsed = new Set();
// A large tree opens at its upper levels.
if (nodes.length > 400) nodes.forEach((node, row) => { if (node.depth >= 2 && childrenOf[row].length) collapsed.add(row); });
const cellsOf = [];
const tableRows = nodes.map((node, row) => {
  const tr = document.createElement('tr');
  tr.dataset.row = row;
  const name = document.createElement('td');
  name.className = 'name-cell';
  name.style.paddingLeft = (4 + 12 * Math.min(node.depth, 30)) + 'px';
  const toggle = document.createElement('span');
  toggle.className = 'toggle';
  if (childrenOf[row].length) {
    toggle.textContent = collapsed.has(row) ? '\u25b8' : '\u25be';
    toggle.title = 'expand or collapse';
    toggle.addEventListener('click', (e) => { e.stopPropagation(); setCollapsed(row, !collapsed.has(row)); });
  }
  name.appendChild(toggle);
  const label = document.createElement('span');
  label.className = 'name';
  // Below its parent, a path name shows its last step; the whole name is
  // its tooltip.
  const parentName = node.parent >= 0 ? nodes[node.parent].name + '/' : null;
  label.textContent = parentName && node.name.startsWith(parentName) ? node.name.slice(parentName.length) : node.name;
  label.title = node.name;
  name.appendChild(label);
  let summary = null;
  if (node.below > 0) {
    summary = document.createElement('span');
    summary.className = 'below';
    name.appendChild(summary);
  }
  tr.appendChild(name);
  const kind = document.createElement('td');
  kind.textContent = node.kind === 'part' ? 'part' : 'asm';
  tr.appendChild(kind);
  const cells = { summary };
  for (const cls of ['opacity', 'pick', 'colour', 'drawn']) {
    const td = document.createElement('td');
    td.className = cls;
    tr.appendChild(td);
    cells[cls] = td;
  }
  cells.swatch = document.createElement('span');
  cells.swatch.className = 'swatch';
  cells.colourText = document.createTextNode('');
  cells.colour.append(cells.swatch, cells.colourText);
  cellsOf.push(cells);
  // A click selects the row; on a branch's name, its whole subtree; shift
  // or ctrl adds or takes away.
  tr.addEventListener('click', (e) => {
    const rows = childrenOf[row].length && e.target === label ? subtreeRows(row) : [row];
    if (e.shiftKey || e.ctrlKey || e.metaKey) toggleRows(rows);
    else if (selection.size === rows.length && rows.every((r) => selection.has(r))) setSelection([]);
    else setSelection(rows);
  });
  tr.addEventListener('mouseenter', () => setHover(row));
  tr.addEventListener('mouseleave', () => setHover(-1));
  tbody.appendChild(tr);
  return tr;
});

// Which rows the tree lists: below expanded rows, or, with a filter, those
// whose name holds it and the rows above them.
const filterInput = document.getElementById('filter');
function layoutTree() {
  const needle = filterInput.value.trim().toLowerCase();
  const listed = new Array(nodes.length).fill(!needle);
  if (needle) {
    nodes.forEach((node, row) => {
      if (!node.name.toLowerCase().includes(needle)) return;
      for (let r = row; r >= 0 && !listed[r]; r = nodes[r].parent) listed[r] = true;
    });
  } else {
    nodes.forEach((node, row) => {
      const parent = node.parent;
      listed[row] = parent < 0 || (listed[parent] && !collapsed.has(parent));
    });
  }
  let count = 0;
  nodes.forEach((node, row) => {
    tableRows[row].hidden = !listed[row];
    if (!listed[row]) return;
    ++count;
    if (filledAt[row] !== treeVersion) fillRow(row);
  });
  document.getElementById('listed').textContent = needle ? count + ' of ' + nodes.length + ' rows' : '';
}
function setCollapsed(row, yes) {
  if (yes) collapsed.add(row); else collapsed.delete(row);
  const toggle = tableRows[row].querySelector('.toggle');
  toggle.textContent = yes ? '\u25b8' : '\u25be';
  layoutTree();
}
function revealRow(row) {
  let changed = false;
  for (let r = nodes[row].parent; r >= 0; r = nodes[r].parent)
    if (collapsed.has(r)) {
      collapsed.delete(r);
      tableRows[r].querySelector('.toggle').textContent = '\u25be';
      changed = true;
    }
  if (changed) layoutTree();
  tableRows[row].scrollIntoView({ block: 'nearest' });
}
filterInput.addEventListener('input', layoutTree);
document.getElementById('expand').addEventListener('click', () => {
  for (const row of collapsed) tableRows[row].querySelector('.toggle').textContent = '\u25be';
  collapsed.clear();
  layoutTree();
});
document.getElementById('collapse').addEventListener('click', () => {
  nodes.forEach((node, row) => { if (node.depth >= 1 && childrenOf[row].length) setCollapsedQuiet(row); });
  layoutTree();
});
function setCollapsedQuiet(row) {
  collapsed.add(row);
  tableRows[row].querySelector('.toggle').textContent = '\u25b8';
}

const sameLook = (a, b) => {
  for (let i = 0; i < 5; ++i) if (a[i] !== b[i]) return false;
  const sa = a.length > 5 ? a[5] : null, sb = b.length > 5 ? b[5] : null;
  if (!sa || !sb) return sa === sb;
  return sa[0] === sb[0] && sa[1] === sb[1] && sa[2] === sb[2];
};
function changedRows(index) {
  if (index === 0) return 0;
  const now = states[index].looks, before = states[index - 1].looks;
  let count = 0;
  for (let row = 0; row < nodes.length; ++row) if (!sameLook(now[row], before[row])) ++count;
  return count;
}
const summaryText = (s) => [s[0] + ' solid', s[1] + ' ghosted', s[2] + ' hidden'].filter((t, i) => s[i] > 0).join(', ') || 'no part';

// The tree's cells in the state shown: a switch fills the rows listed; a
// row listed later is filled then.
let treeVersion = 0;
const filledAt = new Array(nodes.length).fill(-1);
function fillRow(row) {
  const node = nodes[row];
  const look = lookOf(row);
  const cells = cellsOf[row];
  const tr = tableRows[row];
  cells.opacity.textContent = String(look[0]);
  cells.pick.textContent = look[1] ? 'yes' : 'no';
  cells.swatch.style.background = look[2];
  cells.colourText.data = look[2];
  cells.drawn.textContent = (look[3] ? 'render map' : 'own') + (look[4] ? '' : ', hidden');
  cells.drawn.className = 'drawn' + (look[3] ? ' rm' : '') + (look[4] ? '' : ' hidden');
  if (cells.summary) {
    const s = look.length > 5 ? look[5] : null;
    cells.summary.textContent = '+' + node.below + ' below, not shown' + (s ? ': ' + summaryText(s) : '');
    cells.summary.title = s && instanceOf[row] >= 0
      ? 'Its box stands for the parts left out below it and is drawn ' + (s[3][4] && s[3][0] > 0 ? (s[3][0] >= 100 ? 'solid' : 'see-through') + ' in ' + s[3][2] + ' at ' + s[3][0] + ' %' : 'not at all') + '.'
      : '';
  }
  tr.classList.toggle('changed', stateIndex > 0 && !sameLook(states[stateIndex - 1].looks[row], look));
  tr.classList.toggle('userhidden', userHidden.has(row));
  filledAt[row] = treeVersion;
}
function fillTree() {
  ++treeVersion;
  for (let row = 0; row < nodes.length; ++row) if (!tableRows[row].hidden) fillRow(row);
}

function setSelection(rows, fromView = false) {
  for (const row of selection) tableRows[row].classList.remove('selected');
  selection = new Set(rows.filter((r) => Number.isInteger(r) && r >= 0 && r < nodes.length));
  for (const row of selection) tableRows[row].classList.add('selected');
  highlighted = instancesBelow(selection);
  if (fromView && selection.size) revealRow(Math.min(...selection));
  marksChanged();
  const sorted = [...selection].sort((a, b) => a - b);
  for (const fn of selectionListeners) fn(sorted);
}
function toggleRows(rows) {
  const next = new Set(selection);
  const all = rows.every((r) => next.has(r));
  for (const r of rows) if (all) next.delete(r); else next.add(r);
  setSelection([...next]);
}
// Hovering marks the row; the tree does not scroll for it.
function setHover(row) {
  if (row === hoveredRow) return;
  if (hoveredRow >= 0) tableRows[hoveredRow].classList.remove('hover');
  hoveredRow = row;
  if (row >= 0) tableRows[row].classList.add('hover');
  marksChanged();
}

document.getElementById('title').textContent = data.title;
document.getElementById('legend-sum').hidden = !nodes.some((node) => node.below > 0 && node.mesh >= 0);
document.title = 'ghosting-host: ' + data.title;
const notes = document.getElementById('notes');
for (const text of [data.nodes.length + ' occurrences, ' + data.triangles + ' triangles.'].concat(data.notes)) {
  const line = document.createElement('div');
  line.textContent = text;
  notes.appendChild(line);
}

// ---- the states: selector, previous and next, timeline --------------------
const stateSelect = document.getElementById('state');
const timeline = document.getElementById('timeline');
function addStateEntry(state, i) {
  const option = document.createElement('option');
  option.value = String(i);
  option.textContent = state.title;
  stateSelect.appendChild(option);
  const item = document.createElement('li');
  item.dataset.state = i;
  const title = document.createElement('span');
  title.className = 'what';
  title.textContent = state.title;
  item.appendChild(title);
  const facts = [];
  if (state.outcome) facts.push(state.outcome);
  if (i > 0) { const n = changedRows(i); facts.push(n === 1 ? '1 row changed' : n + ' rows changed'); }
  if (facts.length) {
    const status = document.createElement('span');
    status.className = 'status' + (state.outcome && !/^0x00000000 S_OK$/.test(state.outcome) ? ' bad' : '');
    status.textContent = facts.join(' \u00b7 ');
    item.appendChild(status);
  }
  if (state.omitted && state.omitted.length) {
    const gap = document.createElement('div');
    gap.className = 'omitted';
    gap.textContent = (state.omitted.length === 1 ? '1 state left out before it: ' : state.omitted.length + ' states left out before it: ') +
      state.omitted.join('; ') + '. Rows marked * changed since the state above.';
    item.appendChild(gap);
  }
  item.addEventListener('click', () => showState(i));
  timeline.appendChild(item);
}
states.forEach(addStateEntry);
function writeAddress() {
  const parts = [];
  params.set('state', String(stateIndex));
  for (const [key, value] of params) parts.push(value === '' ? key : key + '=' + value);
  history.replaceState(null, '', '#' + parts.join('&'));
}
function showState(i) {
  if (!Number.isInteger(i) || i < 0 || i >= states.length) return;
  stateIndex = i;
  stateSelect.value = String(i);
  for (const item of timeline.children) item.classList.toggle('current', Number(item.dataset.state) === i);
  document.getElementById('previous').disabled = i === 0;
  document.getElementById('next').disabled = i === states.length - 1;
  fillTree();
  writeAddress();
  looksChanged();
}
stateSelect.addEventListener('change', () => showState(parseInt(stateSelect.value, 10)));
document.getElementById('previous').addEventListener('click', () => showState(stateIndex - 1));
document.getElementById('next').addEventListener('click', () => showState(stateIndex + 1));

// ---- the camera --------------------------------------------------------
const canvas = document.getElementById('canvas');
// #canvas=WxH: a drawing of that size whatever the window's (for pictures
// that must match pixel for pixel).
const fixed = /^(\d+)x(\d+)$/.exec(params.get('canvas') || '');
if (fixed) { canvas.style.width = fixed[1] + 'px'; canvas.style.height = fixed[2] + 'px'; }
const camera = new THREE.PerspectiveCamera(FOV * 180 / Math.PI, 1, 0.01, 100);
camera.up.set(0, 0, 1);
// Seen first from the front right, a little from above.
const looking = (yaw, pitch) => new THREE.Vector3(Math.cos(pitch) * Math.cos(yaw), Math.cos(pitch) * Math.sin(yaw), Math.sin(pitch));
camera.position.copy(looking(-Math.PI / 3, Math.PI / 5)).multiplyScalar(10);
// Left drag turns, right or shift drag pans, the wheel zooms to the
// pointer.
const controls = new OrbitControls(camera, canvas);
controls.zoomToCursor = true;

function boundsOf(list) {
  const low = [Infinity, Infinity, Infinity], high = [-Infinity, -Infinity, -Infinity];
  for (const inst of list)
    for (let a = 0; a < 3; ++a) { low[a] = Math.min(low[a], inst.low[a]); high[a] = Math.max(high[a], inst.high[a]); }
  return { low, high };
}
function sceneBounds(onlyDrawn) {
  const list = onlyDrawn ? instances.filter((inst) => drawnLook(inst.row)) : instances;
  const b = boundsOf(list);
  let any = list.length > 0;
  for (const node of nodes) {
    if (!node.frame) continue;
    any = true;
    b.low[0] = Math.min(b.low[0], node.frame[0]); b.low[1] = Math.min(b.low[1], node.frame[1]); b.low[2] = Math.min(b.low[2], 0);
    b.high[0] = Math.max(b.high[0], node.frame[2]); b.high[1] = Math.max(b.high[1], node.frame[3]); b.high[2] = Math.max(b.high[2], 0);
  }
  if (!any) return onlyDrawn ? sceneBounds(false) : { low: [-1, -1, -1], high: [1, 1, 1] };
  return b;
}
const whole = sceneBounds(false);
const sceneRadius = Math.max(1e-6, Math.hypot(whole.high[0] - whole.low[0], whole.high[1] - whole.low[1], whole.high[2] - whole.low[2]) / 2);
controls.minDistance = sceneRadius * 1e-3;
controls.maxDistance = sceneRadius * 1e3;
// A typical part's size, for thinning edges out when it gets small.
const typicalSize = (() => {
  const sizes = instances.map((inst) => Math.hypot(inst.high[0] - inst.low[0], inst.high[1] - inst.low[1], inst.high[2] - inst.low[2])).sort((a, b) => a - b);
  return sizes.length ? sizes[sizes.length >> 1] : sceneRadius;
})();

// The projection for the canvas's size and the camera's distance: the
// near plane as far out as the scene allows, for depth precision.
function syncCamera() {
  const aspect = canvas.clientWidth / Math.max(1, canvas.clientHeight);
  const distance = camera.position.distanceTo(controls.target);
  const far = distance + sceneRadius * 4;
  const near = Math.max(far * 1e-5, Math.min(distance * 0.05, far * 1e-3));
  if (camera.aspect !== aspect || camera.near !== near || camera.far !== far) {
    camera.aspect = aspect;
    camera.near = near;
    camera.far = far;
    camera.updateProjectionMatrix();
  }
  camera.updateMatrixWorld();
}
function fitBounds(b) {
  const centre = new THREE.Vector3((b.low[0] + b.high[0]) / 2, (b.low[1] + b.high[1]) / 2, (b.low[2] + b.high[2]) / 2);
  const radius = Math.max(1e-6, Math.hypot(b.high[0] - b.low[0], b.high[1] - b.low[1], b.high[2] - b.low[2]) / 2);
  const aspect = canvas.clientWidth / Math.max(1, canvas.clientHeight);
  const half = Math.min(FOV / 2, Math.atan(Math.tan(FOV / 2) * aspect));
  const back = camera.position.clone().sub(controls.target).normalize();
  controls.target.copy(centre);
  camera.position.copy(centre).addScaledVector(back, radius / Math.sin(half) * 1.05);
  controls.update();
  requestDraw();
}
const fit = () => fitBounds(sceneBounds(true));
function fitSelection() {
  const list = [...highlighted].map((k) => instances[k]);
  if (list.length) fitBounds(boundsOf(list)); else fit();
}
function lookFrom(eye, target) {
  controls.target.set(target[0], target[1], target[2]);
  camera.position.set(eye[0], eye[1], eye[2]);
  controls.update();
}
// A world point to page coordinates, and a page point to a ray.
function project(point) {
  syncCamera();
  const v = new THREE.Vector3(point[0], point[1], point[2]).project(camera);
  const rect = canvas.getBoundingClientRect();
  return [rect.left + (v.x + 1) / 2 * rect.width, rect.top + (1 - v.y) / 2 * rect.height];
}
const raycaster = new THREE.Raycaster();
function rayAt(clientX, clientY) {
  syncCamera();
  const rect = canvas.getBoundingClientRect();
  raycaster.setFromCamera(new THREE.Vector2((clientX - rect.left) / rect.width * 2 - 1, 1 - (clientY - rect.top) / rect.height * 2), camera);
  const { origin: o, direction: d } = raycaster.ray;
  return { origin: [o.x, o.y, o.z], dir: [d.x, d.y, d.z] };
}

// ---- the section plane ----------------------------------------------------
// Cuts away what lies beyond a plane across one axis; what is cut away is
// neither drawn nor picked.
const section = { on: false, axis: 2, at: 1, plane: new THREE.Plane(new THREE.Vector3(0, 0, -1), 0) };
function updateSection() {
  section.on = document.getElementById('section').checked;
  section.axis = 'xyz'.indexOf(document.getElementById('section-axis').value);
  section.at = Number(document.getElementById('section-at').value) / 1000;
  const normal = [0, 0, 0];
  normal[section.axis] = -1;
  const position = whole.low[section.axis] + (whole.high[section.axis] - whole.low[section.axis]) * section.at;
  section.plane.normal.set(...normal);
  section.plane.constant = position;
  setClipping(section.on ? [section.plane] : []);
  requestDraw();
}
const clipped = (p) => section.on && section.plane.normal.x * p[0] + section.plane.normal.y * p[1] + section.plane.normal.z * p[2] + section.plane.constant < 0;

// ---- picking -------------------------------------------------------------
function boxHit(origin, dir, low, high) {
  let t0 = 0, t1 = Infinity;
  for (let a = 0; a < 3; ++a) {
    if (Math.abs(dir[a]) < 1e-30) { if (origin[a] < low[a] || origin[a] > high[a]) return Infinity; continue; }
    let ta = (low[a] - origin[a]) / dir[a], tb = (high[a] - origin[a]) / dir[a];
    if (ta > tb) [ta, tb] = [tb, ta];
    t0 = Math.max(t0, ta); t1 = Math.min(t1, tb);
    if (t0 > t1) return Infinity;
  }
  return t0;
}
// The nearest hit of the ray on an instance's triangles, as the ray's
// parameter (the same in world and in the part's own coordinates); a hit
// the section cuts away does not count.
function instanceHit(inst, origin, dir) {
  if (!inst.inverse || boxHit(origin, dir, inst.low, inst.high) === Infinity) return Infinity;
  const o = transform(inst.inverse, origin);
  const q = transform(inst.inverse, [origin[0] + dir[0], origin[1] + dir[1], origin[2] + dir[2]]);
  const d = [q[0] - o[0], q[1] - o[1], q[2] - o[2]];
  const p = meshes[inst.mesh].positions;
  let best = Infinity;
  for (let i = 0; i < p.length; i += 9) {
    const e1 = [p[i + 3] - p[i], p[i + 4] - p[i + 1], p[i + 5] - p[i + 2]];
    const e2 = [p[i + 6] - p[i], p[i + 7] - p[i + 1], p[i + 8] - p[i + 2]];
    const h = [d[1] * e2[2] - d[2] * e2[1], d[2] * e2[0] - d[0] * e2[2], d[0] * e2[1] - d[1] * e2[0]];
    const det = e1[0] * h[0] + e1[1] * h[1] + e1[2] * h[2];
    if (Math.abs(det) < 1e-20) continue;
    const s = [o[0] - p[i], o[1] - p[i + 1], o[2] - p[i + 2]];
    const u = (s[0] * h[0] + s[1] * h[1] + s[2] * h[2]) / det;
    if (u < 0 || u > 1) continue;
    const qv = [s[1] * e1[2] - s[2] * e1[1], s[2] * e1[0] - s[0] * e1[2], s[0] * e1[1] - s[1] * e1[0]];
    const v = (d[0] * qv[0] + d[1] * qv[1] + d[2] * qv[2]) / det;
    if (v < 0 || u + v > 1) continue;
    const t = (e2[0] * qv[0] + e2[1] * qv[1] + e2[2] * qv[2]) / det;
    if (t > 0 && t < best && !clipped([origin[0] + dir[0] * t, origin[1] + dir[1] * t, origin[2] + dir[2] * t])) best = t;
  }
  return best;
}
// Every drawn instance the ray meets, nearest first.
function hitsAlong(origin, dir) {
  const hits = [];
  for (let k = 0; k < instances.length; ++k) {
    if (!drawnLook(instances[k].row)) continue;
    const t = instanceHit(instances[k], origin, dir);
    if (t !== Infinity) hits.push({ instance: k, t });
  }
  return hits.sort((a, b) => a.t - b.t);
}
// What lies under the pointer: the nearest part, and what a click picks,
// the nearest that can be picked (a ghost that cannot lets the click
// through to what lies behind it). Hover and click use this one answer.
function pointAt(clientX, clientY) {
  const { origin, dir } = rayAt(clientX, clientY);
  const hits = hitsAlong(origin, dir);
  const front = hits.length ? instances[hits[0].instance].row : -1;
  let pick = -1;
  for (const hit of hits) {
    const row = instances[hit.instance].row;
    if (drawnLookOf(row)[1] === 1) { pick = row; break; }
  }
  return { front, pick };
}

// ---- drawing --------------------------------------------------------------
const nogl = document.getElementById('nogl');
// The page asks for the context itself: a browser without WebGL 2 gets
// the page's own message, not the library's error.
const gl = canvas.getContext('webgl2', { alpha: false, antialias: true, preserveDrawingBuffer: true });
const glKind = gl ? 'webgl2' : 'none';
let draw = () => {};
let drawnLooks = () => new Map();  // row to the colour and alpha it is drawn in
let looksChanged = () => {};
let marksChanged = () => {};
let setClipping = () => {};
let setTheme = () => {};
let calls = () => 0;  // draw calls of the last frame
if (!gl) {
  nogl.hidden = false;
  canvas.hidden = true;
} else {
  ({ draw, drawnLooks, calls, looksChanged, marksChanged, setClipping, setTheme } = makeRenderer());
}

// The colour a selected part is drawn in: its own, mixed with the
// selection colour that lies farthest from it.
function selectedColour(rgb) {
  let best = SELECTION[0];
  for (const c of SELECTION) if (distance3(c, rgb) > distance3(best, rgb)) best = c;
  return mix(rgb, best, 0.75);
}

function makeRenderer() {
  // Colours reach the screen as the run gives them: no colour spaces, no
  // tone mapping.
  THREE.ColorManagement.enabled = false;
  const renderer = new THREE.WebGLRenderer({ canvas, context: gl, antialias: true, preserveDrawingBuffer: true });
  renderer.outputColorSpace = THREE.LinearSRGBColorSpace;
  renderer.localClippingEnabled = true;
  let theme = THEMES.light;
  const scene = new THREE.Scene();
  // Lit from the eye: a face turned to it shows its colour whole, one seen
  // edge on 30 % of it (the intensities make up for Lambert's 1/pi).
  scene.add(new THREE.AmbientLight(0xffffff, 0.3 * Math.PI));
  const light = new THREE.DirectionalLight(0xffffff, 0.7 * Math.PI);
  scene.add(light, light.target);

  // Normals smooth across a curved surface, folded where it creases.
  const geometries = meshes.map((mesh) => {
    let geometry = new THREE.BufferGeometry();
    geometry.setAttribute('position', new THREE.BufferAttribute(mesh.positions, 3));
    const extent = Math.max(1e-9, ...mesh.high.map((h, a) => h - mesh.low[a]));
    geometry = data.meshes.length === 1 && mesh.count === 12 ? (geometry.computeVertexNormals(), geometry)
      : toCreasedNormals(geometry, CREASE, extent * 1e-6);
    geometry.computeBoundingSphere();
    return geometry;
  });
  // Edges where the surface folds by more than 30 degrees, and open
  // borders, in the mesh's own coordinates; made when first needed.
  const edgeSegments = new Map();
  const edgesOf = (mesh) => {
    if (!edgeSegments.has(mesh)) {
      const edges = new THREE.EdgesGeometry(geometries[mesh], 30);
      edgeSegments.set(mesh, edges.attributes.position.array);
      edges.dispose();
    }
    return edgeSegments.get(mesh);
  };
  const matrices = instances.map((inst) => {
    const m = inst.m;
    return new THREE.Matrix4().set(m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8], m[9], m[10], m[11], 0, 0, 0, 1);
  });
  const instancesOfMesh = meshes.map(() => []);
  instances.forEach((inst, k) => instancesOfMesh[inst.mesh].push(k));
  const faceMaterials = [];
  const lineMaterials = [];

  // Solid parts: one instanced mesh for each shared mesh; faces a little
  // behind the lines drawn on them.
  const opaqueMaterial = new THREE.MeshLambertMaterial({ color: 0xffffff, side: THREE.DoubleSide,
    polygonOffset: true, polygonOffsetFactor: 1, polygonOffsetUnits: 1 });
  faceMaterials.push(opaqueMaterial);
  const makeBatch = (mesh, material, order) => {
    const batch = new THREE.InstancedMesh(geometries[mesh], material, instancesOfMesh[mesh].length);
    batch.instanceMatrix.setUsage(THREE.DynamicDrawUsage);
    batch.setColorAt(0, new THREE.Color());
    batch.instanceColor.setUsage(THREE.DynamicDrawUsage);
    batch.frustumCulled = false;  // its bounds would be the mesh's, not its occurrences'
    batch.count = 0;
    batch.slots = [];  // the instance in each of its slots
    batch.renderOrder = order;
    scene.add(batch);
    return batch;
  };
  const solid = instancesOfMesh.map((list, mesh) => (list.length ? makeBatch(mesh, opaqueMaterial, 0) : null));
  // See-through parts: one instanced mesh for each mesh and opacity, made
  // when first needed. Three draws a double-sided see-through batch back
  // faces first, then front faces.
  const clear = new Map();
  const clearBatch = (mesh, opacity) => {
    const key = mesh + ':' + opacity;
    if (!clear.has(key)) {
      const material = new THREE.MeshLambertMaterial({ transparent: true, opacity: opacity / 100, depthWrite: false,
        side: THREE.DoubleSide, polygonOffset: true, polygonOffsetFactor: 1, polygonOffsetUnits: 1,
        clippingPlanes: section.on ? [section.plane] : [] });
      faceMaterials.push(material);
      clear.set(key, makeBatch(mesh, material, 1));
    }
    return clear.get(key);
  };
  // Edges in world coordinates, merged: one buffer for the ghosts', one
  // for the marked parts' (render map, selection, hover), each vertex with
  // its colour and alpha.
  const makeLines = (order, depthTest) => {
    const geometry = new THREE.BufferGeometry();
    const material = new THREE.LineBasicMaterial({ vertexColors: true, transparent: true, depthWrite: false, depthTest });
    lineMaterials.push(material);
    // Room for one vertex to begin with, so that its shaders can be made
    // at once with the colours' alpha.
    geometry.setAttribute('position', new THREE.BufferAttribute(new Float32Array(3), 3));
    geometry.setAttribute('color', new THREE.BufferAttribute(new Float32Array(4), 4));
    geometry.setDrawRange(0, 0);
    const lines = new THREE.LineSegments(geometry, material);
    lines.frustumCulled = false;
    lines.renderOrder = order;
    lines.capacity = 1;
    scene.add(lines);
    return lines;
  };
  const ghostLines = makeLines(2, true);
  const markLines = makeLines(3, true);
  const selectLines = makeLines(4, false);
  // Fills a line buffer with the edges of the given instances.
  const fillLines = (lines, list) => {
    let vertices = 0;
    for (const [k] of list) vertices += edgesOf(instances[k].mesh).length / 3;
    if (vertices > lines.capacity) {
      lines.capacity = Math.max(vertices, Math.ceil(lines.capacity * 1.5));
      lines.geometry.dispose();
      lines.geometry = new THREE.BufferGeometry();
      lines.geometry.setAttribute('position', new THREE.BufferAttribute(new Float32Array(lines.capacity * 3), 3).setUsage(THREE.DynamicDrawUsage));
      lines.geometry.setAttribute('color', new THREE.BufferAttribute(new Float32Array(lines.capacity * 4), 4).setUsage(THREE.DynamicDrawUsage));
    }
    const position = lines.geometry.attributes.position, colour = lines.geometry.attributes.color;
    const p = position.array, c = colour.array;
    let v = 0;
    for (const [k, rgba] of list) {
      const m = instances[k].m, local = edgesOf(instances[k].mesh);
      for (let i = 0; i < local.length; i += 3, ++v) {
        const x = local[i], y = local[i + 1], z = local[i + 2];
        p[v * 3] = m[0] * x + m[1] * y + m[2] * z + m[3];
        p[v * 3 + 1] = m[4] * x + m[5] * y + m[6] * z + m[7];
        p[v * 3 + 2] = m[8] * x + m[9] * y + m[10] * z + m[11];
        c[v * 4] = rgba[0]; c[v * 4 + 1] = rgba[1]; c[v * 4 + 2] = rgba[2]; c[v * 4 + 3] = rgba[3];
      }
    }
    position.needsUpdate = true;
    colour.needsUpdate = true;
    lines.geometry.setDrawRange(0, v);
    lines.visible = v > 0;
  };

  // The assemblies' frames on the ground; the selected ones marked.
  const frameRows = [];
  const frameLines = [];
  nodes.forEach((node, row) => {
    if (!node.frame) return;
    const [x0, y0, x1, y1] = node.frame;
    frameRows.push(row);
    frameLines.push(x0, y0, 0, x1, y0, 0, x1, y0, 0, x1, y1, 0, x1, y1, 0, x0, y1, 0, x0, y1, 0, x0, y0, 0);
  });
  const frameGeometry = new THREE.BufferGeometry();
  frameGeometry.setAttribute('position', new THREE.Float32BufferAttribute(frameLines, 3));
  const frames = new THREE.LineSegments(frameGeometry, new THREE.LineBasicMaterial({ color: new THREE.Color(...theme.frame), transparent: true, depthWrite: false }));
  const markedFrame = new THREE.LineSegments(frameGeometry.clone(), new THREE.LineBasicMaterial({ color: new THREE.Color(...SELECTION[0]) }));
  markedFrame.renderOrder = 1;
  scene.add(frames, markedFrame);

  // Where each drawn instance sits: its batch and slot.
  const slotOf = new Array(instances.length).fill(null);
  const colour = new THREE.Color();
  const ownColour = (k) => rgbOf(drawnLookOf(instances[k].row)[2]);
  const paint = (k) => {
    const slot = slotOf[k];
    if (!slot) return;
    const rgb = highlighted.has(k) ? selectedColour(ownColour(k)) : ownColour(k);
    slot.batch.setColorAt(slot.index, colour.setRGB(...rgb));
    slot.batch.instanceColor.needsUpdate = true;
  };

  // The looks of the state shown, into the batches: once a switch, not
  // once a frame.
  let looksDirty = true, marksDirty = true;
  function applyLooks() {
    for (const batch of solid) if (batch) { batch.count = 0; batch.slots = []; }
    for (const batch of clear.values()) { batch.count = 0; batch.slots = []; }
    slotOf.fill(null);
    const ghostEdges = [];
    instances.forEach((inst, k) => {
      if (!drawnLook(inst.row)) return;
      const look = drawnLookOf(inst.row);
      const batch = look[0] < 100 ? clearBatch(inst.mesh, look[0]) : solid[inst.mesh];
      batch.setMatrixAt(batch.count, matrices[k]);
      slotOf[k] = { batch, index: batch.count };
      batch.slots.push(k);
      batch.count += 1;
      if (look[0] < 100) ghostEdges.push([k, [...theme.edge, Math.min(1, 0.3 + look[0] / 100)]]);
    });
    for (const batch of [...solid, ...clear.values()])
      if (batch) { batch.instanceMatrix.needsUpdate = true; batch.visible = batch.count > 0; }
    fillLines(ghostLines, ghostEdges);
    looksDirty = false;
    marksDirty = true;
  }
  // Selection, hover and the render map's gold edges. The instances
  // painted last time are painted again, in their own colour or the
  // selection's; after a switch, every one.
  let painted = new Set();
  function applyMarks() {
    for (const k of painted) paint(k);
    painted = new Set(highlighted);
    for (const k of painted) paint(k);
    const marks = [], selected = [];
    instances.forEach((inst, k) => {
      if (!slotOf[k]) return;
      if (highlighted.has(k)) selected.push([k, [...selectedColour(ownColour(k)), 1]]);
      else if (hoveredRow === inst.row) marks.push([k, [...HOVERED, 1]]);
      else if (drawnLookOf(inst.row)[3]) marks.push([k, [...RENDER_MAP, 1]]);
    });
    fillLines(markLines, marks);
    fillLines(selectLines, selected);
    const marked = frameRows.findIndex((row) => selection.has(row));
    markedFrame.visible = marked >= 0;
    if (marked >= 0) markedFrame.geometry.setDrawRange(marked * 8, 8);
    marksDirty = false;
  }

  function draw() {
    const width = Math.max(1, canvas.clientWidth), height = Math.max(1, canvas.clientHeight);
    renderer.setPixelRatio(window.devicePixelRatio || 1);
    const size = renderer.getSize(new THREE.Vector2());
    if (size.x !== width || size.y !== height) renderer.setSize(width, height, false);
    syncCamera();
    light.position.copy(camera.position);
    light.target.position.copy(controls.target);
    if (looksDirty) {
      applyLooks();
      painted = new Set(instances.keys());
    }
    if (marksDirty) applyMarks();
    // Zoomed out, a ghost's edges thin out with its size on the screen, so
    // that dense edges do not turn the ghosts grey.
    const pixels = typicalSize / (2 * Math.max(1e-9, camera.position.distanceTo(controls.target)) * Math.tan(FOV / 2)) * height;
    const fade = Math.min(1, Math.max(0.06, (pixels - 6) / 40));
    ghostLines.material.opacity = fade;
    frames.material.opacity = Math.min(1, Math.max(0.3, fade * 2));
    renderer.render(scene, camera);
  }
  // What the scene holds for each part drawn: its colour and alpha.
  function drawnLooks() {
    const looks = new Map();
    const c = new THREE.Color();
    for (const batch of [...solid, ...clear.values()]) {
      if (!batch) continue;
      for (let i = 0; i < batch.count; ++i) {
        batch.getColorAt(i, c);
        looks.set(instances[batch.slots[i]].row, [c.r, c.g, c.b, batch.material.opacity]);
      }
    }
    return looks;
  }
  function setClipping(planes) {
    for (const material of [...faceMaterials, ...lineMaterials]) material.clippingPlanes = planes;
  }
  function setTheme(name) {
    theme = THEMES[name] || THEMES.light;
    renderer.setClearColor(new THREE.Color(...theme.ground), 1);
    frames.material.color.setRGB(...theme.frame);
    looksDirty = true;
    requestDraw();
  }
  setTheme('light');
  // One frame drawn at once with a ghost and every kind of line, so that
  // the browser makes their shaders now, not at the first switch to a state
  // with ghosts; the first real frame draws over it.
  const used = instancesOfMesh.findIndex((list) => list.length > 0);
  if (used >= 0) {
    const warm = clearBatch(used, 50);
    warm.setMatrixAt(0, matrices[instancesOfMesh[used][0]]);
    warm.count = 1;
    const k = instancesOfMesh[used][0];
    for (const lines of [ghostLines, markLines, selectLines]) fillLines(lines, [[k, [0, 0, 0, 1]]]);
    syncCamera();
    renderer.render(scene, camera);
    warm.count = 0;
    for (const lines of [ghostLines, markLines, selectLines]) fillLines(lines, []);
  }
  return { draw, drawnLooks, calls: () => renderer.info.render.calls, looksChanged: () => { looksDirty = true; requestDraw(); },
    marksChanged: () => { marksDirty = true; requestDraw(); }, setClipping, setTheme };
}

let pending = false;
function requestDraw() {
  if (pending) return;
  pending = true;
  requestAnimationFrame(() => { pending = false; draw(); });
}

// ---- hide, isolate, show all ---------------------------------------------
function hideSelected() {
  for (const k of highlighted) userHidden.add(instances[k].row);
  fillTree();
  looksChanged();
}
function isolateSelected() {
  if (!highlighted.size) return;
  userHidden.clear();
  instances.forEach((inst, k) => { if (!highlighted.has(k)) userHidden.add(inst.row); });
  fillTree();
  looksChanged();
}
function showAll() {
  userHidden.clear();
  fillTree();
  looksChanged();
}

// ---- interaction ----------------------------------------------------------
// The controls turn, pan and zoom; a click that did not move picks; an
// alt-drag draws a box and selects the parts whose centres lie inside.
const tip = document.getElementById('tip');
const boxElement = document.getElementById('box');
let press = null;
controls.addEventListener('change', requestDraw);
canvas.addEventListener('pointerdown', (e) => {
  press = { x: e.clientX, y: e.clientY, box: e.altKey && e.button === 0, add: e.shiftKey || e.ctrlKey || e.metaKey };
  if (press.box) {
    controls.enabled = false;
    if (e.isTrusted) canvas.setPointerCapture(e.pointerId);
  }
}, { capture: true });
function describeHover(at) {
  if (at.front < 0) return null;
  const name = nodes[at.front].name;
  if (at.pick === at.front) return name;
  return name + ' \u2014 cannot be picked; a click ' + (at.pick >= 0 ? 'selects ' + nodes[at.pick].name + ' behind it' : 'goes through it');
}
window.addEventListener('pointermove', (e) => {
  if (press && press.box) {
    const rect = canvas.getBoundingClientRect();
    const [x0, x1] = [Math.min(press.x, e.clientX), Math.max(press.x, e.clientX)];
    const [y0, y1] = [Math.min(press.y, e.clientY), Math.max(press.y, e.clientY)];
    Object.assign(boxElement.style, { left: (x0 - rect.left) + 'px', top: (y0 - rect.top) + 'px', width: (x1 - x0) + 'px', height: (y1 - y0) + 'px' });
    boxElement.hidden = false;
    return;
  }
  if (e.buttons !== 0 || e.target !== canvas) return;
  const at = pointAt(e.clientX, e.clientY);
  setHover(at.pick);
  const text = describeHover(at);
  tip.hidden = text === null;
  if (text !== null) {
    const rect = canvas.getBoundingClientRect();
    tip.textContent = text;
    tip.classList.toggle('nopick', at.pick !== at.front);
    tip.style.left = (e.clientX - rect.left + 14) + 'px';
    tip.style.top = (e.clientY - rect.top + 10) + 'px';
  }
});
window.addEventListener('pointerup', (e) => {
  if (press && press.box) {
    controls.enabled = true;
    boxElement.hidden = true;
    const [x0, x1] = [Math.min(press.x, e.clientX), Math.max(press.x, e.clientX)];
    const [y0, y1] = [Math.min(press.y, e.clientY), Math.max(press.y, e.clientY)];
    const rows = instances.filter((inst) => drawnLook(inst.row)).filter((inst) => {
      const [x, y] = project(inst.centre);
      return x >= x0 && x <= x1 && y >= y0 && y <= y1;
    }).map((inst) => inst.row);
    if (press.add) toggleRows(rows); else setSelection(rows, true);
  } else if (press && e.button === 0 && e.target === canvas && Math.hypot(e.clientX - press.x, e.clientY - press.y) < 4) {
    const row = pointAt(e.clientX, e.clientY).pick;
    if (press.add) { if (row >= 0) toggleRows([row]); } else setSelection(row >= 0 ? [row] : [], true);
  }
  press = null;
});
canvas.addEventListener('mouseleave', () => { tip.hidden = true; setHover(-1); });
const buttons = { fit, 'fit-selection': fitSelection, hide: hideSelected, isolate: isolateSelected, 'show-all': showAll };
for (const [id, action] of Object.entries(buttons)) document.getElementById(id).addEventListener('click', action);
window.addEventListener('keydown', (e) => {
  if (/^(INPUT|SELECT|TEXTAREA)$/.test(e.target.tagName) && e.key !== 'Escape') return;
  if (e.ctrlKey || e.metaKey || e.altKey) return;
  const keys = { f: fit, s: fitSelection, h: hideSelected, i: isolateSelected, a: showAll,
    Escape: () => setSelection([]), ArrowLeft: () => showState(stateIndex - 1), ArrowRight: () => showState(stateIndex + 1) };
  const action = keys[e.key.length === 1 ? e.key.toLowerCase() : e.key];
  if (action) { action(); e.preventDefault(); }
});
for (const id of ['section', 'section-axis', 'section-at']) document.getElementById(id).addEventListener('input', updateSection);
// The theme: light, or dark when asked for (#theme=dark) or when the
// system prefers it.
function chooseTheme(name) {
  document.documentElement.dataset.theme = name;
  document.getElementById('theme').textContent = name === 'dark' ? 'Light' : 'Dark';
  setTheme(name);
}
let themeName = params.get('theme') || (window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light');
document.getElementById('theme').addEventListener('click', () => {
  themeName = themeName === 'dark' ? 'light' : 'dark';
  params.set('theme', themeName);
  chooseTheme(themeName);
  writeAddress();
});
// The tree's width, dragged by its edge.
const tree = document.getElementById('tree');
const splitter = document.getElementById('splitter');
splitter.addEventListener('pointerdown', (e) => {
  splitter.setPointerCapture(e.pointerId);
  const start = e.clientX, width = tree.getBoundingClientRect().width;
  const move = (m) => {
    tree.style.width = Math.max(160, Math.min(window.innerWidth - 200, width + start - m.clientX)) + 'px';
    requestDraw();
  };
  const up = () => { splitter.removeEventListener('pointermove', move); splitter.removeEventListener('pointerup', up); };
  splitter.addEventListener('pointermove', move);
  splitter.addEventListener('pointerup', up);
});
// Until a person moves the view, it stays fitted to the window.
let moved = false;
controls.addEventListener('start', () => { moved = true; });
window.addEventListener('resize', () => { if (!moved) fit(); requestDraw(); });

if (params.get('view') === 'top') camera.position.copy(controls.target).add(looking(-Math.PI / 2, Math.PI / 2 - 1e-4));
chooseTheme(themeName);
layoutTree();
showState(stateIndex);
// Once the page is laid out: the canvas has its final size then.
window.addEventListener('load', () => {
  fit();
  draw();
  window.__scene.ready = true;
  if (params.has('selfcheck')) selfCheck();
});

// A ghost in front of a solid part: a ray from just outside a see-through
// part whose first hit is that part and whose next is a solid one. Null
// when the state has none.
function ghostInFront() {
  const ghosts = instances.filter((inst) => drawnLook(inst.row) && drawnLookOf(inst.row)[0] < 100).slice(0, 60);
  const solids = instances.filter((inst) => drawnLook(inst.row) && drawnLookOf(inst.row)[0] >= 100).slice(0, 60);
  for (const solid of solids) {
    const p = meshes[solid.mesh].positions;
    const step = Math.max(9, Math.floor(p.length / 9 / 6) * 9);
    for (let t = 0; t < p.length; t += step) {
      const target = transform(solid.m, [(p[t] + p[t + 3] + p[t + 6]) / 3, (p[t + 1] + p[t + 4] + p[t + 7]) / 3, (p[t + 2] + p[t + 5] + p[t + 8]) / 3]);
      for (const ghost of ghosts) {
        const d = ghost.centre.map((c, a) => c - target[a]);
        const length = Math.hypot(d[0], d[1], d[2]);
        if (length === 0) continue;
        const extent = Math.hypot(ghost.high[0] - ghost.low[0], ghost.high[1] - ghost.low[1], ghost.high[2] - ghost.low[2]);
        const eye = target.map((c, a) => c + d[a] / length * (length + extent * 0.6));
        const dir = target.map((c, a) => c - eye[a]);
        const hits = hitsAlong(eye, dir);
        if (hits.length >= 2 && instances[hits[0].instance] === ghost && instances[hits[1].instance] === solid)
          return { ghost, solid, eye, target };
      }
    }
  }
  return null;
}

// ---- a read-only view of the scene, for tests --------------------------------
// What the drawing holds, not what the data says: each part's colour and
// opacity as drawn (null when it is not drawn), where its centre and the
// middle of its top are on the page, and for a box standing for parts left
// out, how many of them are solid, ghosted, hidden. aimThroughGhost() turns
// the view to look through a ghost at a solid part and says where to click;
// timeFrames() and timeSwitch() measure the script time of drawing.
const rowName = (selector) => { const label = tbody.querySelector(selector + ' .name'); return label ? label.title : null; };
const quantiles = (times) => {
  const sorted = [...times].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return { median: at(0.5), p90: at(0.9), max: sorted[sorted.length - 1] };
};
window.__scene = {
  ready: false,
  webgl: glKind,
  errors,
  state: () => ({ index: stateIndex, title: states[stateIndex].title }),
  parts: () => {
    draw();
    const looks = drawnLooks();
    return instances.map((inst) => {
      const drawn = looks.get(inst.row);
      const [x, y] = project(inst.centre);
      const top = project([inst.centre[0], inst.centre[1], inst.high[2]]);
      const look = lookOf(inst.row);
      const part = { name: nodes[inst.row].name, pickable: drawnLookOf(inst.row)[1] === 1, x, y, top,
        drawn: drawn ? { colour: hexOf(drawn.slice(0, 3)), opacity: Math.round(drawn[3] * 100) } : null };
      if (look.length > 5) part.leftOut = { solid: look[5][0], ghosted: look[5][1], hidden: look[5][2] };
      return part;
    });
  },
  selected: () => rowName('tr.selected'),
  hovered: () => rowName('tr.hover'),
  tip: () => (tip.hidden ? null : tip.textContent),
  // The box round the parts named (all that are drawn when none), on the
  // page, and the view's.
  extent: (names) => {
    draw();
    const wanted = names ? new Set(names) : null;
    let x0 = Infinity, y0 = Infinity, x1 = -Infinity, y1 = -Infinity;
    for (const inst of instances) {
      if (!drawnLook(inst.row) || (wanted && !wanted.has(nodes[inst.row].name))) continue;
      for (let c = 0; c < 8; ++c) {
        const [x, y] = project([c & 1 ? inst.high[0] : inst.low[0], c & 2 ? inst.high[1] : inst.low[1], c & 4 ? inst.high[2] : inst.low[2]]);
        x0 = Math.min(x0, x); y0 = Math.min(y0, y); x1 = Math.max(x1, x); y1 = Math.max(y1, y);
      }
    }
    const rect = canvas.getBoundingClientRect();
    return { x0, y0, x1, y1, view: { x0: rect.left, y0: rect.top, x1: rect.right, y1: rect.bottom } };
  },
  drawCalls: () => { draw(); return calls(); },
  aimThroughGhost: () => {
    const found = ghostInFront();
    if (!found) return null;
    lookFrom(found.eye, found.target);
    draw();
    const [x, y] = project(found.target);
    return { ghost: nodes[found.ghost.row].name, behind: nodes[found.solid.row].name, x, y };
  },
  timeFrames: (count) => {
    const times = [];
    for (let i = 0; i < count; ++i) {
      camera.position.sub(controls.target).applyAxisAngle(camera.up, 0.02).add(controls.target);
      controls.update();
      const start = performance.now();
      draw();
      times.push(performance.now() - start);
    }
    return quantiles(times);
  },
  timeSwitch: (index) => {
    const start = performance.now();
    stateSelect.value = String(index);
    stateSelect.dispatchEvent(new Event('change'));
    draw();
    return performance.now() - start;
  },
};

// ---- the viewer's interface, for the live session ------------------------------
// The selection (rows) and the states, for a script beside this one.
window.__viewer = {
  nodes,
  selection: () => [...selection].sort((a, b) => a - b),
  setSelection: (rows) => setSelection(Array.from(rows)),
  onSelectionChange: (fn) => { selectionListeners.push(fn); },
  addState: (state) => {
    states.push(state);
    const index = states.length - 1;
    addStateEntry(state, index);
    showState(index);
    return index;
  },
  showState: (i) => showState(i),
  stateCount: () => states.length,
  // Keeps the first state and the last `keep - 1`, so that the page of a
  // long live session stays bounded.
  trimStates: (keep) => {
    const excess = states.length - Math.max(2, keep);
    if (excess <= 0) return;
    const shown = stateIndex;
    states.splice(1, excess);
    stateSelect.textContent = '';
    timeline.textContent = '';
    states.forEach(addStateEntry);
    showState(shown === 0 ? 0 : Math.max(1, shown - excess));
  },
};
// ---- end of the viewer's interface --------------------------------------------

// ---- the self-check (#selfcheck) ------------------------------------------
// Run as a person would: states switched through the selector, clicks and
// hovering as mouse events on the canvas; what the page then shows, in the
// tree and in the drawing, is written into the page as JSON.
function selfCheck() {
  const report = { webgl: glKind, message: nogl.hidden ? null : nogl.textContent.replace(/\s+/g, ' ').trim(), occurrences: nodes.length, states: [], top: [], pick: null };
  const rgbAt = (clientX, clientY) => {
    if (!gl) return null;
    const rect = canvas.getBoundingClientRect();
    const dpr = window.devicePixelRatio || 1;
    const pixel = new Uint8Array(4);
    gl.readPixels(Math.floor((clientX - rect.left) * dpr), Math.floor(canvas.height - (clientY - rect.top) * dpr), 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, pixel);
    return hexOf([pixel[0] / 255, pixel[1] / 255, pixel[2] / 255]);
  };
  const mouse = (type, x, y) => canvas.dispatchEvent(new PointerEvent(type, { clientX: x, clientY: y, button: 0, bubbles: true }));
  const choose = (i) => { stateSelect.value = String(i); stateSelect.dispatchEvent(new Event('change')); draw(); };
  try {
    // The top of every box, seen from above, in the state asked for.
    const checked = stateIndex;
    if (data.meshes.length === 1 && params.get('view') === 'top') {
      draw();
      for (const inst of instances) {
        if (!drawnLook(inst.row)) continue;
        const [x, y] = project([inst.centre[0], inst.centre[1], inst.high[2]]);
        report.top.push({ name: nodes[inst.row].name, x: Math.round(x), y: Math.round(y), read: rgbAt(Math.round(x) + 0.5, Math.round(y) + 0.5) });
      }
    }
    document.getElementById('expand').click();
    states.forEach((state, i) => {
      choose(i);
      const looks = drawnLooks();
      const rows = tableRows.map((tr, row) => {
        const cells = cellsOf[row];
        const drawn = looks.get(row);
        return { name: tr.querySelector('.name').title, kind: tr.children[1].textContent,
          opacity: Number(cells.opacity.textContent), pick: cells.pick.textContent, colour: cells.colour.textContent,
          drawn: cells.drawn.textContent, changed: tr.classList.contains('changed'),
          gl: drawn ? { colour: hexOf(drawn.slice(0, 3)), opacity: Math.round(drawn[3] * 100) } : null };
      });
      report.states.push({ title: stateSelect.options[i].textContent, rows });
    });
    choose(checked);

    // A click through a ghost; the controls, which would capture the
    // pointer, left out of it.
    const found = ghostInFront();
    controls.enabled = false;
    if (found) {
      lookFrom(found.eye, found.target);
      draw();
      const [x, y] = project(found.target);
      mouse('pointermove', x, y);
      const hovered = tbody.querySelector('tr.hover .name');
      mouse('pointerdown', x, y);
      mouse('pointerup', x, y);
      const selected = tbody.querySelector('tr.selected .name');
      draw();
      report.pick = { state: stateSelect.options[stateIndex].textContent, ghost: nodes[found.ghost.row].name,
        behind: nodes[found.solid.row].name, x, y, hovered: hovered ? hovered.title : null,
        selected: selected ? selected.title : null, tip: tip.hidden ? null : tip.textContent };
    }
    controls.enabled = true;
  } catch (e) {
    errors.push('self-check: ' + (e && e.stack ? e.stack : e));
  }
  for (let error = gl ? gl.getError() : 0; error; error = gl.getError()) errors.push('WebGL error 0x' + error.toString(16));
  report.resources = performance.getEntriesByType('resource').map((r) => r.name);
  report.errors = errors;
  const out = document.getElementById('selfcheck');
  out.textContent = JSON.stringify(report);
  out.dataset.done = 'true';
}
