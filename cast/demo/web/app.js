// Demo web client of the Rezura Rode cast server: reads the desktop companion's
// health, picks a monitor, switches remote control and drives the pointer and
// keyboard through the companion's WebSocket control channel.
'use strict';

const HELPER = 'http://127.0.0.1:8086';
const HEALTH_URL = HELPER + '/health';
const WS_URL = 'ws://127.0.0.1:8086/ws';

// Windows virtual-key codes by KeyboardEvent.code (the key's position on a US
// keyboard): the companion speaks them. Used as they are for keys whose code
// no layout moves, and for the others when the browser names no code.
const VK = (() => {
  const map = {
    Backspace: 0x08, Tab: 0x09, Enter: 0x0d, NumpadEnter: 0x0d, Pause: 0x13, CapsLock: 0x14,
    Escape: 0x1b, Space: 0x20, PageUp: 0x21, PageDown: 0x22, End: 0x23, Home: 0x24,
    ArrowLeft: 0x25, ArrowUp: 0x26, ArrowRight: 0x27, ArrowDown: 0x28, PrintScreen: 0x2c,
    Insert: 0x2d, Delete: 0x2e, MetaLeft: 0x5b, MetaRight: 0x5c, ContextMenu: 0x5d,
    NumpadMultiply: 0x6a, NumpadAdd: 0x6b, NumpadSubtract: 0x6d, NumpadDecimal: 0x6e,
    NumpadDivide: 0x6f, NumLock: 0x90, ScrollLock: 0x91,
    ShiftLeft: 0xa0, ShiftRight: 0xa1, ControlLeft: 0xa2, ControlRight: 0xa3,
    AltLeft: 0xa4, AltRight: 0xa5,
    Semicolon: 0xba, Equal: 0xbb, Comma: 0xbc, Minus: 0xbd, Period: 0xbe, Slash: 0xbf,
    Backquote: 0xc0, BracketLeft: 0xdb, Backslash: 0xdc, BracketRight: 0xdd, Quote: 0xde,
    IntlBackslash: 0xe2,
  };
  for (let i = 0; i < 26; i++) map['Key' + String.fromCharCode(65 + i)] = 65 + i;
  for (let i = 0; i < 10; i++) {
    map['Digit' + i] = 0x30 + i;
    map['Numpad' + i] = 0x60 + i;
  }
  for (let i = 1; i <= 24; i++) map['F' + i] = 0x6f + i;
  return map;
})();

const BUTTONS = { 0: 'left', 1: 'middle', 2: 'right' };
const DRAG_DISTANCE = 4;   // px the pointer travels before a press becomes a drag
const HOLD_MS = 400;       // a press held this long without moving is a drag too

const $ = (id) => document.getElementById(id);

const state = {
  phase: 'connecting',       // connecting | connected | reconnecting | offline | refused
  health: null,
  monitors: [],
  ws: null,
  wsOpened: false,           // did the current socket ever open
  everConnected: false,
  chosenIndex: null,         // the user's pick, re-applied after the companion restarts
  active: null,              // the monitor of the last "monitor-selected" reply
  remoteAllowed: null,
  remotePending: false,
  remoteSeq: 0,              // counts the switch's changes this page learnt of
  offElsewhere: false,       // switched off without this page asking: ESC ESC on the PC
  timer: null,
};

// ---- connection -----------------------------------------------------------

function schedule(ms) {
  clearTimeout(state.timer);
  state.timer = setTimeout(pollHealth, ms);
}

async function pollHealth() {
  const seq = state.remoteSeq;
  const abort = new AbortController();
  const timeout = setTimeout(() => abort.abort(), 2500);
  try {
    const response = await fetch(HEALTH_URL, { cache: 'no-store', signal: abort.signal });
    if (!response.ok) throw new Error('HTTP ' + response.status);
    applyHealth(await response.json(), seq);
    if (!state.ws) connect();
  } catch (error) {
    state.health = null;
    if (!state.ws) setPhase('offline');
  } finally {
    clearTimeout(timeout);
  }
  // Connected, the page asks every second: the switch can go off on the PC itself.
  schedule(state.phase === 'connected' ? 1000 : state.phase === 'refused' ? 5000 : 1500);
}

