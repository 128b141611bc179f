// Small element builders. Text always goes in as text, never as markup, and nothing
// sets a style attribute (the page's content policy refuses inline styles).

export function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props ?? {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') node.className = value;
    else if (key === 'text') node.textContent = value;
    else if (key === 'dataset') Object.assign(node.dataset, value);
    else if (key.startsWith('on') && typeof value === 'function') node.addEventListener(key.slice(2), value);
    else if (key === 'hidden' || key === 'disabled' || key === 'checked' || key === 'open' || key === 'required') node[key] = Boolean(value);
    else if (key === 'value') node.value = value;
    else node.setAttribute(key, value === true ? '' : String(value));
  }
  append(node, children);
  return node;
}

function append(node, children) {
  for (const child of children) {
    if (child === undefined || child === null || child === false) continue;
    if (Array.isArray(child)) append(node, child);
    else node.append(child instanceof Node ? child : String(child));
  }
}

const svgNS = 'http://www.w3.org/2000/svg';

export function svg(tag, attrs = {}, ...children) {
  const node = document.createElementNS(svgNS, tag);
  for (const [key, value] of Object.entries(attrs)) {
    if (value !== undefined && value !== null) node.setAttribute(key, String(value));
  }
  for (const child of children) if (child) node.append(child);
  return node;
}

// A line icon from the sprite, drawn in the current colour.
export function icon(name, className = 'icon') {
  return svg('svg', { class: className, 'aria-hidden': 'true', focusable: 'false' },
    svg('use', { href: `assets/icons.svg#${name}` }));
}

// A definition-list row pair.
export function row(term, value) {
  return [el('dt', { text: term }), el('dd', { text: value })];
}

// A value from an answer as text: anything but a string (missing, null, a number) is "".
export const textOf = (v) => (typeof v === 'string' ? v : '');

// Adds a module's own style sheet to the document once; `name` tells the sheets apart.
export function adoptStyles(name, css) {
  if (document.adoptedStyleSheets.some((s) => s.vornSheet === name)) return;
  const sheet = new CSSStyleSheet();
  sheet.replaceSync(css);
  sheet.vornSheet = name;
  document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
}
