// What each screen holds and which modules it loads.
//
// Every builder gets a context from the shell: the preview flag, `section()` to make a
// titled section, `load()` to import a module into a section (a failure leaves the
// panel's failure line), `onClose()` for stop functions, and shell hooks for the fields
// the shell itself keeps current (health status, theme, network summary).
import { el, row } from './dom.js';
import { Screens, StartupKey } from './routing.js';

export const PanelFailure = 'Unable to load this panel. Reopen this screen to retry.';

const intros = {
  overview: 'Cameras, recording and the appliance at a glance.',
  cameras: 'Find cameras and check configured feeds.',
  explore: 'Search what the cameras saw.',
  recordings: 'Browse and play recorded clips.',
  guard: 'Guard areas, schedules and incidents.',
  ai: 'AI add-ons, plates, faces and the Pendrix business portal.',
  playback: 'Play back recorded clips.',
  media: 'Photos and videos on the media disk.',
  storage: 'Disks, storage roles and cloud storage.',
  network: 'Adapters, addresses and Wi-Fi.',
  devices: 'Paired phones and desktops.',
  health: 'How the appliance is doing.',
  settings: 'Appearance, network, hardware, updates and restarts.',
  start: 'Choose the screen this browser opens first.',
  setup: 'Install Korvel Mobile on your phone, sign in and scan the code below to register this server.',
};

export function introFor(key) {
  return intros[key] ?? '';
}

const SampleViews = ['Front Door', 'Driveway', 'Back Garden', 'Side Gate'];

function figure(label, valueNode) {
  return el('div', { class: 'figure-card' }, el('span', { class: 'figure-label', text: label }), valueNode);
}