function connect() {
  const ws = new WebSocket(WS_URL);
  state.ws = ws;
  state.wsOpened = false;
  if (state.phase !== 'refused') setPhase(state.everConnected ? 'reconnecting' : 'connecting');

  ws.onopen = () => {
    state.wsOpened = true;
    state.everConnected = true;
    setPhase('connected');
    // A restarted companion has forgotten the pick: tell it again.
    if (state.chosenIndex !== null && state.chosenIndex < state.monitors.length) {
      send({ type: 'select-monitor', monitor_index: state.chosenIndex });
    }
  };
  ws.onmessage = (event) => {
    let message;
    try { message = JSON.parse(event.data); } catch { return; }
    if (message.type === 'monitor-selected') onMonitorSelected(message.monitor);
    else if (message.type === 'remote-allowed-updated') onRemoteAllowed(message.allowed);
  };
  ws.onclose = () => {
    if (state.ws !== ws) return;
    state.ws = null;
    releaseAll(false);
    state.remotePending = false;
    // The helper answers /health but would not take our socket: the origin check.
    if (!state.wsOpened && state.health) setPhase('refused');
    else setPhase(state.health ? 'reconnecting' : 'offline');
    state.health = null;
    // A refused page retries slowly: each attempt is a line in the companion's log.
    schedule(state.phase === 'refused' ? 5000 : 1000);
  };
}

function send(message) {
  if (!state.ws || state.ws.readyState !== WebSocket.OPEN) return false;
  state.ws.send(JSON.stringify(message));
  if (message.type === 'remote-input') showSent(message);
  return true;
}

function setPhase(phase) {
  state.phase = phase;
  const texts = {
    connecting: 'Looking for the companion…',
    connected: 'Connected to the companion',
    reconnecting: 'Reconnecting…',
    offline: 'Companion not running',
    refused: 'Connection refused',
  };
  $('connection').dataset.state = phase;
  $('connection-text').textContent = texts[phase];

  const notice = $('notice');
  const origin = location.origin;
  if (phase === 'offline') {
    notice.hidden = false;
    notice.dataset.kind = 'offline';
    $('notice-title').textContent = 'The desktop companion is not running';
    $('notice-text').innerHTML = '';
    $('notice-text').append(
      'Nothing answers on ' + HELPER + '. Start it on this PC with ',
      textElement('code', './run'), ' or ', textElement('code', 'ziredo-vuvo-durevuruz -url ' + origin), '.');
  } else if (phase === 'refused') {
    notice.hidden = false;
    notice.dataset.kind = 'refused';
    $('notice-title').textContent = 'The companion refused this page';
    $('notice-text').innerHTML = '';
    $('notice-text').append(
      'It is running, but it only accepts the web client of the cast server it was started for, and this page comes from ',
      textElement('code', origin), '. Restart it with ', textElement('code', '-url ' + origin), ' or open the page of its own cast server.');
  } else {
    notice.hidden = true;
  }
  if (phase === 'offline') {
    $('status').textContent = 'offline';
    $('status').dataset.ready = 'false';
  }
  renderSelection();
  renderRemote();
  renderPad();
}

function textElement(tag, text) {
  const element = document.createElement(tag);
  element.textContent = text;
  return element;
}

// ---- health and monitors -----------------------------------------------------

function applyHealth(health, seq) {
  state.health = health;
  $('status').textContent = health.status || '—';
  $('status').dataset.ready = String(health.status === 'ready');
  $('app').textContent = health.app || '—';
  $('version').textContent = health.version || '—';
  const monitors = Array.isArray(health.monitors) ? health.monitors : [];
  if (JSON.stringify(monitors) !== JSON.stringify(state.monitors)) {
    state.monitors = monitors;
    renderLayout();
  }
  // An answer that left before the switch last changed would undo that change.
  if (!state.remotePending && seq === state.remoteSeq && typeof health.remote_allowed === 'boolean') {
    if (state.remoteAllowed === true && health.remote_allowed === false) state.offElsewhere = true;
    if (health.remote_allowed) state.offElsewhere = false;
    state.remoteAllowed = health.remote_allowed;
  }
  renderRemote();
  renderPad();
}

