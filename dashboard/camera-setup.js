// The "Add RTSP camera" form and, as a second instance, the "Update camera source" form.
// The camera login never stays in the URL field: it is moved into its own two fields and
// put back, encoded, only into the URL that is sent.
import { el, textOf } from './shell/dom.js';
import { fetchJSON, fetchWithin } from './shell/poll.js';
import { answerSentence } from './shell/format.js';
import { approveCameraOnPhone } from './camera-approval.js';

const TestLimitMs = 14000;
const SaveLimitMs = 47000;
const MaxURL = 2048;
export const SampleCode = '597304862719530648271953';
const SampleURL = 'rtsp://192.0.2.10/stream';

const isRecorder = (d) => Boolean(d) && (d.vendor === 'Hikvision' || d.vendor === 'Dahua') && (d.kind === 'dvr' || d.kind === 'nvr');
const known = (d) => ['Hikvision', 'Dahua', 'EZVIZ'].includes(d?.vendor);

// The parts of an rtsp URL as typed: the login (null when there is none), the host part and
// the rest. Null when the text is not a complete rtsp URL.
export function splitRTSP(text) {
  if (/\s/.test(text) || text.includes('#')) return null;
  let parsed;
  try { parsed = new URL(text); } catch { return null; }
  if (parsed.protocol !== 'rtsp:') return null;
  const m = /^rtsp:\/\/([^/?]*)(.*)$/i.exec(text);
  if (!m) return null;
  const at = m[1].lastIndexOf('@');
  const host = m[1].slice(at + 1);
  if (!host || host.startsWith(':')) return null;
  return { login: at >= 0 ? m[1].slice(0, at) : null, host, rest: m[2] };
}

// The stream path a maker uses for one channel and stream.
export function streamPath(device, channel, sub) {
  if (device?.vendor === 'Hikvision') return `/Streaming/channels/${channel}${sub ? '02' : '01'}`;
  if (device?.vendor === 'Dahua') return `/cam/realmonitor?channel=${channel}&subtype=${sub ? '1' : '0'}`;
  if (device?.vendor === 'EZVIZ') return '/ch1/main';
  return '/';
}

export const cameraIdFor = (address, channel) => `camera-${String(address).replaceAll('.', '-')}${channel ? `-ch${channel}` : ''}`;

// The appliance's rule for a camera ID, which also names its folders and recorder.
const CameraIdPattern = /^[a-z0-9][a-z0-9-]{0,47}$/;
export const CameraIdRule = 'Use 1–48 lowercase letters, digits and hyphens, starting with a letter or digit';

// An ID that keeps the rule, made from what was typed: "Front Door" → "front-door".
export function suggestCameraId(text) {
  const id = String(text ?? '').normalize('NFKD').replace(/[\u0300-\u036f]/g, '').toLowerCase()
    .replace(/[^a-z0-9]+/g, '-').replace(/^-+/, '').slice(0, 48).replace(/-+$/, '');
  return id || 'front-door';
}

// A daily window "HH:MM-HH:MM" with a different start and end.
export function validWindow(text) {
  const m = /^([01][0-9]|2[0-3]):([0-5][0-9])-([01][0-9]|2[0-3]):([0-5][0-9])$/.exec(text);
  return Boolean(m) && `${m[1]}${m[2]}` !== `${m[3]}${m[4]}`;
}

let formCount = 0;

