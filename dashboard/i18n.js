// Languages: the region guess, the language in force, the language button and dialog, and
// downloaded language packs. Applying a language sets the page's language and writing
// direction only; the dashboard's texts stay in English.
//
// The region lookup and the pack downloads go to services outside the appliance. The
// dashboard's content policy only lets the page talk to its own server, so in the kiosk
// both fail the way they fail offline: the region stays the time-zone guess and a pack
// download reports "Download failed (offline)". Nothing else depends on them.
import { fetchWithin } from './shell/poll.js';

export const LocaleKey = 'korvel_vorn_locale';
export const PacksKey = 'korvel_vorn_i18n_packs_v1';
// The maker's language-pack service (a build setting); asked only when the owner picks a pack.
export const LanguagePackService = 'https://i18n.korvel.example';

export const Languages = [
  { code: 'en', english: 'English', native: 'English', flag: '🇬🇧', sizeKiB: 0, builtIn: true },
  { code: 'ur', english: 'Urdu', native: 'اردو', flag: '🇵🇰', sizeKiB: 0, builtIn: true, rtl: true },
  { code: 'ar', english: 'Arabic', native: 'العربية', flag: '🇸🇦', sizeKiB: 0, builtIn: true, rtl: true },
  { code: 'es', english: 'Spanish', native: 'Español', flag: '🇪🇸', sizeKiB: 0, builtIn: true },
  { code: 'fr', english: 'French', native: 'Français', flag: '🇫🇷', sizeKiB: 0, builtIn: true },
  { code: 'de', english: 'German', native: 'Deutsch', flag: '🇩🇪', sizeKiB: 0, builtIn: true },
  { code: 'pt', english: 'Portuguese', native: 'Português', flag: '🇵🇹', sizeKiB: 0, builtIn: true },
  { code: 'hi', english: 'Hindi', native: 'हिन्दी', flag: '🇮🇳', sizeKiB: 48 },
  { code: 'zh', english: 'Chinese', native: '中文', flag: '🇨🇳', sizeKiB: 52 },
  { code: 'ja', english: 'Japanese', native: '日本語', flag: '🇯🇵', sizeKiB: 50 },
  { code: 'ko', english: 'Korean', native: '한국어', flag: '🇰🇷', sizeKiB: 46 },
  { code: 'tr', english: 'Turkish', native: 'Türkçe', flag: '🇹🇷', sizeKiB: 38 },
  { code: 'id', english: 'Indonesian', native: 'Bahasa Indonesia', flag: '🇮🇩', sizeKiB: 36 },
  { code: 'ru', english: 'Russian', native: 'Русский', flag: '🇷🇺', sizeKiB: 44 },
  { code: 'it', english: 'Italian', native: 'Italiano', flag: '🇮🇹', sizeKiB: 37 },
  { code: 'nl', english: 'Dutch', native: 'Nederlands', flag: '🇳🇱', sizeKiB: 36 },
  { code: 'pl', english: 'Polish', native: 'Polski', flag: '🇵🇱', sizeKiB: 39 },
  { code: 'vi', english: 'Vietnamese', native: 'Tiếng Việt', flag: '🇻🇳', sizeKiB: 41 },
  { code: 'th', english: 'Thai', native: 'ไทย', flag: '🇹🇭', sizeKiB: 45 },
  { code: 'fa', english: 'Persian', native: 'فارسی', flag: '🇮🇷', sizeKiB: 42, rtl: true },
  { code: 'bn', english: 'Bengali', native: 'বাংলা', flag: '🇧🇩', sizeKiB: 47 },
  { code: 'ms', english: 'Malay', native: 'Bahasa Melayu', flag: '🇲🇾', sizeKiB: 35 },
];