function renderLayout() {
  const layout = $('layout');
  layout.replaceChildren();
  const monitors = state.monitors;
  $('monitor-count').textContent = monitors.length === 1 ? '1 monitor' : monitors.length + ' monitors';
  if (monitors.length === 0) {
    const empty = document.createElement('p');
    empty.className = 'layout-empty';
    empty.textContent = state.health ? 'The companion found no monitor.' : 'No monitors to show yet.';
    layout.append(empty);
    renderSelection();
    return;
  }
  const left = Math.min(...monitors.map((m) => m.left));
  const top = Math.min(...monitors.map((m) => m.top));
  const right = Math.max(...monitors.map((m) => m.left + m.width));
  const bottom = Math.max(...monitors.map((m) => m.top + m.height));
  const pad = 8;
  const scale = Math.min((layout.clientWidth - 2 * pad) / (right - left),
                         (layout.clientHeight - 2 * pad) / (bottom - top));
  const offsetX = (layout.clientWidth - (right - left) * scale) / 2;
  const offsetY = (layout.clientHeight - (bottom - top) * scale) / 2;

  monitors.forEach((m, position) => {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'monitor';
    button.dataset.index = String(position);
    button.style.left = offsetX + (m.left - left) * scale + 'px';
    button.style.top = offsetY + (m.top - top) * scale + 'px';
    button.style.width = m.width * scale + 'px';
    button.style.height = m.height * scale + 'px';
    button.title = `${m.name}: ${m.width} × ${m.height} at ${m.left}, ${m.top}` +
                   (m.is_primary ? ' (primary)' : '');
    button.innerHTML =
      '<span class="monitor-number"></span><span class="monitor-name"></span>' +
      '<span class="monitor-size"></span><span class="monitor-pos"></span>';
    button.querySelector('.monitor-number').textContent = String(position + 1);
    button.querySelector('.monitor-name').textContent = m.name || 'Monitor ' + (position + 1);
    button.querySelector('.monitor-size').textContent = `${m.width} × ${m.height}`;
    button.querySelector('.monitor-pos').textContent = `at ${m.left}, ${m.top}`;
    if (m.is_primary) {
      const badge = document.createElement('span');
      badge.className = 'badge';
      badge.textContent = 'Primary';
      button.append(badge);
    }
    button.addEventListener('click', () => selectMonitor(position));
    layout.append(button);
  });
  renderSelection();
}

function selectMonitor(position) {
  state.chosenIndex = position;
  if (send({ type: 'select-monitor', monitor_index: position })) renderSelection(position);
}

function onMonitorSelected(monitor) {
  if (!monitor || typeof monitor !== 'object') return;
  state.active = monitor;
  renderSelection();
  renderPad();
}

function sameMonitor(a, b) {
  return a && b && a.index === b.index && a.name === b.name && a.left === b.left && a.top === b.top &&
         a.width === b.width && a.height === b.height;
}

function renderSelection(pendingIndex) {
  document.querySelectorAll('.monitor').forEach((button) => {
    const m = state.monitors[Number(button.dataset.index)];
    const active = sameMonitor(m, state.active);
    button.classList.toggle('active', Boolean(active));
    button.setAttribute('aria-pressed', active ? 'true' : 'false');
    button.classList.toggle('pending', Number(button.dataset.index) === pendingIndex);
    button.disabled = state.phase !== 'connected';
  });
  const selection = $('selection');
  const a = state.active;
  if (a) {
    selection.textContent = '';
    selection.append('Controlling ', textElement('strong', a.name), ` · ${a.width} × ${a.height} at ${a.left}, ${a.top}` +
                     (a.is_primary ? ' · primary' : ''));
  } else if (state.monitors.length) {
    selection.textContent = 'No monitor picked yet: the companion uses its first monitor until you pick one.';
  } else {
    selection.textContent = '';
  }
}

// ---- remote control switch ---------------------------------------------------

function onRemoteAllowed(allowed) {
  state.remotePending = false;
  state.remoteSeq++;
  state.remoteAllowed = allowed === true;
  state.offElsewhere = false;
  renderRemote();
  renderPad();
}

