// The assembly as displayed, in WebGL: geometry uploaded once, each state
// only a look per occurrence. Opaque parts first with depth writes, then the
// see-through ones back to front without, each drawn back faces first, its
// edges over it. Picking casts a ray over the placed triangles on the CPU.
(function () {
  'use strict';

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

  // Flat normals, bounds and the feature edges of a triangle soup: edges
  // where the surface folds by more than 30 degrees, and open borders.
  function prepareMesh(positions) {
    const count = positions.length / 9;
    const normals = new Float32Array(positions.length);
    const low = [Infinity, Infinity, Infinity], high = [-Infinity, -Infinity, -Infinity];
    for (let i = 0; i < positions.length; i += 3)
      for (let a = 0; a < 3; ++a) { low[a] = Math.min(low[a], positions[i + a]); high[a] = Math.max(high[a], positions[i + a]); }
    const size = Math.max(high[0] - low[0], high[1] - low[1], high[2] - low[2], 1e-9);
    const quantum = size * 1e-5;
    const ids = new Map();
    const vertex = (i) => {
      const key = Math.round(positions[i] / quantum) + ',' + Math.round(positions[i + 1] / quantum) + ',' + Math.round(positions[i + 2] / quantum);
      let id = ids.get(key);
      if (id === undefined) { id = ids.size; ids.set(key, id); }
      return id;
    };
    const faceNormal = new Float32Array(count * 3);
    const edges = new Map();
    const lines = [];
    for (let t = 0; t < count; ++t) {
      const o = t * 9;
      const ux = positions[o + 3] - positions[o], uy = positions[o + 4] - positions[o + 1], uz = positions[o + 5] - positions[o + 2];
      const vx = positions[o + 6] - positions[o], vy = positions[o + 7] - positions[o + 1], vz = positions[o + 8] - positions[o + 2];
      let nx = uy * vz - uz * vy, ny = uz * vx - ux * vz, nz = ux * vy - uy * vx;
      const length = Math.hypot(nx, ny, nz);
      if (length === 0) continue;
      nx /= length; ny /= length; nz /= length;
      faceNormal.set([nx, ny, nz], t * 3);
      for (let c = 0; c < 3; ++c) normals.set([nx, ny, nz], o + c * 3);
      const v = [vertex(o), vertex(o + 3), vertex(o + 6)];
      for (let e = 0; e < 3; ++e) {
        const a = v[e], b = v[(e + 1) % 3];
        if (a === b) continue;
        const key = a < b ? a + ' ' + b : b + ' ' + a;
        const seen = edges.get(key);
        if (seen === undefined) { edges.set(key, { t, e, shared: false, fold: false }); continue; }
        seen.shared = true;
        const s = seen.t * 3;
        if (nx * faceNormal[s] + ny * faceNormal[s + 1] + nz * faceNormal[s + 2] < 0.866) seen.fold = true;
      }
    }
    for (const edge of edges.values()) {
      if (edge.shared && !edge.fold) continue;
      const o = edge.t * 9;
      const p = o + edge.e * 3, q = o + ((edge.e + 1) % 3) * 3;
      lines.push(positions[p], positions[p + 1], positions[p + 2], positions[q], positions[q + 1], positions[q + 2]);
    }
    return { positions, normals, count, low, high, lines: new Float32Array(lines) };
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
  let selectedRow = -1;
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
    tr.addEventListener('click', () => select(row === selectedRow ? -1 : row, false));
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

  function select(row, fromView) {
    if (selectedRow >= 0) tableRows[selectedRow].classList.remove('selected');
    selectedRow = row;
    highlighted = row >= 0 ? instancesBelow(row) : new Set();
    if (row >= 0) {
      tableRows[row].classList.add('selected');
      if (fromView) tableRows[row].scrollIntoView({ block: 'nearest' });
    }
    requestDraw();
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
  const camera = { target: [0, 0, 0], distance: 10, yaw: -Math.PI / 3, pitch: Math.PI / 5 };
  function basis() {
    const cp = Math.cos(camera.pitch);
    const back = [cp * Math.cos(camera.yaw), cp * Math.sin(camera.yaw), Math.sin(camera.pitch)];
    const eye = camera.target.map((t, a) => t + camera.distance * back[a]);
    const forward = back.map((v) => -v);
    let right = [forward[1], -forward[0], 0];  // forward x up(z)
    const rl = Math.hypot(right[0], right[1]) || 1;
    right = right.map((v) => v / rl);
    const up = [right[1] * forward[2] - right[2] * forward[1], right[2] * forward[0] - right[0] * forward[2], right[0] * forward[1] - right[1] * forward[0]];
    return { eye, forward, right, up };
  }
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
  function fit() {
    const b = sceneBounds(true);
    camera.target = [0, 1, 2].map((a) => (b.low[a] + b.high[a]) / 2);
    const radius = Math.max(1e-6, Math.hypot(b.high[0] - b.low[0], b.high[1] - b.low[1], b.high[2] - b.low[2]) / 2);
    const aspect = canvas.clientWidth / Math.max(1, canvas.clientHeight);
    const half = Math.min(FOV / 2, Math.atan(Math.tan(FOV / 2) * aspect));
    camera.distance = radius / Math.sin(half) * 1.05;
    requestDraw();
  }
  function lookFrom(eye, target) {
    const d = [0, 1, 2].map((a) => eye[a] - target[a]);
    camera.target = target.slice();
    camera.distance = Math.hypot(d[0], d[1], d[2]);
    camera.pitch = Math.asin(Math.max(-1, Math.min(1, d[2] / camera.distance)));
    camera.yaw = Math.atan2(d[1], d[0]);
  }
  function viewProjection() {
    const { eye, forward, right, up } = basis();
    const aspect = canvas.clientWidth / Math.max(1, canvas.clientHeight);
    const far = camera.distance + sceneRadius * 4;
    const near = Math.max(far * 1e-5, Math.min(camera.distance * 0.05, far * 1e-3));
    const f = 1 / Math.tan(FOV / 2);
    const view = [right, up, forward.map((v) => -v)];
    const m = new Float32Array(16);  // column-major
    const rows = [];
    for (let r = 0; r < 3; ++r) rows.push([view[r][0], view[r][1], view[r][2], -(view[r][0] * eye[0] + view[r][1] * eye[1] + view[r][2] * eye[2])]);
    const p = [[f / aspect, 0, 0, 0], [0, f, 0, 0], [0, 0, (far + near) / (near - far), 2 * far * near / (near - far)], [0, 0, -1, 0]];
    for (let r = 0; r < 4; ++r)
      for (let c = 0; c < 4; ++c) {
        let s = 0;
        for (let k = 0; k < 3; ++k) s += p[r][k] * rows[k][c];
        if (c === 3) s += p[r][3];
        m[c * 4 + r] = s;
      }
    return m;
  }
  // A world point to page coordinates, and a page point to a ray.
  function project(point) {
    const m = viewProjection();
    const x = m[0] * point[0] + m[4] * point[1] + m[8] * point[2] + m[12];
    const y = m[1] * point[0] + m[5] * point[1] + m[9] * point[2] + m[13];
    const w = m[3] * point[0] + m[7] * point[1] + m[11] * point[2] + m[15];
    const rect = canvas.getBoundingClientRect();
    return [rect.left + (x / w + 1) / 2 * rect.width, rect.top + (1 - y / w) / 2 * rect.height];
  }
  function rayAt(clientX, clientY) {
    const rect = canvas.getBoundingClientRect();
    const nx = (clientX - rect.left) / rect.width * 2 - 1;
    const ny = 1 - (clientY - rect.top) / rect.height * 2;
    const { eye, forward, right, up } = basis();
    const t = Math.tan(FOV / 2), aspect = rect.width / Math.max(1, rect.height);
    const dir = [0, 1, 2].map((a) => forward[a] + right[a] * nx * t * aspect + up[a] * ny * t);
    return { origin: eye, dir };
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
  let gl = canvas.getContext('webgl2', { alpha: false, antialias: true, preserveDrawingBuffer: true });
  let glKind = gl ? 'webgl2' : '';
  if (!gl) {
    gl = canvas.getContext('webgl', { alpha: false, antialias: true, preserveDrawingBuffer: true });
    glKind = gl ? 'webgl1' : 'none';
  }
  let draw = () => {};
  let lastDrawn = new Map();  // row to the colour and alpha it was last drawn in
  if (!gl) {
    nogl.hidden = false;
    canvas.hidden = true;
  } else {
    draw = makeRenderer();
  }

  function makeRenderer() {
    const vs = 'attribute vec3 aPos; attribute vec3 aNormal; attribute vec4 aM0; attribute vec4 aM1; attribute vec4 aM2; attribute vec4 aColour;\n' +
      'uniform mat4 uViewProj; uniform vec3 uLight; uniform float uFlat; varying vec4 vColour;\n' +
      'void main() { vec4 p = vec4(aPos, 1.0); vec3 w = vec3(dot(aM0, p), dot(aM1, p), dot(aM2, p));\n' +
      '  vec3 n = normalize(vec3(dot(aM0.xyz, aNormal), dot(aM1.xyz, aNormal), dot(aM2.xyz, aNormal)) + vec3(1e-12));\n' +
      '  float light = uFlat > 0.5 ? 1.0 : 0.3 + 0.7 * abs(dot(n, uLight));\n' +
      '  vColour = vec4(aColour.rgb * light, aColour.a); gl_Position = uViewProj * vec4(w, 1.0); }';
    const fs = 'precision mediump float; varying vec4 vColour; void main() { gl_FragColor = vColour; }';
    const compile = (type, source) => {
      const shader = gl.createShader(type);
      gl.shaderSource(shader, source);
      gl.compileShader(shader);
      if (!gl.getShaderParameter(shader, gl.COMPILE_STATUS)) throw new Error(gl.getShaderInfoLog(shader));
      return shader;
    };
    const program = gl.createProgram();
    gl.attachShader(program, compile(gl.VERTEX_SHADER, vs));
    gl.attachShader(program, compile(gl.FRAGMENT_SHADER, fs));
    gl.bindAttribLocation(program, 0, 'aPos');
    gl.linkProgram(program);
    if (!gl.getProgramParameter(program, gl.LINK_STATUS)) throw new Error(gl.getProgramInfoLog(program));
    gl.useProgram(program);
    const at = {};
    for (const name of ['aPos', 'aNormal', 'aM0', 'aM1', 'aM2', 'aColour']) at[name] = gl.getAttribLocation(program, name);
    const un = {};
    for (const name of ['uViewProj', 'uLight', 'uFlat']) un[name] = gl.getUniformLocation(program, name);
    const perInstance = [at.aM0, at.aM1, at.aM2, at.aColour];

    // Instancing: WebGL 2 has it, WebGL 1 through its extension; without
    // either every part is drawn on its own.
    let divisor = null, drawInstanced = null;
    if (glKind === 'webgl2') {
      divisor = (loc, d) => gl.vertexAttribDivisor(loc, d);
      drawInstanced = (mode, count, n) => gl.drawArraysInstanced(mode, 0, count, n);
    } else {
      const ext = gl.getExtension('ANGLE_instanced_arrays');
      if (ext) {
        divisor = (loc, d) => ext.vertexAttribDivisorANGLE(loc, d);
        drawInstanced = (mode, count, n) => ext.drawArraysInstancedANGLE(mode, 0, count, n);
      }
    }

    const gpu = meshes.map((mesh) => {
      const faces = gl.createBuffer();
      const interleaved = new Float32Array(mesh.count * 18);
      for (let v = 0; v < mesh.count * 3; ++v) {
        interleaved.set(mesh.positions.subarray(v * 3, v * 3 + 3), v * 6);
        interleaved.set(mesh.normals.subarray(v * 3, v * 3 + 3), v * 6 + 3);
      }
      gl.bindBuffer(gl.ARRAY_BUFFER, faces);
      gl.bufferData(gl.ARRAY_BUFFER, interleaved, gl.STATIC_DRAW);
      const edges = gl.createBuffer();
      gl.bindBuffer(gl.ARRAY_BUFFER, edges);
      gl.bufferData(gl.ARRAY_BUFFER, mesh.lines, gl.STATIC_DRAW);
      return { faces, edges, vertices: mesh.count * 3, edgeVertices: mesh.lines.length / 3 };
    });
    const frameRows = [];
    const frameLines = [];
    nodes.forEach((node, row) => {
      if (!node.frame) return;
      const [x0, y0, x1, y1] = node.frame;
      frameRows.push(row);
      frameLines.push(x0, y0, 0, x1, y0, 0, x1, y0, 0, x1, y1, 0, x1, y1, 0, x0, y1, 0, x0, y1, 0, x0, y0, 0);
    });
    const frames = gl.createBuffer();
    gl.bindBuffer(gl.ARRAY_BUFFER, frames);
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array(frameLines), gl.STATIC_DRAW);
    const instanceBuffer = gl.createBuffer();
    const identity = [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0];

    function bindGeometry(buffer, withNormals) {
      gl.bindBuffer(gl.ARRAY_BUFFER, buffer);
      gl.enableVertexAttribArray(at.aPos);
      gl.vertexAttribPointer(at.aPos, 3, gl.FLOAT, false, withNormals ? 24 : 12, 0);
      if (withNormals) {
        gl.enableVertexAttribArray(at.aNormal);
        gl.vertexAttribPointer(at.aNormal, 3, gl.FLOAT, false, 24, 12);
      } else {
        gl.disableVertexAttribArray(at.aNormal);
        gl.vertexAttrib3f(at.aNormal, 0, 0, 1);
      }
    }
    // One placement and colour for what follows, as constant attributes.
    function setConstant(m, colour) {
      for (const loc of perInstance) gl.disableVertexAttribArray(loc);
      gl.vertexAttrib4f(at.aM0, m[0], m[1], m[2], m[3]);
      gl.vertexAttrib4f(at.aM1, m[4], m[5], m[6], m[7]);
      gl.vertexAttrib4f(at.aM2, m[8], m[9], m[10], m[11]);
      gl.vertexAttrib4fv(at.aColour, colour);
    }
    function looksColour(row, k) {
      const look = lookOf(row);
      let rgb = rgbOf(look[2]);
      const alpha = look[0] / 100;
      lastDrawn.set(row, [rgb[0], rgb[1], rgb[2], alpha]);
      if (highlighted.has(k)) rgb = rgb.map((c, a) => c * 0.55 + SELECTED[a] * 0.45);
      else if (hoveredRow === row) rgb = rgb.map((c, a) => c * 0.8 + HOVERED[a] * 0.2);
      return [rgb[0], rgb[1], rgb[2], alpha];
    }
    function edgeColour(row, k, alpha) {
      if (highlighted.has(k)) return SELECTED.concat(1);
      if (hoveredRow === row) return HOVERED.concat(1);
      if (lookOf(row)[3]) return RENDER_MAP.concat(1);
      return EDGE.concat(Math.min(1, 0.35 + alpha));
    }
    function drawEdges(inst, k, alpha) {
      const g = gpu[inst.mesh];
      if (g.edgeVertices === 0) return;
      gl.uniform1f(un.uFlat, 1);
      bindGeometry(g.edges, false);
      setConstant(inst.m, edgeColour(inst.row, k, alpha));
      gl.drawArrays(gl.LINES, 0, g.edgeVertices);
      gl.uniform1f(un.uFlat, 0);
    }

    return function frame() {
      const dpr = window.devicePixelRatio || 1;
      const width = Math.max(1, Math.round(canvas.clientWidth * dpr)), height = Math.max(1, Math.round(canvas.clientHeight * dpr));
      if (canvas.width !== width || canvas.height !== height) { canvas.width = width; canvas.height = height; }
      gl.viewport(0, 0, width, height);
      gl.clearColor(BACKGROUND[0], BACKGROUND[1], BACKGROUND[2], 1);
      gl.clear(gl.COLOR_BUFFER_BIT | gl.DEPTH_BUFFER_BIT);
      gl.useProgram(program);
      const { eye, forward } = basis();
      gl.uniformMatrix4fv(un.uViewProj, false, viewProjection());
      gl.uniform3f(un.uLight, forward[0], forward[1], forward[2]);
      gl.uniform1f(un.uFlat, 0);
      gl.enable(gl.DEPTH_TEST);
      gl.depthFunc(gl.LEQUAL);
      lastDrawn = new Map();

      // Opaque parts, instanced per mesh.
      gl.disable(gl.BLEND);
      gl.depthMask(true);
      gl.disable(gl.CULL_FACE);
      // Faces a little behind the lines drawn on them.
      gl.enable(gl.POLYGON_OFFSET_FILL);
      gl.polygonOffset(1, 1);
      const opaque = meshes.map(() => []);
      const clear = [];
      instances.forEach((inst, k) => {
        if (!drawnLook(inst.row)) return;
        if (lookOf(inst.row)[0] >= 100) opaque[inst.mesh].push(k); else clear.push(k);
      });
      opaque.forEach((list, mesh) => {
        if (list.length === 0) return;
        bindGeometry(gpu[mesh].faces, true);
        if (drawInstanced) {
          const attrs = new Float32Array(list.length * 16);
          list.forEach((k, i) => { attrs.set(instances[k].m, i * 16); attrs.set(looksColour(instances[k].row, k), i * 16 + 12); });
          gl.bindBuffer(gl.ARRAY_BUFFER, instanceBuffer);
          gl.bufferData(gl.ARRAY_BUFFER, attrs, gl.DYNAMIC_DRAW);
          perInstance.forEach((loc, i) => {
            gl.enableVertexAttribArray(loc);
            gl.vertexAttribPointer(loc, 4, gl.FLOAT, false, 64, i * 16);
            divisor(loc, 1);
          });
          drawInstanced(gl.TRIANGLES, gpu[mesh].vertices, list.length);
          perInstance.forEach((loc) => divisor(loc, 0));
        } else {
          for (const k of list) {
            setConstant(instances[k].m, looksColour(instances[k].row, k));
            gl.drawArrays(gl.TRIANGLES, 0, gpu[mesh].vertices);
          }
        }
      });
      // Marked opaque parts: render map, selection, hover.
      opaque.forEach((list) => list.forEach((k) => {
        const row = instances[k].row;
        if (lookOf(row)[3] || highlighted.has(k) || hoveredRow === row) drawEdges(instances[k], k, 1);
      }));
      // The assemblies' frames on the ground.
      if (frameRows.length) {
        gl.uniform1f(un.uFlat, 1);
        bindGeometry(frames, false);
        setConstant(identity, FRAME.concat(1));
        gl.drawArrays(gl.LINES, 0, frameRows.length * 8);
        const mark = frameRows.indexOf(selectedRow);
        if (mark >= 0) {
          setConstant(identity, SELECTED.concat(1));
          gl.drawArrays(gl.LINES, mark * 8, 8);
        }
        gl.uniform1f(un.uFlat, 0);
      }

      // See-through parts, farthest first, over what is drawn, writing no
      // depth: each its back faces, then its front faces, then its edges.
      const distance = (k) => { const c = instances[k].centre; return Math.hypot(c[0] - eye[0], c[1] - eye[1], c[2] - eye[2]); };
      clear.sort((a, b) => distance(b) - distance(a));
      gl.enable(gl.BLEND);
      gl.blendFunc(gl.SRC_ALPHA, gl.ONE_MINUS_SRC_ALPHA);
      gl.depthMask(false);
      gl.enable(gl.CULL_FACE);
      for (const k of clear) {
        const inst = instances[k];
        const colour = looksColour(inst.row, k);
        const mirrored = inst.m[0] * (inst.m[5] * inst.m[10] - inst.m[6] * inst.m[9]) - inst.m[1] * (inst.m[4] * inst.m[10] - inst.m[6] * inst.m[8]) + inst.m[2] * (inst.m[4] * inst.m[9] - inst.m[5] * inst.m[8]) < 0;
        gl.frontFace(mirrored ? gl.CW : gl.CCW);
        bindGeometry(gpu[inst.mesh].faces, true);
        setConstant(inst.m, colour);
        gl.cullFace(gl.FRONT);
        gl.drawArrays(gl.TRIANGLES, 0, gpu[inst.mesh].vertices);
        gl.cullFace(gl.BACK);
        gl.drawArrays(gl.TRIANGLES, 0, gpu[inst.mesh].vertices);
        gl.disable(gl.CULL_FACE);
        drawEdges(inst, k, colour[3]);
        gl.enable(gl.CULL_FACE);
      }
      gl.frontFace(gl.CCW);
      gl.disable(gl.CULL_FACE);
      gl.depthMask(true);
      gl.disable(gl.BLEND);
    };
  }

  let pending = false;
  function requestDraw() {
    if (pending) return;
    pending = true;
    requestAnimationFrame(() => { pending = false; draw(); });
  }

  // ---- interaction ----------------------------------------------------------
  const tip = document.getElementById('tip');
  let drag = null;
  canvas.addEventListener('contextmenu', (e) => e.preventDefault());
  canvas.addEventListener('mousedown', (e) => {
    drag = { x: e.clientX, y: e.clientY, moved: false, pan: e.button === 2 || e.shiftKey };
  });
  window.addEventListener('mousemove', (e) => {
    if (drag) {
      const dx = e.clientX - drag.x, dy = e.clientY - drag.y;
      if (!drag.moved && Math.hypot(dx, dy) < 4) return;
      drag.moved = true;
      drag.x = e.clientX; drag.y = e.clientY;
      if (drag.pan) {
        const { right, up } = basis();
        const scale = 2 * camera.distance * Math.tan(FOV / 2) / Math.max(1, canvas.clientHeight);
        camera.target = camera.target.map((t, a) => t - right[a] * dx * scale + up[a] * dy * scale);
      } else {
        camera.yaw -= dx * 0.008;
        camera.pitch = Math.max(-1.55, Math.min(1.55, camera.pitch + dy * 0.008));
      }
      requestDraw();
      return;
    }
    if (e.target !== canvas) return;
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
    if (drag && !drag.moved && e.button === 0 && e.target === canvas) select(pickAt(e.clientX, e.clientY, true), true);
    drag = null;
  });
  canvas.addEventListener('mouseleave', () => { tip.hidden = true; setHover(-1, false); });
  canvas.addEventListener('wheel', (e) => {
    e.preventDefault();
    camera.distance = Math.max(sceneRadius * 1e-3, camera.distance * Math.exp(e.deltaY * 0.0015));
    requestDraw();
  }, { passive: false });
  document.getElementById('fit').addEventListener('click', fit);
  window.addEventListener('keydown', (e) => { if (e.key === 'f' || e.key === 'F') fit(); });
  // Until a person moves the view, it stays fitted to the window.
  let moved = false;
  for (const type of ['mousedown', 'wheel']) canvas.addEventListener(type, () => { moved = true; });
  window.addEventListener('resize', () => { if (!moved) fit(); requestDraw(); });

  function viewFromTop() { camera.yaw = -Math.PI / 2; camera.pitch = Math.PI / 2 - 1e-4; }
  if (params.get('view') === 'top') viewFromTop();
  // Once the page is laid out: the canvas has its final size then.
  window.addEventListener('load', () => {
    fit();
    draw();
    if (params.has('selfcheck')) selfCheck();
  });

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
        const rows = tableRows.map((tr, row) => {
          const cells = tr.children;
          const drawn = lastDrawn.get(row);
          return { name: cells[0].querySelector('.name').title, kind: cells[1].textContent,
            opacity: Number(cells[2].textContent), pick: cells[3].textContent, colour: cells[4].textContent,
            drawn: cells[5].textContent, changed: tr.classList.contains('changed'),
            gl: drawn ? { colour: hexOf(drawn.slice(0, 3)), opacity: Math.round(drawn[3] * 100) } : null };
        });
        report.states.push({ title: stateSelect.options[i].textContent, rows });
      });
      choose(checked);

      // A click through a ghost: a ray from just outside a see-through part
      // whose first hit is that part and whose next is a solid one.
      let found = null;
      const ghosts = instances.filter((inst) => drawnLook(inst.row) && lookOf(inst.row)[0] < 100).slice(0, 60);
      const solids = instances.filter((inst) => drawnLook(inst.row) && lookOf(inst.row)[0] >= 100).slice(0, 60);
      search:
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
            if (hits.length >= 2 && instances[hits[0].instance] === ghost && instances[hits[1].instance] === solid) {
              found = { ghost, solid, eye, target };
              break search;
            }
          }
        }
      }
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
})();
