// The screens of the dashboard, in navigation order, and how a fragment picks one.

export const Screens = [
  { key: 'overview', title: 'Overview', icon: 'grid' },
  { key: 'cameras', title: 'Cameras', icon: 'camera' },
  { key: 'explore', title: 'Explore', icon: 'play' },
  { key: 'recordings', title: 'Recordings', icon: 'record' },
  { key: 'guard', title: 'Guard', icon: 'health' },
  { key: 'ai', title: 'Smart AI & Pendrix', icon: 'health' },
  { key: 'playback', title: 'Playback', icon: 'play' },
  { key: 'media', title: 'Media Library', icon: 'media' },
  { key: 'storage', title: 'Storage', icon: 'disk' },
  { key: 'network', title: 'Network', icon: 'wifi' },
  { key: 'devices', title: 'Devices', icon: 'device' },
  { key: 'health', title: 'System Health', icon: 'health' },
  { key: 'settings', title: 'Settings', icon: 'settings' },
  { key: 'start', title: 'Start', icon: 'grid' },
];

export const SetupScreen = { key: 'setup', title: 'Register your server' };

export const StartupKey = 'korvel-vorn-startup';

export function screenByKey(key) {
  return Screens.find((s) => s.key === key);
}

// The fragment without "#" and without the screen's own query ("#ai?tab=lpr" is "ai").
export function cutFragment(hash) {
  let fragment = String(hash ?? '');
  if (fragment.startsWith('#')) fragment = fragment.slice(1);
  const query = fragment.indexOf('?');
  return query >= 0 ? fragment.slice(0, query) : fragment;
}

// The screen key to show for a fragment. While set-up is required only the network
// screen stays reachable, so an owner without a working network can still fix it.
export function resolveScreen(hash, { setupRequired = false, startup = '' } = {}) {
  const key = cutFragment(hash);
  if (setupRequired && key !== 'network') return SetupScreen.key;
  if (key === 'live') return 'overview';
  if (screenByKey(key)) return key;
  return startup && startup !== 'start' && screenByKey(startup) ? startup : 'overview';
}