function renderRemote() {
  const input = $('remote-switch');
  const text = $('remote-state');
  const connected = state.phase === 'connected';
  input.disabled = !connected || state.remotePending;
  if (state.remoteAllowed !== null) input.checked = state.remoteAllowed;
  if (!connected) {
    text.textContent = 'Not connected';
    text.dataset.allowed = '';
  } else if (state.remotePending) {
    text.textContent = 'Asking the companion…';
    text.dataset.allowed = '';
  } else if (state.remoteAllowed) {
    text.textContent = 'Remote control allowed: the pad drives this PC.';
    text.dataset.allowed = 'true';
  } else {
    text.textContent = 'Remote control off: the companion ignores the pad.';
    text.dataset.allowed = 'false';
  }
  $('remote-note').hidden = !(connected && state.remoteAllowed === false && state.offElsewhere);
}

$('remote-switch').addEventListener('change', (event) => {
  const allowed = event.target.checked;
  if (send({ type: 'set-remote-allowed', allowed })) {
    state.remotePending = true;
    state.remoteSeq++;
  } else {
    event.target.checked = !allowed;
  }
  renderRemote();
});

// ---- control pad -------------------------------------------------------------

const pad = $('pad');
let press = null;            // { pointerId, button, start, down, timer }
let pendingMove = null;
let pendingWheel = null;
const heldKeys = new Map();  // KeyboardEvent.code -> the code its press sent

function padTarget() {
  return state.active || state.monitors[0] || null;
}

function padEnabled() {
  return state.phase === 'connected' && state.remoteAllowed === true && padTarget() !== null;
}

function renderPad() {
  const target = padTarget();
  const ratio = target && target.width > 0 && target.height > 0 ? target.width / target.height : 16 / 9;
  const wrap = $('pad-wrap');
  const width = Math.min(wrap.clientWidth, 440 * ratio);
  pad.style.width = width + 'px';
  pad.style.height = width / ratio + 'px';
  $('pad-label').textContent = target ? `${target.name} · ${target.width} × ${target.height}` : '';
  $('pad-target').textContent = target ? (state.active ? target.name : target.name + ' (companion default)') : '';

  const enabled = padEnabled();
  pad.dataset.enabled = String(enabled);
  const overlay = $('pad-overlay');
  overlay.hidden = enabled;
  if (state.phase !== 'connected') overlay.textContent = 'Not connected';
  else if (!target) overlay.textContent = 'No monitor to control';
  else if (state.remoteAllowed !== true) overlay.textContent = 'Remote control is off';
  if (!enabled) releaseAll(false);
}

// Where the pointer is, as fractions of the pad's inner box, the monitor's frame.
function fractions(event) {
  const rect = pad.getBoundingClientRect();
  const clamp = (v) => Math.min(Math.max(v, 0), 0.99999);
  const x = clamp((event.clientX - rect.left - pad.clientLeft) / pad.clientWidth);
  const y = clamp((event.clientY - rect.top - pad.clientTop) / pad.clientHeight);
  return { x: Number(x.toFixed(5)), y: Number(y.toFixed(5)) };
}

function showCursor(point) {
  const cursor = $('pad-cursor');
  cursor.hidden = false;
  cursor.style.left = point.x * 100 + '%';
  cursor.style.top = point.y * 100 + '%';
}

function input(action, point, extra) {
  if (!padEnabled()) return;
  const message = { type: 'remote-input', action };
  if (point) {
    message.x = point.x;
    message.y = point.y;
    showCursor(point);
  }
  Object.assign(message, extra);
  send(message);
}

function showSent(message) {
  const element = $('last-sent');
  const parts = [message.action];
  if (message.button) parts.push(message.button);
  if ('x' in message) parts.push(`x ${message.x.toFixed(3)} y ${message.y.toFixed(3)}`);
  if ('deltaY' in message) parts.push('deltaY ' + message.deltaY);
  if ('vk' in message) parts.push('vk ' + message.vk);
  element.textContent = parts.join(' · ');
  element.dataset.message = JSON.stringify(message);
}

function startDrag() {
  if (!press || press.down) return;
  clearTimeout(press.timer);
  press.down = true;
  pendingMove = null;
  input('mousedown', press.start, { button: press.button });
}

// Moves go out at most once per frame, always before the next press or release.
function flushMove() {
  if (pendingMove) {
    const point = pendingMove;
    pendingMove = null;
    input('mousemove', point);
  }
}

