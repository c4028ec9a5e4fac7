// The assembly as displayed, drawn with three.js: geometry uploaded once,
// each state only a look per occurrence. Opaque parts are instanced per
// shared mesh; see-through ones are drawn after them, farthest first,
// writing no depth, each its back faces before its front faces, its edges
// over it. Picking casts a ray over the placed triangles on the CPU, so that
// the pick attribute decides what a click lands on.
import * as THREE from 'three';
import { OrbitControls } from 'three/addons/controls/OrbitControls.js';

const errors = [];
window.addEventListener('error', (e) => errors.push('error: ' + e.message));
document.addEventListener('securitypolicyviolation', (e) =>
  errors.push('blocked by the page policy: ' + e.violatedDirective + ' ' + e.blockedURI));
const consoleError = console.error.bind(console);
console.error = (...args) => { errors.push('console: ' + args.join(' ')); consoleError(...args); };

const data = JSON.parse(document.getElementById('ghosting-data').textContent);
const params = new Map(location.hash.replace(/^#/, '').split('&').filter((p) => p)
  .map((p) => { const at = p.indexOf('='); return at < 0 ? [p, ''] : [p.slice(0, at), p.slice(at + 1)]; }));

const BACKGROUND = [238 / 255, 240 / 255, 243 / 255];
const EDGE = [0.22, 0.24, 0.28];
const RENDER_MAP = [0.85, 0.62, 0.0];
const SELECTED = [1.0, 0.45, 0.0];
const HOVERED = [0.1, 0.45, 1.0];
const FRAME = [0.55, 0.58, 0.63];
const FOV = 40 * Math.PI / 180;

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

// ---- state and selection ---------------------------------------------
let stateIndex = Math.min(states.length - 1, Math.max(0, parseInt(params.get('state') || '0', 10) || 0));
let selectedRow = -1;  // the row picked last, of the selected ones
let selectedRows = new Set();
const selectionListeners = [];
let hoveredRow = -1;
let highlighted = new Set();  // instances of the selected row and below it
const lookOf = (row) => states[stateIndex].looks[row];
const drawnLook = (row) => { const l = lookOf(row); return l[4] === 1 && l[0] > 0; };

function instancesBelow(row) {
  const found = new Set();
  const stack = [row];
  while (stack.length) {
    const r = stack.pop();
    if (instanceOf[r] >= 0) found.add(instanceOf[r]);
    for (const c of childrenOf[r]) stack.push(c);
  }
  return found;
}

// ---- the tree ----------------------------------------------------------
const tbody = document.getElementById('rows');
const tableRows = nodes.map((node, row) => {
  const tr = document.createElement('tr');
  tr.dataset.row = row;
  const name = document.createElement('td');
  name.style.paddingLeft = (6 + 14 * Math.min(node.depth, 30)) + 'px';
  const label = document.createElement('span');
  label.className = 'name';
  // Below its parent, a path name shows its last step; the whole name is
  // its tooltip.
  const parentName = node.parent >= 0 ? nodes[node.parent].name + '/' : null;
  label.textContent = parentName && node.name.startsWith(parentName) ? node.name.slice(parentName.length) : node.name;
  label.title = node.name;
  name.appendChild(label);
  if (node.below > 0) {
    const below = document.createElement('span');
    below.className = 'below';
    below.textContent = '+' + node.below + ' below, not shown';
    name.appendChild(below);
  }
  tr.appendChild(name);
  const kind = document.createElement('td');
  kind.textContent = node.kind === 'part' ? 'part' : 'asm';
  tr.appendChild(kind);
  for (const cls of ['opacity', 'pick', 'colour', 'drawn']) {
    const td = document.createElement('td');
    td.className = cls;
    tr.appendChild(td);
  }
  tr.addEventListener('click', (e) => {
    const adding = e.shiftKey || e.ctrlKey || e.metaKey;
    select(!adding && row === selectedRow && selectedRows.size === 1 ? -1 : row, false, adding);
  });
  tr.addEventListener('mouseenter', () => setHover(row, false));
  tr.addEventListener('mouseleave', () => setHover(-1, false));
  tbody.appendChild(tr);
  return tr;
});

function fillTree() {
  const previous = stateIndex > 0 ? states[stateIndex - 1].looks : null;
  nodes.forEach((node, row) => {
    const look = lookOf(row);
    const tr = tableRows[row];
    const cells = tr.children;
    cells[2].textContent = String(look[0]);
    cells[3].textContent = look[1] ? 'yes' : 'no';
    cells[4].textContent = '';
    const swatch = document.createElement('span');
    swatch.className = 'swatch';
    swatch.style.background = look[2];
    cells[4].appendChild(swatch);
    cells[4].appendChild(document.createTextNode(look[2]));
    cells[5].textContent = (look[3] ? 'render map' : 'own') + (look[4] ? '' : ', hidden');
    cells[5].className = 'drawn' + (look[3] ? ' rm' : '') + (look[4] ? '' : ' hidden');
    const changed = previous !== null && previous[row].some((v, i) => v !== look[i]);
    tr.classList.toggle('changed', changed);
  });
}

// A click selects one row (or none); with shift or ctrl it adds the row to
// the selection, or takes it out.
function select(row, fromView, adding = false) {
  if (adding && row < 0) return;
  const rows = adding ? new Set(selectedRows) : new Set();
  if (row >= 0 && adding && rows.has(row)) rows.delete(row); else if (row >= 0) rows.add(row);
  setSelectedRows(rows, row);
  if (row >= 0 && fromView) tableRows[row].scrollIntoView({ block: 'nearest' });
}
function setSelectedRows(rows, last) {
  selectedRows = rows;
  selectedRow = rows.has(last) ? last : (rows.size ? Math.max(...rows) : -1);
  tableRows.forEach((tr, r) => tr.classList.toggle('selected', rows.has(r)));
  highlighted = new Set();
  for (const r of rows) for (const k of instancesBelow(r)) highlighted.add(k);
  requestDraw();
  const sorted = [...rows].sort((a, b) => a - b);
  for (const listener of selectionListeners) listener(sorted);
}
function setHover(row, fromView) {
  if (row === hoveredRow) return;
  if (hoveredRow >= 0) tableRows[hoveredRow].classList.remove('hover');
  hoveredRow = row;
  if (row >= 0) {
    tableRows[row].classList.add('hover');
    if (fromView) tableRows[row].scrollIntoView({ block: 'nearest' });
  }
  requestDraw();
}

document.getElementById('title').textContent = data.title;
document.title = 'ghosting-host: ' + data.title;
const notes = document.getElementById('notes');
for (const text of [data.nodes.length + ' occurrences, ' + data.triangles + ' triangles.'].concat(data.notes)) {
  const line = document.createElement('div');
  line.textContent = text;
  notes.appendChild(line);
}
const stateSelect = document.getElementById('state');
states.forEach((state, i) => {
  const option = document.createElement('option');
  option.value = String(i);
  option.textContent = state.title;
  stateSelect.appendChild(option);
});
stateSelect.value = String(stateIndex);
stateSelect.addEventListener('change', () => { stateIndex = parseInt(stateSelect.value, 10); fillTree(); requestDraw(); });
fillTree();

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
// Left drag turns, right or shift drag pans, the wheel zooms.
const controls = new OrbitControls(camera, canvas);

function sceneBounds(onlyDrawn) {
  const low = [Infinity, Infinity, Infinity], high = [-Infinity, -Infinity, -Infinity];
  let any = false;
  for (const inst of instances) {
    if (onlyDrawn && !drawnLook(inst.row)) continue;
    any = true;
    for (let a = 0; a < 3; ++a) { low[a] = Math.min(low[a], inst.low[a]); high[a] = Math.max(high[a], inst.high[a]); }
  }
  for (const node of nodes) {
    if (!node.frame) continue;
    any = true;
    low[0] = Math.min(low[0], node.frame[0]); low[1] = Math.min(low[1], node.frame[1]); low[2] = Math.min(low[2], 0);
    high[0] = Math.max(high[0], node.frame[2]); high[1] = Math.max(high[1], node.frame[3]); high[2] = Math.max(high[2], 0);
  }
  if (!any) return onlyDrawn ? sceneBounds(false) : { low: [-1, -1, -1], high: [1, 1, 1] };
  return { low, high };
}
const whole = sceneBounds(false);
const sceneRadius = Math.max(1e-6, Math.hypot(whole.high[0] - whole.low[0], whole.high[1] - whole.low[1], whole.high[2] - whole.low[2]) / 2);
controls.minDistance = sceneRadius * 1e-3;
controls.maxDistance = sceneRadius * 1e3;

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
function fit() {
  const b = sceneBounds(true);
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
// parameter (the same in world and in the part's own coordinates).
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
    if (t > 0 && t < best) best = t;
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
// What a click picks: the nearest part that can be picked; a ghost that
// cannot lets the click through to what lies behind it.
function pickAt(clientX, clientY, pickableOnly) {
  const { origin, dir } = rayAt(clientX, clientY);
  for (const hit of hitsAlong(origin, dir)) {
    const row = instances[hit.instance].row;
    if (!pickableOnly || lookOf(row)[1] === 1) return row;
  }
  return -1;
}

// ---- drawing --------------------------------------------------------------
const nogl = document.getElementById('nogl');
// The page asks for the context itself: a browser without WebGL 2 gets
// the page's own message, not the library's error.
const gl = canvas.getContext('webgl2', { alpha: false, antialias: true, preserveDrawingBuffer: true });
const glKind = gl ? 'webgl2' : 'none';
let draw = () => {};
let drawnLooks = () => new Map();  // row to the colour and alpha it is drawn in
if (!gl) {
  nogl.hidden = false;
  canvas.hidden = true;
} else {
  ({ draw, drawnLooks } = makeRenderer());
}

function makeRenderer() {
  // Colours reach the screen as the run gives them: no colour spaces, no
  // tone mapping.
  THREE.ColorManagement.enabled = false;
  const renderer = new THREE.WebGLRenderer({ canvas, context: gl, antialias: true, preserveDrawingBuffer: true });
  renderer.outputColorSpace = THREE.LinearSRGBColorSpace;
  renderer.setClearColor(new THREE.Color(...BACKGROUND), 1);
  const scene = new THREE.Scene();
  // Lit from the eye: a face turned to it shows its colour whole, one seen
  // edge on 30 % of it (the intensities make up for Lambert's 1/pi).
  scene.add(new THREE.AmbientLight(0xffffff, 0.3 * Math.PI));
  const light = new THREE.DirectionalLight(0xffffff, 0.7 * Math.PI);
  scene.add(light, light.target);

  const geometries = meshes.map((mesh) => {
    const geometry = new THREE.BufferGeometry();
    geometry.setAttribute('position', new THREE.BufferAttribute(mesh.positions, 3));
    geometry.computeVertexNormals();  // flat: a soup shares no vertex
    geometry.computeBoundingSphere();
    return geometry;
  });
  // Edges where the surface folds by more than 30 degrees, and open
  // borders; made when a part first needs them.
  const edgeGeometries = new Map();
  const edgesOf = (mesh) => {
    if (!edgeGeometries.has(mesh)) edgeGeometries.set(mesh, new THREE.EdgesGeometry(geometries[mesh], 30));
    return edgeGeometries.get(mesh);
  };
  const matrices = instances.map((inst) => {
    const m = inst.m;
    return new THREE.Matrix4().set(m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8], m[9], m[10], m[11], 0, 0, 0, 1);
  });
  const placed = (object, k) => {
    object.matrixAutoUpdate = false;
    object.matrix.copy(matrices[k]);
    object.matrixWorldNeedsUpdate = true;
    return object;
  };

  // Opaque parts: one instanced mesh for each shared mesh, holding those of
  // its occurrences that are opaque in the state shown. Faces a little
  // behind the lines drawn on them.
  const instancesOfMesh = meshes.map(() => []);
  instances.forEach((inst, k) => instancesOfMesh[inst.mesh].push(k));
  const opaqueMaterial = new THREE.MeshLambertMaterial({ color: 0xffffff, side: THREE.DoubleSide,
    polygonOffset: true, polygonOffsetFactor: 1, polygonOffsetUnits: 1 });
  const solid = instancesOfMesh.map((list, mesh) => {
    if (list.length === 0) return null;
    const batch = new THREE.InstancedMesh(geometries[mesh], opaqueMaterial, list.length);
    batch.instanceMatrix.setUsage(THREE.DynamicDrawUsage);
    batch.setColorAt(0, new THREE.Color());
    batch.instanceColor.setUsage(THREE.DynamicDrawUsage);
    batch.frustumCulled = false;  // its bounds would be the mesh's, not its occurrences'
    batch.count = 0;
    batch.slots = [];  // the instance in each of its slots
    scene.add(batch);
    return batch;
  });
  // See-through parts, and the edges of any part, one object each, made
  // when first needed.
  const clear = new Map();
  const clearOf = (k) => {
    if (!clear.has(k)) {
      const material = new THREE.MeshLambertMaterial({ transparent: true, depthWrite: false, side: THREE.DoubleSide,
        polygonOffset: true, polygonOffsetFactor: 1, polygonOffsetUnits: 1 });
      const mesh = placed(new THREE.Mesh(geometries[instances[k].mesh], material), k);
      scene.add(mesh);
      clear.set(k, mesh);
    }
    return clear.get(k);
  };
  const edges = new Map();
  const edgesFor = (k) => {
    if (!edges.has(k)) {
      const lines = placed(new THREE.LineSegments(edgesOf(instances[k].mesh), new THREE.LineBasicMaterial()), k);
      scene.add(lines);
      edges.set(k, lines);
    }
    return edges.get(k);
  };

  // The assemblies' frames on the ground; the selected one marked.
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
  const frames = new THREE.LineSegments(frameGeometry, new THREE.LineBasicMaterial({ color: new THREE.Color(...FRAME) }));
  const markedFrame = new THREE.LineSegments(frameGeometry.clone(), new THREE.LineBasicMaterial({ color: new THREE.Color(...SELECTED) }));
  markedFrame.renderOrder = 1;
  scene.add(frames, markedFrame);

  const tinted = (row, k) => {
    let rgb = rgbOf(lookOf(row)[2]);
    if (highlighted.has(k)) rgb = rgb.map((c, a) => c * 0.55 + SELECTED[a] * 0.45);
    else if (hoveredRow === row) rgb = rgb.map((c, a) => c * 0.8 + HOVERED[a] * 0.2);
    return new THREE.Color(...rgb);
  };
  const edgeLook = (row, k, alpha) => {
    if (highlighted.has(k)) return [SELECTED, 1];
    if (hoveredRow === row) return [HOVERED, 1];
    if (lookOf(row)[3]) return [RENDER_MAP, 1];
    return [EDGE, Math.min(1, 0.35 + alpha)];
  };
  const showEdges = (k, alpha, order) => {
    const lines = edgesFor(k);
    const [rgb, opacity] = edgeLook(instances[k].row, k, alpha);
    lines.visible = true;
    lines.material.color.setRGB(...rgb);
    lines.material.opacity = opacity;
    lines.material.transparent = opacity < 1;
    lines.material.depthWrite = opacity >= 1;
    lines.renderOrder = order;
  };

  // The looks of the state shown, onto the scene's objects.
  function applyLooks() {
    for (const batch of solid) if (batch) { batch.count = 0; batch.slots = []; }
    for (const mesh of clear.values()) mesh.visible = false;
    for (const lines of edges.values()) lines.visible = false;
    const eye = camera.position;
    const seeThrough = [];
    instances.forEach((inst, k) => {
      if (!drawnLook(inst.row)) return;
      const look = lookOf(inst.row);
      if (look[0] < 100) { seeThrough.push(k); return; }
      const batch = solid[inst.mesh];
      batch.setMatrixAt(batch.count, matrices[k]);
      batch.setColorAt(batch.count, tinted(inst.row, k));
      batch.slots.push(k);
      batch.count += 1;
      // Marked opaque parts: render map, selection, hover.
      if (look[3] || highlighted.has(k) || hoveredRow === inst.row) showEdges(k, 1, 0);
    });
    for (const batch of solid) if (batch) { batch.instanceMatrix.needsUpdate = true; batch.instanceColor.needsUpdate = true; }
    // Farthest first, each its faces and then its edges.
    const distance = (k) => { const c = instances[k].centre; return Math.hypot(c[0] - eye.x, c[1] - eye.y, c[2] - eye.z); };
    seeThrough.sort((a, b) => distance(b) - distance(a));
    seeThrough.forEach((k, order) => {
      const mesh = clearOf(k);
      const alpha = lookOf(instances[k].row)[0] / 100;
      mesh.visible = true;
      mesh.material.color.copy(tinted(instances[k].row, k));
      mesh.material.opacity = alpha;
      mesh.renderOrder = 2 + 2 * order;
      showEdges(k, alpha, 3 + 2 * order);
    });
    const mark = frameRows.indexOf(selectedRow);
    markedFrame.visible = mark >= 0;
    if (mark >= 0) markedFrame.geometry.setDrawRange(mark * 8, 8);
  }

  function draw() {
    const width = Math.max(1, canvas.clientWidth), height = Math.max(1, canvas.clientHeight);
    renderer.setPixelRatio(window.devicePixelRatio || 1);
    const size = renderer.getSize(new THREE.Vector2());
    if (size.x !== width || size.y !== height) renderer.setSize(width, height, false);
    syncCamera();
    light.position.copy(camera.position);
    light.target.position.copy(controls.target);
    applyLooks();
    renderer.render(scene, camera);
  }
  // What the scene holds for each part drawn: its colour and alpha.
  function drawnLooks() {
    const looks = new Map();
    const colour = new THREE.Color();
    for (const batch of solid) {
      if (!batch) continue;
      for (let i = 0; i < batch.count; ++i) {
        batch.getColorAt(i, colour);
        looks.set(instances[batch.slots[i]].row, [colour.r, colour.g, colour.b, batch.material.opacity]);
      }
    }
    for (const [k, mesh] of clear)
      if (mesh.visible) looks.set(instances[k].row, [mesh.material.color.r, mesh.material.color.g, mesh.material.color.b, mesh.material.opacity]);
    return looks;
  }
  return { draw, drawnLooks };
}

let pending = false;
function requestDraw() {
  if (pending) return;
  pending = true;
  requestAnimationFrame(() => { pending = false; draw(); });
}

// ---- interaction ----------------------------------------------------------
// The controls turn, pan and zoom; a click that did not move picks.
const tip = document.getElementById('tip');
let press = null;
controls.addEventListener('change', requestDraw);
canvas.addEventListener('mousedown', (e) => { press = { x: e.clientX, y: e.clientY }; });
window.addEventListener('mousemove', (e) => {
  if (e.buttons !== 0 || e.target !== canvas) return;
  const row = pickAt(e.clientX, e.clientY, false);
  setHover(row, true);
  tip.hidden = row < 0;
  if (row >= 0) {
    const rect = canvas.getBoundingClientRect();
    tip.textContent = nodes[row].name;
    tip.style.left = (e.clientX - rect.left + 14) + 'px';
    tip.style.top = (e.clientY - rect.top + 10) + 'px';
  }
});
window.addEventListener('mouseup', (e) => {
  if (press && e.button === 0 && e.target === canvas && Math.hypot(e.clientX - press.x, e.clientY - press.y) < 4)
    select(pickAt(e.clientX, e.clientY, true), true, e.shiftKey || e.ctrlKey || e.metaKey);
  press = null;
});
canvas.addEventListener('mouseleave', () => { tip.hidden = true; setHover(-1, false); });
document.getElementById('fit').addEventListener('click', fit);
window.addEventListener('keydown', (e) => { if (e.key === 'f' || e.key === 'F') fit(); });
// Until a person moves the view, it stays fitted to the window.
let moved = false;
controls.addEventListener('start', () => { moved = true; });
window.addEventListener('resize', () => { if (!moved) fit(); requestDraw(); });

if (params.get('view') === 'top') camera.position.copy(controls.target).add(looking(-Math.PI / 2, Math.PI / 2 - 1e-4));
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
  const ghosts = instances.filter((inst) => drawnLook(inst.row) && lookOf(inst.row)[0] < 100).slice(0, 60);
  const solids = instances.filter((inst) => drawnLook(inst.row) && lookOf(inst.row)[0] >= 100).slice(0, 60);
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
// opacity as drawn (null when it is not drawn) and where its centre and the
// middle of its top are on the page. aimThroughGhost() turns the view to
// look through a ghost at a solid part and says where to click.
const rowName = (selector) => { const label = tbody.querySelector(selector + ' .name'); return label ? label.title : null; };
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
      return { name: nodes[inst.row].name, pickable: lookOf(inst.row)[1] === 1, x, y, top,
        drawn: drawn ? { colour: hexOf(drawn.slice(0, 3)), opacity: Math.round(drawn[3] * 100) } : null };
    });
  },
  selected: () => rowName('tr.selected'),
  hovered: () => rowName('tr.hover'),
  aimThroughGhost: () => {
    const found = ghostInFront();
    if (!found) return null;
    lookFrom(found.eye, found.target);
    draw();
    const [x, y] = project(found.target);
    return { ghost: nodes[found.ghost.row].name, behind: nodes[found.solid.row].name, x, y };
  },
};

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
  const mouse = (type, x, y) => canvas.dispatchEvent(new MouseEvent(type, { clientX: x, clientY: y, button: 0, bubbles: true }));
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
    states.forEach((state, i) => {
      choose(i);
      const looks = drawnLooks();
      const rows = tableRows.map((tr, row) => {
        const cells = tr.children;
        const drawn = looks.get(row);
        return { name: cells[0].querySelector('.name').title, kind: cells[1].textContent,
          opacity: Number(cells[2].textContent), pick: cells[3].textContent, colour: cells[4].textContent,
          drawn: cells[5].textContent, changed: tr.classList.contains('changed'),
          gl: drawn ? { colour: hexOf(drawn.slice(0, 3)), opacity: Math.round(drawn[3] * 100) } : null };
      });
      report.states.push({ title: stateSelect.options[i].textContent, rows });
    });
    choose(checked);

    // A click through a ghost.
    const found = ghostInFront();
    if (found) {
      lookFrom(found.eye, found.target);
      draw();
      const [x, y] = project(found.target);
      mouse('mousemove', x, y);
      const hovered = tbody.querySelector('tr.hover .name');
      mouse('mousedown', x, y);
      mouse('mouseup', x, y);
      const selected = tbody.querySelector('tr.selected .name');
      draw();
      report.pick = { state: stateSelect.options[stateIndex].textContent, ghost: nodes[found.ghost.row].name,
        behind: nodes[found.solid.row].name, x, y, hovered: hovered ? hovered.title : null,
        selected: selected ? selected.title : null };
    }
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