export function showCameraSetup(container, preview, editSource) {
  const n = ++formCount;
  const id = (name) => `setup-${n}-${name}`;
  let devices = [];
  let selected = null;
  let byHand = false;
  let busy = false;

  // Each field has a line for what is wrong with it; `aria-describedby` ties it to the input.
  const field = (label, input, extra = {}) => {
    const problem = el('small', { class: 'field-error', id: `${input.id}-error`, role: 'alert', hidden: true });
    input.setAttribute('aria-describedby', problem.id);
    return el('label', { class: 'field', for: input.id, ...extra }, el('span', { text: label }), input, problem);
  };
  const showProblem = (input, text) => {
    const problem = document.getElementById(`${input.id}-error`);
    input.setAttribute('aria-invalid', 'true');
    if (problem) { problem.textContent = text; problem.hidden = false; }
    input.focus();
  };
  const clearProblem = (input) => {
    input.removeAttribute('aria-invalid');
    const problem = document.getElementById(`${input.id}-error`);
    if (problem) { problem.textContent = ''; problem.hidden = true; }
  };
  const nearby = el('select', { id: id('device'), name: 'device' });
  const channel = el('input', { id: id('channel'), type: 'number', name: 'channel', min: '1', max: '256', value: '1' });
  const stream = el('select', { id: id('stream'), name: 'stream' },
    el('option', { value: 'main', text: 'Main' }), el('option', { value: 'sub', text: 'Sub' }));
  const cameraId = el('input', { id: id('name'), type: 'text', name: 'name', placeholder: 'front-door', maxlength: '48', pattern: '[a-z0-9][a-z0-9-]{0,47}', autocomplete: 'off' });
  const url = el('input', { id: id('rtsp'), type: 'text', name: 'rtsp', placeholder: 'rtsp://camera-address/stream', maxlength: String(MaxURL), autocomplete: 'off', spellcheck: 'false' });
  const username = el('input', { id: id('username'), type: 'text', name: 'username', maxlength: '128', autocomplete: 'off' });
  const password = el('input', { id: id('password'), type: 'password', name: 'password', maxlength: '256', autocomplete: 'new-password' });
  const window_ = el('input', { id: id('window'), type: 'text', name: 'recordingWindow', placeholder: '22:00-06:00 (blank for continuous)', maxlength: '11' });
  const retention = el('input', { id: id('retention'), type: 'number', name: 'retentionDays', min: '0', max: '3650', placeholder: '0 keeps clips indefinitely' });
  const code = el('input', { id: id('code'), type: 'text', name: 'code', maxlength: '24', pattern: '[0-9a-f]{24}', autocomplete: 'off', spellcheck: 'false' });
  const channelField = field('Channel number', channel, { hidden: true });
  const streamField = field('Stream', stream, { hidden: true });
  const status = el('p', { class: 'status-line', role: 'status' });
  const live = el('a', { class: 'button ghost', href: '#overview', text: 'Open Live View', hidden: true });
  const test = el('button', { class: 'button ghost', type: 'button', text: 'Test video stream', hidden: preview });
  const save = el('button', { class: 'button', type: 'submit', text: editSource ? 'Save new RTSP URL' : 'Save and start recorder' });

  const guidance = preview
    ? el('p', { class: 'guidance' }, 'Preview only. Try ', el('code', { text: SampleURL }), ' with sample code ', el('code', { text: SampleCode }), '.')
    : el('p', { class: 'guidance', text: editSource ? 'Approve the new source with your paired phone.' : 'Assign Recording storage, then approve camera setup with your paired phone.' });
  const terminal = el('span', { class: 'terminal-slot' });
  const maintenance = el('details', { class: 'maintenance-code', open: preview },
    el('summary', { text: 'Use maintenance code' }),
    field('Approval code', code),
    el('p', {}, 'Sign in as the Vorn OS administrator and run ', el('code', { text: 'sudo korvel-vorn admin-code' }), '.'),
    terminal);
  if (!preview) import('./maintenance-console.js').then((m) => m.addMaintenanceConsole(terminal)).catch(() => {});

  const form = el('form', { class: 'camera-setup-form', novalidate: true },
    editSource ? null : field('Nearby device', nearby),
    editSource ? null : channelField,
    editSource ? null : streamField,
    field('Camera ID', cameraId),
    field('RTSP URL', url),
    field('Camera username (optional)', username),
    field('Camera password (optional)', password),
    editSource ? null : field('Daily recording window', window_),
    editSource ? null : field('Retention days', retention),
    guidance, maintenance,
    el('div', { class: 'dialog-actions' }, test, save, live),
    status);
  const box = el('details', { class: 'camera-setup', open: !editSource },
    el('summary', { text: editSource ? 'Update camera source' : 'Add RTSP camera' }), form);
  container.append(box);
  drawDevices();

  form.addEventListener('input', (event) => {
    live.hidden = true;
    if (event.target instanceof HTMLInputElement) clearProblem(event.target);
    if (event.target !== nearby) byHand = true;
  });
  url.addEventListener('input', takeLoginFromURL);
  nearby.addEventListener('change', () => {
    byHand = true;
    const device = devices.find((d) => d.id === nearby.value);
    if (device) choose(device);
    else selected = null;
  });
  channel.addEventListener('change', () => { if (selected) fill(); });
  stream.addEventListener('change', () => { if (selected) fill(); });
  test.addEventListener('click', () => void runTest());
  form.addEventListener('submit', (event) => { event.preventDefault(); void runSave(); });

  function takeLoginFromURL() {
    const text = url.value;
    if (!text.includes('@')) return;
    const parts = splitRTSP(text.trim());
    if (!parts || parts.login === null) return;
    url.value = `rtsp://${parts.host}${parts.rest}`;
    if (username.value || password.value) {
      status.textContent = 'The URL login was removed. Check the separate username and password fields.';
      return;
    }
    const colon = parts.login.indexOf(':');
    const user = colon >= 0 ? parts.login.slice(0, colon) : parts.login;
    const pass = colon >= 0 ? parts.login.slice(colon + 1) : '';
    try {
      const decodedUser = decodeURIComponent(user);
      const decodedPass = decodeURIComponent(pass);
      username.value = decodedUser;
      password.value = decodedPass;
    } catch {
      status.textContent = 'Enter the camera login separately.';
    }
  }

  // The URL to send, with the login put back in, or {error}.
  function buildURL() {
    const typed = url.value.trim();
    const parts = splitRTSP(typed);
    if (!parts) return { error: 'Enter a complete RTSP URL.' };
    if (!username.value && !password.value) return { url: typed };
    if (parts.login !== null) return { error: 'Remove the login from the RTSP URL to use the username and password fields.' };
    const user = username.value.trim();
    if (!user) return { error: 'Enter the camera username.' };
    const login = encodeURIComponent(user) + (password.value ? `:${encodeURIComponent(password.value)}` : '');
    const full = `rtsp://${login}@${parts.host}${parts.rest}`;
    if (full.length > MaxURL) return { error: 'The RTSP URL with the camera login is too long.' };
    return { url: full };
  }

  function setBusy(on) {
    busy = on;
    test.disabled = on;
    save.disabled = on;
  }

  async function runTest() {
    if (busy) return;
    const built = buildURL();
    if (built.error) { status.textContent = built.error; return; }
    setBusy(true);
    status.textContent = 'Waiting for a video frame from the camera…';
    try {
      const answer = await fetchWithin('api/cameras/test-stream', TestLimitMs, {
        method: 'POST', cache: 'no-store', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ rtsp: built.url }),
      }, async (r) => answerSentence(await r.text(), 'Unable to test the stream. Try again.'));
      status.textContent = buildURL().url === built.url ? answer : 'Stream settings changed. Test the new settings.';
    } catch {
      status.textContent = 'Unable to test the stream. Try again.';
    } finally {
      setBusy(false);
    }
  }

  function reset() {
    form.reset();
    selected = null;
    byHand = false;
    channel.value = '1';
    stream.value = 'main';
    channelField.hidden = true;
    streamField.hidden = true;
    drawDevices();
  }

  // The first field the appliance would refuse, with the rule in words; null when all pass.
  function firstProblem() {
    const name = cameraId.value.trim();
    if (!CameraIdPattern.test(name)) {
      return [cameraId, `${CameraIdRule}, such as "${suggestCameraId(name)}".`];
    }
    const built = buildURL();
    if (built.error) return [url, built.error];
    const windowText = window_.value.trim();
    if (!editSource && windowText && !validWindow(windowText)) {
      return [window_, 'Enter a daily recording window such as 22:00-06:00 with different start and end times.'];
    }
    const days = retention.value.trim();
    if (!editSource && days !== '' && !(/^\d{1,4}$/.test(days) && Number(days) <= 3650)) {
      return [retention, 'Enter whole days from 0 to 3650 (0 keeps clips indefinitely).'];
    }
    const approval = code.value.trim();
    if (approval && !/^[0-9a-f]{24}$/.test(approval)) return [code, 'The approval code is 24 characters of 0–9 and a–f.'];
    return null;
  }

  async function runSave() {
    if (busy) return;
    for (const input of [cameraId, url, window_, retention, code]) clearProblem(input);
    const problem = firstProblem();
    if (problem) {
      status.textContent = '';
      showProblem(...problem);
      return;
    }
    const built = buildURL();
    const windowText = window_.value.trim();
    const camera = { name: cameraId.value.trim(), rtsp: built.url };
    if (editSource) camera.editSource = true;
    else {
      camera.recordingWindow = windowText;
      if (retention.value.trim() !== '') camera.retentionDays = Number(retention.value);
    }
    const approval = code.value.trim();

    if (preview) {
      if (approval === SampleCode) {
        reset();
        status.textContent = 'Sample camera setup complete. Local preview only.';
      } else {
        status.textContent = 'Use the displayed sample approval code.';
      }
      return;
    }

    setBusy(true);
    try {
      if (!approval) {
        status.textContent = 'Preparing phone approval…';
        const result = await approveCameraOnPhone(container, camera);
        status.textContent = result ? result.message : 'Camera setup cancelled.';
        if (result?.ok) { reset(); live.hidden = false; }
        return;
      }
      code.value = '';
      status.textContent = 'Saving camera…';
      const r = await fetchJSON(editSource ? 'api/cameras/source' : 'api/cameras', SaveLimitMs, {
        method: 'POST', cache: 'no-store', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ camera, code: approval }),
      });
      status.textContent = textOf(r.data?.message);
      if (r.ok && r.data?.ok === true) { reset(); live.hidden = false; }
    } catch {
      status.textContent = 'Unable to confirm setup. Check Live View before retrying.';
    } finally {
      setBusy(false);
    }
  }

  function drawDevices() {
    nearby.replaceChildren(el('option', { value: '', text: 'Enter RTSP URL manually' }),
      ...devices.map((d) => el('option', { value: textOf(d.id), text: `${textOf(d.name)} · ${textOf(d.address)}` })));
    nearby.value = selected && devices.some((d) => d.id === selected.id) ? selected.id : '';
  }

  function choose(device) {
    if (!selected || selected.id !== device.id || selected.address !== device.address) {
      username.value = '';
      password.value = '';
      channel.value = '1';
      stream.value = 'main';
    }
    selected = device;
    if (!devices.some((d) => d.id === device.id)) devices = [...devices, device];
    drawDevices();
    fill();
  }

  function fill() {
    const recorder = isRecorder(selected);
    channelField.hidden = !recorder;
    streamField.hidden = !recorder;
    channel.disabled = !recorder;
    stream.disabled = !recorder;
    const ch = recorder ? Math.min(256, Math.max(1, Number.parseInt(channel.value, 10) || 1)) : 1;
    const path = streamPath(selected, ch, recorder && stream.value === 'sub');
    url.value = `rtsp://${textOf(selected.address)}:${selected.rtspPort || 554}${path}`;
    cameraId.value = cameraIdFor(textOf(selected.address), recorder ? ch : 0);
    code.value = '';
    live.hidden = true;
    status.textContent = path === '/' ? 'Enter the device\'s stream path and login.' : 'RTSP address filled. Enter the device login and test the video.';
  }

  const empty = () => [cameraId, url, username, password, window_, retention, code].every((f) => f.value === '');

  return {
    selectDevice(device) {
      if (!device) return;
      byHand = true;
      box.open = true;
      choose(device);
      // The form sits above the list the owner pressed in: bring it into view and put the
      // cursor in the first field still to fill.
      box.scrollIntoView?.({ block: 'start', behavior: 'instant' });
      const next = [cameraId, url, username, password].find((f) => f.value === '' && !f.disabled) ?? username;
      next.focus({ preventScroll: true });
    },
    setDevices(found, bound) {
      const scanned = (Array.isArray(found) ? found : []).filter((d) => d && d.activated !== false);
      const seen = new Set();
      devices = [...(Array.isArray(bound) ? bound : []), ...scanned].filter((d) => d && !seen.has(d.id) && seen.add(d.id));
      if (selected && !seen.has(selected.id)) devices.push(selected);
      drawDevices();
      if (editSource || byHand || selected || !empty()) return;
      const recorders = scanned.filter(isRecorder);
      const pick = recorders.length === 1 ? recorders[0] : (scanned.length === 1 && known(scanned[0]) ? scanned[0] : null);
      if (pick) choose(pick);
    },
    selectSource(address, ip, ch) {
      selected = null;
      drawDevices();
      username.value = '';
      password.value = '';
      channelField.hidden = true;
      streamField.hidden = true;
      url.value = textOf(address);
      cameraId.value = cameraIdFor(textOf(ip), ch > 0 ? ch : 0);
      code.value = '';
      live.hidden = true;
      byHand = true;
      status.textContent = 'Check the device login and test the video.';
      box.open = true;
      username.focus();
    },
  };
}