export const builders = {
  overview(ctx) {
    const count = el('strong', { class: 'figure', id: 'live-count', text: '—' });
    const recording = el('strong', { class: 'figure', id: 'live-status', text: '—' });
    const storage = el('strong', { class: 'figure', id: 'storage-summary', text: '—' });
    const health = el('strong', { class: 'figure', dataset: { health: 'status' } });
    ctx.main.append(el('div', { class: 'summary' },
      figure('Cameras', count), figure('Recording', recording), figure('Storage', storage), figure('System health', health)));
    if (ctx.preview) {
      count.textContent = '4 sample views';
      recording.textContent = '2 recording · Sample';
      storage.textContent = 'Local preview';
      ctx.main.append(sampleGrid(ctx));
      return;
    }
    const live = ctx.section('Live view', 'live-panel');
    ctx.load(live, 'live.js', (m) => m.showLive(live.body, count, recording, { layouts: true }));
    ctx.load(storage, 'storage.js', (m) => m.showStorageSummary(storage), '—');
  },

  cameras(ctx) {
    if (!ctx.preview) {
      const live = ctx.section('Configured cameras', 'live-panel');
      const count = el('span', { class: 'visually-hidden' });
      const status = el('span', { class: 'visually-hidden' });
      live.append(count, status);
      ctx.load(live, 'live.js', (m) => m.showLive(live.body, count, status, { grouped: true }));
    }
    const tools = ctx.section('Camera tools', 'camera-tools');
    ctx.loadAll(tools, ['camera-installation.js', 'camera-setup.js', 'discovery.js'], ([installation, setup, discovery]) => {
      const installCard = el('div', { class: 'tool' });
      const addForm = el('div', { class: 'tool' });
      const discoveryBox = el('div', { class: 'tool' });
      const updateForm = el('div', { class: 'tool' });
      tools.body.append(installCard, addForm, discoveryBox, updateForm);
      const close = installation.showCameraInstallation(installCard, ctx.preview);
      if (typeof close === 'function') ctx.onClose(close);
      const cameraSetup = setup.showCameraSetup(addForm, ctx.preview, false);
      discovery.showDiscovery(discoveryBox, ctx.preview, cameraSetup);
      setup.showCameraSetup(updateForm, ctx.preview, true);
    }, 'Camera setup unavailable. Reopen Cameras to retry.');
  },

  explore(ctx) {
    const s = ctx.section('Forensic search', 'explore');
    ctx.load(s, 'explore.js', (m) => ctx.onClose(m.showExplore(s.body)));
  },

  recordings(ctx) {
    const s = ctx.section('Recordings library', 'recordings');
    ctx.load(s, 'recordings.js', (m) => ctx.onClose(m.showRecordings(s.body, ctx.preview)));
  },

  playback(ctx) {
    builders.recordings(ctx);
  },

  guard(ctx) {
    const s = ctx.section('Guard', 'guard');
    ctx.load(s, 'guard.js', (m) => ctx.onClose(m.showGuard(s.body, ctx.preview)));
  },

  ai(ctx) {
    const s = ctx.section('AI workspace', 'ai-workspace');
    ctx.load(s, 'ai-workspace.js', (m) => m.showAIWorkspace(s.body, ctx.preview));
  },

  media(ctx) {
    const s = ctx.section('Media library', 'media');
    ctx.load(s, 'media.js', (m) => m.showMedia(s.body, ctx.preview));
  },

  storage(ctx) {
    const cloud = ctx.section('Cloud storage', 'cloud');
    const disks = ctx.section('Disks and storage roles', 'storage');
    ctx.load(cloud, 'vorn-cloud.js', (m) => ctx.onClose(m.showVornCloud(cloud.body)));
    ctx.load(disks, 'storage.js', (m) => ctx.onClose(m.showStorage(disks.body)));
  },

  network(ctx) {
    const link = ctx.setupRequired
      ? el('a', { class: 'button ghost', href: '#setup', text: 'Back to server registration' })
      : el('a', { class: 'button ghost', href: '#cameras', text: 'Nearby video devices' });
    ctx.main.append(el('p', { class: 'screen-links' }, link));
    const s = ctx.section('Network status', 'network-status');
    ctx.load(s, 'network.js', (m) => ctx.onClose(m.showNetwork(s.body)));
  },

  devices(ctx) {
    const s = ctx.section('Paired devices', 'devices');
    ctx.load(s, 'devices.js', (m) => m.showDevices(s.body, ctx.preview));
  },

  health(ctx) {
    const list = ctx.section('Appliance', 'health-list');
    list.body.append(el('dl', { class: 'facts', id: 'health-list' }));
    const alerts = ctx.section('Alerts', 'health-alerts');
    ctx.load(alerts, 'alerts.js', (m) => m.showAlerts(alerts.body));
    const services = ctx.section('Services', 'health-services');
    ctx.load(services, 'services.js', (m) => m.showServices(services.body));
    const admin = ctx.section('Administrator diagnostics', 'diagnostics');
    admin.body.append(el('p', {}, 'Run ', el('code', { text: 'sudo korvel-vorn-diagnostics' }),
      ' in a terminal on the appliance to collect a diagnostics report.'));
    if (!ctx.preview) ctx.load(admin, 'maintenance-console.js', (m) => m.addMaintenanceConsole(admin.body), PanelFailure, { keep: true });
  },

  settings(ctx) {
    const appearance = ctx.section('Appearance', 'appearance');
    ctx.drawAppearance(appearance.body);

    const portal = ctx.section('Business portal', 'business-portal');
    portal.body.append(
      el('p', { text: 'School attendance and industrial PPE reports go through the Pendrix portal.' }),
      el('a', { class: 'button ghost', href: '#ai?tab=pendrix', text: 'Open Pendrix settings' }));

    const network = ctx.section('Network', 'settings-network');
    const summary = el('p', { class: 'status-line', id: 'settings-address', text: 'Reading network status…' });
    const configure = el('button', { class: 'button', type: 'button', text: 'Configure Static IP' });
    network.body.append(summary, configure);
    configure.addEventListener('click', () => ctx.openIPv4());
    ctx.watchAddress(summary);

    const hardware = ctx.section('Hardware profile', 'hardware');
    hardware.body.id = 'hardware-wizard';
    ctx.load(hardware, 'hardware.js', (m) => m.showHardwareWizard(hardware.body, ctx.preview));

    const updates = ctx.section('Software updates', 'updates');
    ctx.load(updates, 'updates.js', (m) => ctx.setUpdateCheck(m.showUpdates(updates.body)));

    const restart = ctx.section('Restart', 'restart-settings');
    ctx.load(restart, 'reboot.js', (m) => m.showRebootSettings(restart.body, ctx.preview));
  },

  start(ctx) {
    const s = ctx.section('Startup screen', 'startup');
    const current = ctx.storage.get(StartupKey);
    const choice = el('select', { name: 'startup', id: 'startup-choice', 'aria-label': 'Startup screen' },
      Screens.filter((x) => x.key !== 'start').map((x) => el('option', { value: x.key, text: x.title, selected: x.key === current ? 'selected' : null })));
    const status = el('p', { class: 'status-line', role: 'status' });
    const form = el('form', { class: 'inline-form' }, el('label', { for: 'startup-choice', text: 'Open first' }), choice,
      el('button', { class: 'button', type: 'submit', text: 'Save startup screen' }));
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      status.textContent = ctx.storage.set(StartupKey, choice.value) ? 'Startup screen saved.' : 'Unable to save the startup screen.';
    });
    s.body.append(form, status);
  },

  setup(ctx) {
    ctx.main.append(el('ol', { class: 'setup-steps' },
      el('li', {}, el('strong', { text: 'Install Korvel Mobile' }), ' from your phone\'s app store (scan a store code below) and sign in.'),
      el('li', {}, el('strong', { text: 'Scan the large code' }), ' with the QR scanner in the app to pair this server.')));
    const pairing = ctx.section('Pairing code', 'registration');
    ctx.load(pairing, 'devices.js', (m) => m.showRegistration(pairing.body));
    const stores = ctx.section('Get Korvel Mobile', 'stores');
    stores.body.append(el('div', { class: 'store-cards' },
      storeCard('Android', 'api/pairing/store-qr?platform=android'),
      storeCard('iPhone', 'api/pairing/store-qr?platform=ios')));
  },
};

function storeCard(name, src) {
  return el('figure', { class: 'store-card' },
    el('img', { src, width: '96', height: '96', alt: `Store code for Korvel Mobile on ${name}` }),
    el('figcaption', { text: name }));
}

function sampleGrid(ctx) {
  const grid = el('div', { class: 'camera-grid sample-grid', dataset: { cameraGrid: 'sample' } });
  SampleViews.forEach((name, i) => {
    const tile = el('button', { class: `sample-tile sample-${i}`, type: 'button', 'aria-label': `${name} · Sample` },
      el('span', { class: 'sample-mark', text: 'SAMPLE' }),
      el('span', { class: 'tile-caption', text: name }));
    tile.addEventListener('click', () => ctx.openSample(name, i));
    grid.append(tile);
  });
  return grid;
}

// The health list of the System Health screen, refreshed from the shell's health rows.
export function paintHealthList(rows) {
  const list = document.getElementById('health-list');
  if (!list) return;
  list.replaceChildren(...rows.flatMap((r) => row(r.label, r.value)));
}
