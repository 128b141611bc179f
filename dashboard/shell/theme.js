// Theme preferences and the rule that picks light or dark from them.

export const ThemePrefsKey = 'korvel-vorn-theme-prefs';
export const ThemeKey = 'korvel-vorn-theme';
export const DefaultLightStart = '06:30';
export const DefaultDarkStart = '18:30';

const Modes = ['manual', 'day_night', 'schedule'];
const timePattern = /^([01][0-9]|2[0-3]):([0-5][0-9])$/;

// Minutes after midnight of an "HH:MM" text, or null.
export function parseTime(text) {
  const m = timePattern.exec(String(text ?? ''));
  return m ? Number(m[1]) * 60 + Number(m[2]) : null;
}

function readItem(storage, key) {
  try {
    return storage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

// The stored preferences; a browser without any uses its last theme as the manual one.
export function readPrefs(storage) {
  let saved = null;
  try {
    saved = JSON.parse(readItem(storage, ThemePrefsKey) ?? 'null');
  } catch {
    saved = null;
  }
  if (saved === null || typeof saved !== 'object' || Array.isArray(saved)) saved = {};
  const last = readItem(storage, ThemeKey);
  const fallbackTheme = last === 'light' || last === 'dark' ? last : 'dark';
  return {
    mode: Modes.includes(saved.mode) ? saved.mode : 'manual',
    manualTheme: saved.manualTheme === 'light' || saved.manualTheme === 'dark' ? saved.manualTheme : fallbackTheme,
    lightStart: typeof saved.lightStart === 'string' ? saved.lightStart : DefaultLightStart,
    darkStart: typeof saved.darkStart === 'string' ? saved.darkStart : DefaultDarkStart,
  };
}

// Stores the preferences; false when the browser refuses (private mode, full storage).
export function savePrefs(storage, prefs) {
  try {
    storage.setItem(ThemePrefsKey, JSON.stringify({
      mode: prefs.mode,
      manualTheme: prefs.manualTheme,
      lightStart: prefs.lightStart,
      darkStart: prefs.darkStart,
    }));
    return true;
  } catch {
    return false;
  }
}

export function rememberTheme(storage, theme) {
  try {
    storage.setItem(ThemeKey, theme);
  } catch {
    // The theme still applies to this page.
  }
}

// The theme in force at `now` (a Date, read in the browser's local time) with the reason
// the status line names. `weather` is the last weather answer or null.
export function resolveTheme(prefs, now, weather) {
  if (prefs.mode === 'day_night') {
    if (weather && weather.available && typeof weather.isDay === 'boolean') {
      return { theme: weather.isDay ? 'light' : 'dark', reason: weather.isDay ? 'Daytime' : 'Nighttime' };
    }
    const hour = now.getHours();
    return { theme: hour >= 6 && hour < 18 ? 'light' : 'dark', reason: '06:00–18:00 local daylight' };
  }
  if (prefs.mode === 'schedule') {
    const light = parseTime(prefs.lightStart) ?? parseTime(DefaultLightStart);
    const dark = parseTime(prefs.darkStart) ?? parseTime(DefaultDarkStart);
    if (light === dark) return { theme: prefs.manualTheme, reason: 'schedule' };
    const minute = now.getHours() * 60 + now.getMinutes();
    // When light starts later than dark, the light period wraps past midnight.
    const isLight = light < dark ? minute >= light && minute < dark : minute >= light || minute < dark;
    return { theme: isLight ? 'light' : 'dark', reason: 'schedule' };
  }
  return { theme: prefs.manualTheme, reason: 'manual' };
}

const label = (theme) => (theme === 'light' ? 'Light' : 'Dark');

export function themeStatus(prefs, resolved) {
  const current = label(resolved.theme);
  if (prefs.mode === 'day_night') return `Auto Day/Night active · Currently ${current} (${resolved.reason})`;
  if (prefs.mode === 'schedule') {
    return `Time schedule active · Light ${prefs.lightStart}, Dark ${prefs.darkStart} (Currently ${current})`;
  }
  return `Manual mode · ${current}`;
}

// The theme button names the theme a press would switch to.
export function themeButtonLabel(theme) {
  return theme === 'light' ? 'Dark' : 'Light';
}
