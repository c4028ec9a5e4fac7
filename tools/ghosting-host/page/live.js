// The live session's controls, in the page that `ghosting-host --serve`
// serves (never in the --html file). The person selects in the view or the
// tree (the viewer owns the selection) and applies an operation to it with a
// button or a key; the operation goes to the session as the command a
// script line would hold, and the answer (the status, the looks the host now
// shows, the host calls made) becomes a new state of the viewer and a line
// of the history. Every look drawn is the host's: this script works none
// out. Other pages on the same session are followed by polling.
(() => {
  'use strict';
  const viewer = window.__viewer;
  const token = new URLSearchParams(location.search).get('token') || '';
  const POLL_MS = 400;
  const HISTORY_KEPT = 200;
  const STATES_KEPT = 100;  // in the selector: the first and the last 99
  const nodes = viewer.nodes;

  // ---- the command text -------------------------------------------------------
  // A name as a script line holds it: quoted when it has a space, a tab or a
  // comma, or starts with a quote.
  const quoted = (name) => (name !== '' && !/[ \t,]/.test(name) && name[0] !== '"')
    ? name : '"' + name.replace(/["\\]/g, '\\$&') + '"';
  const topOf = (row) => { while (nodes[row].parent >= 0) row = nodes[row].parent; return row; };
  const names = (rows) => rows.map((r) => quoted(nodes[r].name)).join(' ');

  // ---- the controls -------------------------------------------------------------
  const style = document.createElement('style');
  style.textContent = `
#live { display: flex; flex-wrap: wrap; align-items: center; gap: 6px 10px; padding: 5px 10px; background: #f6f7f9; border-bottom: 1px solid #cfd4da; }
#live button { font: inherit; padding: 2px 8px; }
#live .group { display: flex; align-items: center; gap: 4px; padding-right: 10px; border-right: 1px solid #d8dce1; }
#live kbd { font-size: 10px; color: #667; margin-left: 3px; }
#live-status { flex-basis: 100%; min-height: 17px; font-family: ui-monospace, monospace; font-size: 12px; white-space: pre-wrap; }
#live-status.failed { color: #b00020; font-weight: 600; }
#live-status.ended { color: #fff; background: #6b7280; padding: 2px 6px; }
#live-history { margin: 0; padding: 4px 8px 6px 30px; max-height: 180px; overflow: auto; border-bottom: 1px solid #e3e6ea; font-family: ui-monospace, monospace; font-size: 11px; }
#live-history li.failed { color: #b00020; }
`;
  document.head.appendChild(style);

  const bar = document.createElement('div');
  bar.id = 'live';
  document.querySelector('header').after(bar);
  const group = () => { const g = document.createElement('span'); g.className = 'group'; bar.appendChild(g); return g; };
  const control = (parent, tag, props) => { const e = Object.assign(document.createElement(tag), props); parent.appendChild(e); return e; };
  const button = (parent, id, text, key, title, action) => {
    const b = control(parent, 'button', { id, type: 'button', title });
    b.append(text);
    if (key) control(b, 'kbd', { textContent: key });
    b.addEventListener('click', action);
    return b;
  };

  const ghosting = group();
  const pick = control(ghosting, 'label', { title: 'Ghosts stay pickable' });
  const pickBox = control(pick, 'input', { type: 'checkbox', id: 'live-pick' });
  pick.append(' pickable');
  button(ghosting, 'live-ghost', 'Ghost', 'G', 'Ghost the selection', () => onSelection('ghost', (rows) =>
    `ghost ${names(rows)} ${pickBox.checked ? 'pick' : 'nopick'}`));
  const colour = control(ghosting, 'select', { id: 'live-colour', title: 'The colour to ghost in' });
  for (const word of ['red', 'green', 'blue', 'yellow', 'black']) control(colour, 'option', { value: word, textContent: word });
  button(ghosting, 'live-ghost-colour', 'Ghost in colour', 'C', 'Ghost the selection in the colour chosen',
    () => onSelection('ghost in a colour', (rows) => `ghost-color ${colour.value} ${names(rows)}`));
  button(ghosting, 'live-semi', 'Semi-transparent', 'T', 'Make the selection semi-transparent',
    () => onSelection('make semi-transparent', (rows) => `semi-transparent ${names(rows)}`));
  const root = control(ghosting, 'select', { id: 'live-root', title: 'The assembly ghosted around the selection' });
  control(root, 'option', { value: '-1', textContent: 'root: the selection\'s' });
  nodes.forEach((node, row) => {
    if (node.kind !== 'part') control(root, 'option', { value: String(row), textContent: 'root: ' + node.name });
  });
  button(ghosting, 'live-all-but', 'Ghost all but the selection', 'E',
    'Ghost the root assembly, keeping the selection solid', () => onSelection('ghost all but it', (rows) => {
      let top = parseInt(root.value, 10);
      if (top < 0) {
        const tops = new Set(rows.map(topOf));
        if (tops.size !== 1) return fail('the selection lies below ' + tops.size + ' roots: choose the root');
        top = [...tops][0];
      }
      return `ghost-all-except ${quoted(nodes[top].name)} ${names(rows)} ${pickBox.checked ? 'pick' : 'nopick'}`;
    }));

  const undo = group();
  button(undo, 'live-unghost', 'Unghost', 'U', 'Undo the ghosting of the selection',
    () => onSelection('unghost', (rows) => `unghost ${names(rows)}`));
  button(undo, 'live-unghost-all', 'Unghost all', '\u21e7U', 'Undo all the ghosting', () => send('unghost-all'));

  const host = group();
  const hostColour = control(host, 'input', { type: 'color', id: 'live-host-colour', value: '#3366cc', title: 'A colour of the host\'s own' });
  button(host, 'live-set-colour', 'Colour', '', 'The host\'s own edit: colour the selection',
    () => onSelection('colour', (rows) => `set-color ${hostColour.value} ${names(rows)}`));
  const opacity = control(host, 'input', { type: 'number', id: 'live-opacity', min: 0, max: 100, value: 50, title: 'Opacity, 0 to 100' });
  opacity.style.width = '4em';
  button(host, 'live-set-opacity', 'Opacity', '', 'The host\'s own edit: the selection\'s opacity',
    () => onSelection('set the opacity of', (rows) => `set-opacity ${parseInt(opacity.value, 10)} ${names(rows)}`));
  button(host, 'live-pickable', 'Pickable', '', 'The host\'s own edit: the selection can be picked',
    () => onSelection('make pickable', (rows) => `set-pick pick ${names(rows)}`));
  button(host, 'live-unpickable', 'Not pickable', '', 'The host\'s own edit: the selection cannot be picked',
    () => onSelection('make unpickable', (rows) => `set-pick nopick ${names(rows)}`));
  button(host, 'live-save', 'Save state', 'V', 'Save the selection\'s look as its initial state',
    () => onSelection('save the state of', (rows) => `save-state ${names(rows)}`));

  button(bar, 'live-stop', 'Stop the session', '', 'Tear the scene down and stop the server', stop);
  const status = control(bar, 'div', { id: 'live-status' });
  const history = document.createElement('ol');
  history.id = 'live-history';
  document.getElementById('tree').prepend(history);

  window.addEventListener('keydown', (e) => {
    const target = e.target;
    if (target && (target.tagName === 'INPUT' || target.tagName === 'SELECT') || e.altKey || e.ctrlKey || e.metaKey) return;
    // The viewer's own keys (F, S, H, I, A, Esc, arrows) stay its own.
    const keys = { g: 'live-ghost', c: 'live-ghost-colour', t: 'live-semi', e: 'live-all-but', u: 'live-unghost', U: 'live-unghost-all', v: 'live-save' };
    const id = keys[e.key];
    if (id) { e.preventDefault(); document.getElementById(id).click(); }
  });

  // ---- talking to the session ---------------------------------------------------
  let version = 0;   // the newest state shown: the page comes with the session's first
  let historyVersion = 0;  // the version the history shown is of
  let ended = false;
  let inFlight = 0;
  const answers = [];  // this page's, newest last, for tests and the status line

  function say(text, kind) {
    status.textContent = text;
    status.className = kind || '';
  }
  function fail(text) { say(text, 'failed'); return null; }

  function onSelection(what, make) {
    const rows = viewer.selection();
    if (rows.length === 0) return fail('Select a part first (click it in the view or the tree) to ' + what + '.');
    const command = make(rows);
    if (command) send(command);
  }

  async function call(path, body) {
    const response = await fetch(path, {
      method: body === undefined ? 'GET' : 'POST',
      headers: Object.assign({ 'X-Ghosting-Token': token }, body === undefined ? {} : { 'Content-Type': 'application/json' }),
      body: body === undefined ? undefined : JSON.stringify(body),
      cache: 'no-store',
    });
    let answer = null;
    try { answer = await response.json(); } catch { answer = { error: 'an answer that is no JSON (HTTP ' + response.status + ')' }; }
    return { ok: response.ok, status: response.status, answer };
  }

  function showState(state) {
    if (!state || state.version <= version) return;
    version = state.version;
    viewer.addState({ title: '#' + state.version + ' ' + state.title, looks: state.looks, outcome: state.outcome });
    viewer.trimStates(STATES_KEPT);
  }

  function showHistory(entries) {
    history.textContent = '';
    for (const entry of entries.slice(-HISTORY_KEPT)) {
      const li = control(history, 'li', { value: entry.version });
      li.textContent = entry.command + '  \u2192 ' + entry.status + (entry.exception ? ': ' + entry.exception : '');
      if (entry.status !== 'S_OK') li.className = 'failed';
    }
    history.scrollTop = history.scrollHeight;
  }

  async function send(command) {
    if (ended) return fail('The session has ended.');
    inFlight += 1;
    say('\u2026 ' + command);
    try {
      const { ok, status: http, answer } = await call('/api/command', { command });
      answers.push({ command, http, answer });
      if (!ok) return fail(command + ': ' + (answer.error || 'refused (HTTP ' + http + ')'));
      showState(answer.state);
      const failed = answer.calls.filter((c) => !c.ran || c.status !== '0x00000000');
      let text = command + '  \u2192 ' + answer.status;
      if (answer.exception) text += '\nan exception escaped the plug-in: ' + answer.exception + ' (the scene stays as it was left)';
      for (const c of failed.slice(0, 3)) text += '\n  ' + c.call + ' \u2192 ' + (c.ran ? c.status + ' ' + c.name : c.note);
      text += '\n' + answer.changed.length + ' looks changed, ' + answer.trace.length + ' host calls' +
        (answer.traceOmitted ? ' (' + answer.traceOmitted + ' more not listed)' : '');
      say(text, answer.status === 'S_OK' ? '' : 'failed');
      await poll();
    } catch (error) {
      fail(command + ': the session does not answer (' + error.message + ')');
    } finally {
      inFlight -= 1;
    }
  }

  function end(text) {
    ended = true;
    say(text, 'ended');
    for (const b of bar.querySelectorAll('button')) b.disabled = true;
  }

  async function stop() {
    if (ended) return;
    try {
      await call('/api/stop', {});
    } catch { /* it may go before it answers */ }
    end('The session was stopped: the scene is torn down, the server has gone.');
  }

  async function poll() {
    if (ended) return;
    try {
      const { ok, answer } = await call('/api/state?since=' + Math.min(version, historyVersion));
      if (!ok) return;
      if (answer.state) showState(answer.state);
      if (answer.history) { showHistory(answer.history); historyVersion = answer.version; }
      if (answer.stopping) end('The session was stopped: the scene is torn down, the server has gone.');
    } catch {
      end('The session has ended: the server does not answer any more.');
    }
  }
  poll();
  const timer = setInterval(() => { if (ended) clearInterval(timer); else poll(); }, POLL_MS);

  // ---- a read-only view, for tests ---------------------------------------------
  window.__live = {
    version: () => version,
    busy: () => inFlight > 0,
    ended: () => ended,
    answers: () => answers.slice(),
    status: () => status.textContent,
  };
})();