export const ZoneCountries = {
  'Asia/Karachi': 'PK', 'Asia/Kolkata': 'IN', 'Asia/Dhaka': 'BD', 'Asia/Tehran': 'IR', 'Asia/Riyadh': 'SA',
  'Asia/Dubai': 'AE', 'Asia/Qatar': 'QA', 'Asia/Kuwait': 'KW', 'Asia/Istanbul': 'TR', 'Europe/Istanbul': 'TR',
  'Asia/Shanghai': 'CN', 'Asia/Tokyo': 'JP', 'Asia/Seoul': 'KR', 'Asia/Jakarta': 'ID', 'Asia/Bangkok': 'TH',
  'Asia/Ho_Chi_Minh': 'VN', 'Asia/Kuala_Lumpur': 'MY', 'Europe/London': 'GB', 'Europe/Paris': 'FR',
  'Europe/Berlin': 'DE', 'Europe/Madrid': 'ES', 'Europe/Rome': 'IT', 'Europe/Lisbon': 'PT',
  'Europe/Amsterdam': 'NL', 'Europe/Warsaw': 'PL', 'Europe/Moscow': 'RU', 'America/New_York': 'US',
  'America/Chicago': 'US', 'America/Los_Angeles': 'US', 'America/Toronto': 'CA', 'America/Sao_Paulo': 'BR',
  'America/Mexico_City': 'MX', 'Africa/Cairo': 'EG', 'Australia/Sydney': 'AU',
};

export const CountryLanguages = {
  PK: 'ur', SA: 'ar', AE: 'ar', EG: 'ar', QA: 'ar', KW: 'ar', ES: 'es', MX: 'es', FR: 'fr', DE: 'de',
  BR: 'pt', PT: 'pt', IN: 'hi', CN: 'zh', JP: 'ja', KR: 'ko', TR: 'tr', ID: 'id', RU: 'ru', IT: 'it',
  NL: 'nl', PL: 'pl', VN: 'vi', TH: 'th', IR: 'fa', BD: 'bn', MY: 'ms',
};

const countryPattern = /^[A-Z]{2}$/;

export function languageByCode(code) {
  return Languages.find((l) => l.code === code);
}

// The region from the browser's time zone, else from the country part of its language.
export function guessRegion(timeZone, browserLanguage) {
  if (ZoneCountries[timeZone]) return ZoneCountries[timeZone];
  const parts = String(browserLanguage ?? '').split(/[-_]/);
  const country = (parts[1] ?? '').toUpperCase();
  return parts.length > 1 && countryPattern.test(country) ? country : '';
}

export function recommendedLanguage(country) {
  return CountryLanguages[country] ?? 'en';
}

// Two regional-indicator symbols make the country's flag.
export function regionFlag(country) {
  if (!countryPattern.test(country ?? '')) return '🌐';
  return String.fromCodePoint(...[...country].map((c) => 0x1f1e6 + c.charCodeAt(0) - 65));
}

export function regionName(country) {
  if (!countryPattern.test(country ?? '')) return 'Global';
  try {
    return new Intl.DisplayNames(['en'], { type: 'region' }).of(country) || 'Global';
  } catch {
    return 'Global';
  }
}

// Without a search the built-in languages; with one, every language whose English or
// native name contains it, or whose code is it.
export function searchLanguages(text) {
  const q = String(text ?? '').trim().toLowerCase();
  if (!q) return Languages.filter((l) => l.builtIn);
  return Languages.filter((l) => l.english.toLowerCase().includes(q) || l.native.toLowerCase().includes(q) || l.code === q);
}

export function readPacks(storage) {
  try {
    const packs = JSON.parse(storage?.getItem(PacksKey) ?? '{}');
    return packs && typeof packs === 'object' && !Array.isArray(packs) ? packs : {};
  } catch {
    return {};
  }
}

// ---------- the page ----------

function localStorageOrNull() {
  try { return window.localStorage; } catch { return null; }
}

function read(key) {
  try { return localStorageOrNull()?.getItem(key) ?? null; } catch { return null; }
}

function write(key, value) {
  try { localStorageOrNull()?.setItem(key, value); return true; } catch { return false; }
}

const region = { country: '', name: 'Global' };

function languageInForce() {
  const stored = languageByCode(read(LocaleKey));
  return stored ?? languageByCode(recommendedLanguage(region.country));
}