pad.addEventListener('pointerdown', (event) => {
  if (!padEnabled() || press || !(event.button in BUTTONS)) return;
  event.preventDefault();
  pad.focus();
  pad.setPointerCapture(event.pointerId);
  const point = fractions(event);
  press = {
    pointerId: event.pointerId, button: BUTTONS[event.button], start: point,
    clientX: event.clientX, clientY: event.clientY, down: false,
    timer: setTimeout(startDrag, HOLD_MS),
  };
  showCursor(point);
});

pad.addEventListener('pointermove', (event) => {
  if (!padEnabled()) return;
  if (press && !press.down &&
      Math.hypot(event.clientX - press.clientX, event.clientY - press.clientY) >= DRAG_DISTANCE) {
    startDrag();
  }
  if (press && !press.down) return;
  const first = pendingMove === null;
  pendingMove = fractions(event);
  if (first) requestAnimationFrame(flushMove);
});

pad.addEventListener('pointerup', (event) => {
  if (!press || event.pointerId !== press.pointerId || BUTTONS[event.button] !== press.button) return;
  clearTimeout(press.timer);
  const point = fractions(event);
  pendingMove = null;
  // A press that never moved is one click: press and release at the same spot.
  input(press.down ? 'mouseup' : 'click', point, { button: press.button });
  press = null;
});

pad.addEventListener('pointercancel', () => releaseAll(true));
pad.addEventListener('contextmenu', (event) => event.preventDefault());

pad.addEventListener('wheel', (event) => {
  if (!padEnabled()) return;
  event.preventDefault();
  // Lines and pages become pixels; one wheel notch of three lines is 120.
  const scale = event.deltaMode === 1 ? 40 : event.deltaMode === 2 ? pad.clientHeight : 1;
  const first = pendingWheel === null;
  pendingWheel = { point: fractions(event), deltaY: (pendingWheel ? pendingWheel.deltaY : 0) + event.deltaY * scale };
  if (first) {
    requestAnimationFrame(() => {
      const wheel = pendingWheel;
      pendingWheel = null;
      flushMove();
      if (wheel && Math.round(wheel.deltaY) !== 0) input('scroll', wheel.point, { deltaY: Math.round(wheel.deltaY) });
    });
  }
}, { passive: false });

// Letters, digits and punctuation carry the code Windows gives them under the
// user's own layout (a German Z is VK_Z wherever it sits), which browsers
// report as keyCode; 229 is an input method at work, 0 no code at all.
const LAYOUT_KEYS = /^(Key[A-Z]|Digit[0-9]|Semicolon|Equal|Comma|Minus|Period|Slash|Backquote|BracketLeft|Backslash|BracketRight|Quote|IntlBackslash)$/;

function virtualKey(event) {
  if (LAYOUT_KEYS.test(event.code) && event.keyCode > 0 && event.keyCode < 0xff && event.keyCode !== 229) {
    return event.keyCode;
  }
  return VK[event.code];
}

pad.addEventListener('keydown', (event) => {
  const vk = heldKeys.get(event.code) ?? virtualKey(event);
  if (!padEnabled() || vk === undefined) return;
  event.preventDefault();
  heldKeys.set(event.code, vk);
  input('keydown', null, { vk });
});

// A key is let go under the code its press went out with.
pad.addEventListener('keyup', (event) => {
  const vk = heldKeys.get(event.code);
  if (vk === undefined) return;
  event.preventDefault();
  heldKeys.delete(event.code);
  input('keyup', null, { vk });
});

pad.addEventListener('blur', () => releaseAll(true));

// Nothing stays pressed on the PC once the pad loses focus or the link.
function releaseAll(sendReleases) {
  if (press) {
    clearTimeout(press.timer);
    if (press.down && sendReleases) input('mouseup', null, { button: press.button });
    press = null;
  }
  if (sendReleases) for (const vk of heldKeys.values()) input('keyup', null, { vk });
  heldKeys.clear();
}

// ---- start -------------------------------------------------------------------

new ResizeObserver(() => { renderLayout(); renderPad(); }).observe(document.body);
setPhase('connecting');
pollHealth();