// ---- the viewer's interface, for the live session's controls (live.js) ----------
// The selection (sorted rows), and states added while the page is open, each
// of the form of data.states[i].
window.__viewer = {
  nodes,
  selection: () => [...selectedRows].sort((a, b) => a - b),
  setSelection: (rows) => setSelectedRows(new Set(rows.filter((r) => r >= 0 && r < nodes.length)), -1),
  onSelectionChange: (listener) => { selectionListeners.push(listener); },
  addState: (state) => {
    states.push(state);
    const option = document.createElement('option');
    option.value = String(states.length - 1);
    option.textContent = state.title;
    stateSelect.appendChild(option);
    window.__viewer.showState(states.length - 1);
    return states.length - 1;
  },
  showState: (i) => {
    stateIndex = Math.max(0, Math.min(states.length - 1, i));
    stateSelect.value = String(stateIndex);
    fillTree();
    requestDraw();
  },
  stateCount: () => states.length,
  // Keeps the first state and the last `keep - 1`, so that a long session's
  // page stays bounded.
  trimStates: (keep) => {
    const excess = states.length - Math.max(2, keep);
    if (excess <= 0) return;
    const shown = stateIndex;
    states.splice(1, excess);
    for (let i = 0; i < excess; ++i) stateSelect.remove(1);
    stateSelect.querySelectorAll('option').forEach((option, i) => { option.value = String(i); });
    window.__viewer.showState(shown === 0 ? 0 : Math.max(1, shown - excess));
  },
};