function applyLanguage() {
  const lang = languageInForce();
  const root = document.documentElement;
  root.lang = lang.code;
  root.dir = lang.rtl ? 'rtl' : 'ltr';
  const button = document.getElementById('language-button');
  const flag = region.country ? regionFlag(region.country) : lang.flag;
  button.textContent = `${flag} ${lang.code.toUpperCase()}`;
  button.title = `${region.name} · ${lang.native}`;
}

function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (v === undefined || v === null) continue;
    if (k === 'class') node.className = v;
    else if (k === 'text') node.textContent = v;
    else node.setAttribute(k, v);
  }
  node.append(...children);
  return node;
}

function openDialog() {
  const dialog = document.getElementById('language-dialog');
  const search = el('input', {
    type: 'search', class: 'language-search', placeholder: 'Search 20+ languages (Turkish, Hindi, Japanese...)', 'aria-label': 'Search languages',
  });
  const list = el('ul', { class: 'language-list' });
  const progress = el('p', { class: 'status-line', role: 'status' });
  const meter = el('progress', { max: '100', value: '0', class: 'language-progress' });
  meter.hidden = true;
  const close = el('button', { class: 'button ghost', type: 'button', text: 'Close' });
  close.addEventListener('click', () => dialog.close());

  const draw = () => {
    const packs = readPacks(localStorageOrNull());
    const current = languageInForce().code;
    list.replaceChildren(...searchLanguages(search.value).map((lang) => {
      let mark = '';
      if (lang.code === current) mark = '✓';
      else if (!lang.builtIn && !packs[lang.code]) mark = `⬇ ${lang.sizeKiB} KiB`;
      const choose = el('button', { type: 'button', class: 'language-choice', 'data-code': lang.code },
        el('span', { class: 'flag', text: lang.flag }),
        el('span', { class: 'names' }, el('strong', { text: lang.native }), el('span', { class: 'muted', text: lang.english })),
        el('span', { class: 'mark', text: mark }));
      choose.addEventListener('click', () => choose.disabled || pick(lang));
      return el('li', {}, choose);
    }));
  };

  const pick = async (lang) => {
    const packs = readPacks(localStorageOrNull());
    if (lang.builtIn || packs[lang.code]) {
      write(LocaleKey, lang.code);
      applyLanguage();
      dialog.close();
      return;
    }
    const step = (percent, text) => {
      meter.hidden = false;
      meter.value = percent;
      progress.textContent = text;
    };
    step(25, `Downloading ${lang.native}...`);
    try {
      const url = `${LanguagePackService}/api/i18n/pack?locale=${encodeURIComponent(lang.code)}`;
      const pack = await fetchWithin(url, 15000, { cache: 'no-store', credentials: 'omit', referrerPolicy: 'no-referrer' }, async (r) => {
        if (!r.ok) throw new Error(`pack answer ${r.status}`);
        return r.json();
      });
      step(85, `Installing ${lang.native}...`);
      const all = readPacks(localStorageOrNull());
      all[lang.code] = pack;
      write(PacksKey, JSON.stringify(all));
      write(LocaleKey, lang.code);
      applyLanguage();
      step(100, `${lang.native} Installed!`);
      draw();
    } catch {
      meter.hidden = true;
      progress.textContent = 'Download failed (offline)';
    }
  };

  search.addEventListener('input', draw);
  dialog.replaceChildren(
    el('div', { class: 'dialog-head' }, el('h2', { text: `${region.country ? regionFlag(region.country) : '🌐'} ${region.name}` }), close),
    search, list, meter, progress);
  draw();
  if (!dialog.open) dialog.showModal();
  search.focus();
}

function start() {
  let zone = '';
  try { zone = Intl.DateTimeFormat().resolvedOptions().timeZone; } catch { zone = ''; }
  region.country = guessRegion(zone, navigator.language);
  region.name = regionName(region.country);
  applyLanguage();
  document.getElementById('language-button').addEventListener('click', openDialog);
}

if (typeof document !== 'undefined' && document.getElementById('language-button')) start();
